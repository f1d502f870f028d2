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

// A relative path is outside input: refuse it when its real path leaves the repository, so
// neither ".." nor a link can reach files elsewhere.
void require_inside_repository(const std::string& full_path, const std::string& project_repo_path) {
  const auto root = paths::realpath_or_empty(project_repo_path);
  const auto real = paths::realpath_or_empty(full_path);
  if (root.empty() || real.empty() || !paths::is_within(root, real)) {
    throw InvalidValueError("Path is outside the repository: " + full_path);
  }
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

  if (!paths::exists(full_path)) throw FileNotFoundError("File not found: " + full_path);
  if (relative) require_inside_repository(full_path, project_repo_path);
  // Checked before opening, so a FIFO or a device is never opened.
  if (!paths::is_regular_file(full_path)) throw InvalidValueError("Path is not a file: " + full_path);

  auto content = read_source_text(full_path);
  LOGGER->debug("Successfully read %d characters from %s", text::length(content), full_path);
  return content;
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
  if (!repo_path->is_string()) return std::nullopt;
  return repo_path->get<std::string>();
}

}  // namespace ravik
