/*
 * Two lookup tables carry the work: one leads from a version to its source id, the other from an
 * atom that is no version to its current place. Each version is followed up the first table until
 * an id outside it turns up, and that id is looked up in the second. The calculation itself leaves
 * the store alone; the moving function loads the versions, passes them through it and writes the
 * resulting moves in one call.
 */
#include "ravik/commands/init/versions.h"

#include <algorithm>
#include <map>
#include <set>

#include "ravik/base/json_members.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.init");

}  // namespace

std::vector<db::AtomPlace> places_of_versions(const std::vector<db::StoredVersion>& versions,
                                              const std::vector<db::StoredCallSite>& stored,
                                              const std::vector<Json>& detections) {
  std::map<Json, Json> source_of;  // version id -> the id it derives from
  for (const db::StoredVersion& version : versions) {
    source_of.emplace(version.place.atom_id, version.source_id);
  }
  std::map<Json, db::AtomPlace> calls;  // where the atoms that are no version stand now
  for (const db::StoredCallSite& site : stored) {
    if (!site.is_version) calls[site.atom_id] = {site.atom_id, site.file_path, site.line_number};
  }
  for (const Json& detection : detections) {
    const Json id = member_or(detection, "id", nullptr);
    calls[id] = {id, member_or(detection, "file_path", nullptr),
                 member_or(detection, "line_number", nullptr)};
  }

  std::vector<db::AtomPlace> moves;
  for (const db::StoredVersion& version : versions) {
    Json source = version.source_id;
    std::set<Json> seen{version.place.atom_id};
    // For v2 made from v1 made from "a", the source goes from v1 to "a", which has no entry here,
    // so the walk ends there. The seen ids stop a loop such as v1 to v2 to v1, which would
    // otherwise never end.
    for (auto next = source_of.find(source); next != source_of.end(); next = source_of.find(source)) {
      if (!seen.insert(source).second) break;
      source = next->second;
    }
    const auto call = calls.find(source);
    if (call == calls.end()) continue;
    const db::AtomPlace& at = call->second;
    if (at.file_path == version.place.file_path && at.line_number == version.place.line_number) {
      continue;
    }
    moves.push_back({version.place.atom_id, at.file_path, at.line_number});
  }
  return moves;
}

void move_versions_with_sources(std::int64_t project_id,
                                const std::vector<db::StoredCallSite>& stored,
                                const std::vector<Json>& detections) {
  const bool has_versions = std::any_of(stored.begin(), stored.end(),
                                        [](const db::StoredCallSite& site) { return site.is_version; });
  if (!has_versions) return;
  const std::vector<db::AtomPlace> moves =
      places_of_versions(db::get_versions(project_id), stored, detections);
  if (moves.empty()) return;
  db::move_atoms(moves);
  LOGGER->info("Moved %d atom versions with the calls of their sources", moves.size());
}

}  // namespace ravik::commands
