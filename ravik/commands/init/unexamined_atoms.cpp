#include "ravik/commands/init/unexamined_atoms.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/base/json_members.h"
#include "ravik/base/paths.h"
#include "ravik/commands/detect_call_site.h"
#include "ravik/log.h"
#include "ravik/repository_files.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.init");

// The marks of every call the file holds: an atom's mark is always that of the first call
// starting on its line, so asking for every line finds each. Nullopt when the file cannot be
// read or does not parse; an empty set when it is gone.
std::optional<std::set<std::string>> call_marks_in(const std::string& repo_path,
                                                   const std::string& file) {
  const std::string path = paths::join(repo_path, file);
  if (!paths::exists(path)) return std::set<std::string>();
  std::string content;
  try {
    content = read_repository_file(path, repo_path);
  } catch (const Error& error) {
    LOGGER->debug("Could not read %s to look for unexamined calls: %s", file, error);
    return std::nullopt;
  }
  const int line_count = static_cast<int>(std::count(content.begin(), content.end(), '\n')) + 1;
  std::vector<int> lines(static_cast<std::size_t>(line_count));
  for (int line = 1; line <= line_count; ++line) lines[static_cast<std::size_t>(line - 1)] = line;
  const CallSiteMarks found = call_site_marks(content, lines);
  if (!found.parsed) return std::nullopt;
  std::set<std::string> marks;
  for (const CallSiteMark& mark : found.marks) marks.insert(mark.text());
  return marks;
}

}  // namespace

std::size_t mark_unexamined_atoms(const std::string& repo_path, const std::vector<Json>& detections,
                                  const std::vector<db::StoredCallSite>& stored,
                                  const Coverage& coverage) {
  std::set<Json> taken;
  for (const Json& detection : detections) taken.insert(member_or(detection, "id", nullptr));
  // The atoms to look at, by file, with their marks.
  std::map<std::string, std::vector<std::pair<Json, std::string>>> by_file;
  for (const db::StoredCallSite& site : stored) {
    if (site.is_version || taken.count(site.atom_id) > 0 || !site.file_path.is_string()) continue;
    if (!coverage.unexamined(site.file_path, site.detector)) continue;
    if (const auto mark = read_call_site_mark(site.call_site)) {
      by_file[site.file_path.get<std::string>()].emplace_back(site.atom_id, mark->text());
    }
  }
  std::vector<Json> gone;
  std::vector<Json> present;
  for (const auto& [file, atoms] : by_file) {
    const auto marks = call_marks_in(repo_path, file);
    if (!marks) continue;
    for (const auto& [atom_id, mark] : atoms) (marks->count(mark) > 0 ? present : gone).push_back(atom_id);
  }
  if (!present.empty()) db::set_unexamined_marks(present, false);
  if (!gone.empty()) {
    db::set_unexamined_marks(gone, true);
    LOGGER->info("Marked %d stored atoms unexamined: their call is no longer found", gone.size());
  }
  return gone.size();
}

}  // namespace ravik::commands
