#include "ravik/commands/init/stored_atoms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ravik/base/json_members.h"

namespace ravik::commands {
namespace {

// A line number as a number: a text holding a whole number (stored by an older detection)
// counts as that number; anything else has no place.
std::optional<double> line_of(const Json& line) {
  if (line.is_number()) return line.get<double>();
  if (!line.is_string()) return std::nullopt;
  const std::string& digits = line.get_ref<const std::string&>();
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return static_cast<double>(value);
}

bool same_or_unknown(const Json& stored, const Json& detected) {
  return !stored.is_string() || stored == detected;
}

bool is_call_of(const db::StoredCallSite& site, const Json& detection) {
  if (site.detector != member_or(detection, "detector", "unknown")) return false;
  if (!same_or_unknown(site.provider, member_or(detection, "provider", nullptr))) return false;
  if (!same_or_unknown(site.model, member_or(detection, "model", "unknown"))) return false;
  if (!site.call_site.is_null())
    return site.call_site == member_or(detection, "call_site", nullptr);
  const std::optional<double> stored_line = line_of(site.line_number);
  return stored_line && stored_line == line_of(member_or(detection, "line_number", nullptr));
}

double distance(const db::StoredCallSite& site, const Json& detection) {
  const std::optional<double> stored_line = line_of(site.line_number);
  const std::optional<double> detected_line = line_of(member_or(detection, "line_number", nullptr));
  if (!stored_line || !detected_line) return std::numeric_limits<double>::infinity();
  return std::fabs(*stored_line - *detected_line);
}

}  // namespace

std::size_t keep_stored_atoms(std::vector<Json>& detections,
                              const std::vector<db::StoredCallSite>& stored) {
  // Candidates by file and call-site mark: a detection can only be a stored atom of its file
  // with its mark, or one stored before marks existed (null mark), which matches by line.
  // Looking up only those keeps a file of many different calls from pairing every call with
  // every other.
  std::multimap<std::pair<Json, Json>, std::size_t> candidates;
  for (std::size_t s = 0; s < stored.size(); ++s) {
    if (stored[s].is_version) continue;
    candidates.emplace(std::pair(stored[s].file_path, stored[s].call_site), s);
  }
  // Every pairing of a detection with a stored atom of its call, nearest first; ties go by the
  // order of detections, then of stored rows.
  std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
  for (std::size_t d = 0; d < detections.size(); ++d) {
    const Json file = member_or(detections[d], "file_path", nullptr);
    const Json mark = member_or(detections[d], "call_site", nullptr);
    std::vector<std::pair<Json, Json>> keys = {{file, nullptr}};
    if (!mark.is_null()) keys.emplace_back(file, mark);
    for (const auto& key : keys) {
      const auto [first, last] = candidates.equal_range(key);
      for (auto candidate = first; candidate != last; ++candidate) {
        const db::StoredCallSite& site = stored[candidate->second];
        if (is_call_of(site, detections[d]))
          pairs.emplace_back(distance(site, detections[d]), d, candidate->second);
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  std::vector<bool> detection_taken(detections.size(), false);
  std::vector<bool> stored_taken(stored.size(), false);
  std::size_t kept = 0;
  for (const auto& [gap, d, s] : pairs) {
    if (detection_taken[d] || stored_taken[s]) continue;
    detection_taken[d] = stored_taken[s] = true;
    detections[d]["id"] = stored[s].atom_id;
    ++kept;
  }
  return kept;
}

GoneAtoms gone_atoms(const std::vector<Json>& detections,
                     const std::vector<db::StoredCallSite>& stored,
                     const std::vector<std::string>& unread) {
  std::set<Json> detected;
  for (const Json& detection : detections) detected.insert(member_or(detection, "id", nullptr));
  const std::set<Json> unread_files(unread.begin(), unread.end());
  std::vector<std::string> unread_folders;
  std::copy_if(unread.begin(), unread.end(), std::back_inserter(unread_folders),
               [](const std::string& path) { return path.ends_with('/'); });
  const auto in_unread_folder = [&unread_folders](const Json& file_path) {
    return file_path.is_string() &&
           std::any_of(unread_folders.begin(), unread_folders.end(),
                       [&](const std::string& folder) {
                         return file_path.get_ref<const std::string&>().starts_with(folder);
                       });
  };
  GoneAtoms gone;
  for (const db::StoredCallSite& site : stored) {
    if (site.is_version || detected.count(site.atom_id) > 0) continue;
    if (unread_files.count(site.file_path) > 0 || in_unread_folder(site.file_path)) continue;
    (site.has_versions ? gone.to_mark_stale : gone.to_remove).push_back(site.atom_id);
  }
  return gone;
}

}  // namespace ravik::commands
