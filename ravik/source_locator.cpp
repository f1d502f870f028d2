/*
 * Turns an atom's file path into source text and looks up the repository that a relative path is
 * joined to. Reads go through read_source_through_cache, which asks the innermost SourceTextCache
 * of the calling thread and goes to disk only on a miss or when no cache is open. The caches form
 * a stack linked through previous_, with open_cache as its top, so they must be destroyed in the
 * reverse order of their creation.
 */
#include "ravik/source_locator.h"

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"
#include "ravik/repository_files.h"

namespace ravik {
namespace {

const auto LOGGER = log::getLogger("ravik.source_locator");

thread_local SourceTextCache* open_cache = nullptr;

// A relative path is outside input: refuse it when its real path leaves the repository, so
// neither ".." nor a link can reach files elsewhere.
void require_inside_repository(const std::string& full_path, const std::string& project_repo_path) {
  // Both sides are resolved, since the repository may itself be reached through a link; a path
  // that cannot be resolved is refused too.
  const auto root = paths::realpath_or_empty(project_repo_path);
  const auto real = paths::realpath_or_empty(full_path);
  if (root.empty() || real.empty() || !paths::is_within(root, real)) {
    throw InvalidValueError("Path is outside the repository: " + full_path);
  }
}

// Counting the characters walks the whole text: done only when the line is written.
void log_read(const std::string& content, const std::string& full_path) {
  if (!log::Logger::enabled_for(log::Level::Debug)) return;
  LOGGER->debug("Successfully read %d characters from %s", text::length(content), full_path);
}

}  // namespace

std::string read_atom_file_content(const Atom& atom, const std::string& project_repo_path) {
  if (!truthy(atom.file_path)) throw InvalidValueError("Atom has no file_path");
  if (!atom.file_path.is_string()) throw WrongTypeError("Atom file_path must be text");
  if (project_repo_path.empty()) throw InvalidValueError("Project has no repository path");

  const auto file_path = atom.file_path.get<std::string>();
  const bool relative = !text::starts_with(file_path, "/");
  std::string full_path = file_path;
  if (relative) {
    full_path = project_repo_path + (text::ends_with(project_repo_path, "/") ? "" : "/") + file_path;
  }
  LOGGER->debug("Reading file content from %s", full_path);
  // A path the cache already holds skips the file checks below. Otherwise existence is tested
  // first, so that a missing file gives FileNotFoundError rather than failing to resolve and
  // raising InvalidValueError.
  if (!open_cache || !open_cache->find(full_path)) {
    if (!paths::exists(full_path)) throw FileNotFoundError("File not found: " + full_path);
    if (relative) require_inside_repository(full_path, project_repo_path);
    // Checked before opening, so a FIFO or a device is never opened.
    if (!paths::is_regular_file(full_path)) throw InvalidValueError("Path is not a file: " + full_path);
  }
  std::string content = read_source_through_cache(full_path);
  log_read(content, full_path);
  return content;
}

std::string read_source_through_cache(const std::string& full_path) {
  if (!open_cache) return read_source_text(full_path);
  // Returns a copy, so the caller's text outlives a later eviction.
  if (const std::string* kept = open_cache->find(full_path)) return *kept;
  return open_cache->keep(full_path, read_source_text(full_path));
}

SourceTextCache::SourceTextCache(std::size_t byte_budget)
    : byte_budget_(byte_budget), previous_(open_cache) {
  open_cache = this;
}

SourceTextCache::~SourceTextCache() { open_cache = previous_; }

const std::string* SourceTextCache::find(const std::string& path) const {
  const auto found = texts_.find(path);
  return found == texts_.end() ? nullptr : &found->second;
}

// Expects a path that find has just missed: order_ gets an entry per call, and a repeated path
// would be counted twice. With a budget of 10 and texts of 6 and 3 bytes held, adding 4 drops the
// older 6 and leaves 7. The returned reference lasts until that path is evicted.
const std::string& SourceTextCache::keep(const std::string& path, std::string text) {
  while (!order_.empty() && bytes_ + text.size() > byte_budget_) {
    const auto oldest = texts_.find(order_.front());
    bytes_ -= oldest->second.size();
    texts_.erase(oldest);
    order_.pop_front();
  }
  bytes_ += text.size();
  order_.push_back(path);
  return texts_[path] = std::move(text);
}

std::optional<std::string> find_atom_project_repo_path(const std::string& atom_id) {
  LOGGER->debug("Finding project repository path for atom %s", atom_id);
  // The path column holds the document's "repo_path", which every saved project has.
  const auto repo_path = db::get_atom_project_path(atom_id);
  if (!repo_path) {
    LOGGER->warning("Could not find project repository path for atom %s", atom_id);
    return std::nullopt;
  }
  LOGGER->debug("Found atom %s in project with repo_path: %s", atom_id, *repo_path);
  // A path that is not text counts as no path.
  if (!repo_path->is_string()) return std::nullopt;
  return repo_path->get<std::string>();
}

}  // namespace ravik
