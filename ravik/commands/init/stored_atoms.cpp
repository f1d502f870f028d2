#include "ravik/commands/init/stored_atoms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "ravik/base/json_members.h"
#include "ravik/commands/detect_call_site.h"

namespace ravik::commands {
namespace {

// A stored atom as the matching sees it: its row and its mark read back.
struct Candidate {
  const db::StoredCallSite* site;
  std::optional<CallSiteMark> mark;
};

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

Json mark_of(const Json& detection) { return member_or(detection, "call_site", nullptr); }

bool is_call_of(const Candidate& candidate, const Json& detection) {
  const db::StoredCallSite& site = *candidate.site;
  if (site.detector != member_or(detection, "detector", "unknown")) return false;
  if (!same_or_unknown(site.provider, member_or(detection, "provider", nullptr))) return false;
  if (!same_or_unknown(site.model, member_or(detection, "model", "unknown"))) return false;
  if (candidate.mark) return Json(candidate.mark->text()) == mark_of(detection);
  const std::optional<double> stored_line = line_of(site.line_number);
  return stored_line && stored_line == line_of(member_or(detection, "line_number", nullptr));
}

double distance(const db::StoredCallSite& site, const Json& detection) {
  const std::optional<double> stored_line = line_of(site.line_number);
  const std::optional<double> detected_line = line_of(member_or(detection, "line_number", nullptr));
  if (!stored_line || !detected_line) return std::numeric_limits<double>::infinity();
  return std::fabs(*stored_line - *detected_line);
}

// The detections of a file that does not parse, where stored atoms of their detector lie: their
// marks are lines of text, which would take none of those atoms and add a double of each.
std::size_t drop_unsure_detections(std::vector<Json>& detections,
                                   const std::vector<Candidate>& candidates,
                                   const Coverage& coverage) {
  std::set<std::pair<Json, Json>> held;  // file and detector of the stored atoms
  for (const Candidate& candidate : candidates) {
    held.emplace(candidate.site->file_path, candidate.site->detector);
  }
  const auto unsure = [&](const Json& detection) {
    const Json file = member_or(detection, "file_path", nullptr);
    const Json detector = member_or(detection, "detector", "unknown");
    return held.count({file, detector}) > 0 &&
           coverage.unexamined(file, detector) == Unexamined::Unparsed;
  };
  const auto kept = std::remove_if(detections.begin(), detections.end(), unsure);
  const auto dropped = static_cast<std::size_t>(detections.end() - kept);
  detections.erase(kept, detections.end());
  return dropped;
}

// Pass 1: a detection takes the stored atom of its call, nearest line first.
std::size_t pair_at_call_sites(std::vector<Json>& detections,
                               const std::vector<Candidate>& candidates,
                               std::vector<bool>& detection_taken,
                               std::vector<bool>& candidate_taken) {
  // Candidates by file and mark, and by file, mark and line: a detection can only be a stored
  // atom of its file with its mark, or one without a mark, which matches by line. Looking up
  // only those keeps a file of many different calls from pairing every call with every other.
  std::multimap<std::pair<Json, Json>, std::size_t> by_site;
  std::multimap<std::tuple<Json, Json, double>, std::size_t> by_line;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const Json mark = candidates[c].mark ? Json(candidates[c].mark->text()) : Json(nullptr);
    by_site.emplace(std::pair(candidates[c].site->file_path, mark), c);
    if (const auto line = line_of(candidates[c].site->line_number)) {
      by_line.emplace(std::tuple(candidates[c].site->file_path, mark, *line), c);
    }
  }
  const auto keys_of = [&](std::size_t d) {
    const Json file = member_or(detections[d], "file_path", nullptr);
    const Json mark = mark_of(detections[d]);
    std::vector<std::pair<Json, Json>> keys = {{file, nullptr}};
    if (!mark.is_null()) keys.emplace_back(file, mark);
    return keys;
  };
  std::size_t kept = 0;
  const auto take = [&](std::size_t d, std::size_t c) {
    detection_taken[d] = candidate_taken[c] = true;
    detections[d]["id"] = candidates[c].site->atom_id;
    ++kept;
  };
  // Two rounds, so that a file of many identical calls costs no pairing of each with each when
  // the calls stayed where they were. First, a detection takes the first stored atom of its call
  // on its own line, in the order of detections: what the nearest-first round would take first.
  for (std::size_t d = 0; d < detections.size(); ++d) {
    const std::optional<double> line = line_of(member_or(detections[d], "line_number", nullptr));
    if (!line) continue;
    std::optional<std::size_t> same_line;
    for (const auto& [file, mark] : keys_of(d)) {
      const auto [first, last] = by_line.equal_range(std::tuple(file, mark, *line));
      for (auto entry = first; entry != last; ++entry) {
        const std::size_t c = entry->second;
        if (!candidate_taken[c] && (!same_line || c < *same_line) &&
            is_call_of(candidates[c], detections[d])) {
          same_line = c;
        }
      }
    }
    if (same_line) take(d, *same_line);
  }
  // Then every pairing of a detection left with a stored atom of its call left, nearest first;
  // ties go by the order of detections, then of stored rows.
  std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
  for (std::size_t d = 0; d < detections.size(); ++d) {
    if (detection_taken[d]) continue;
    for (const auto& key : keys_of(d)) {
      const auto [first, last] = by_site.equal_range(key);
      for (auto entry = first; entry != last; ++entry) {
        const std::size_t c = entry->second;
        if (!candidate_taken[c] && is_call_of(candidates[c], detections[d])) {
          pairs.emplace_back(distance(*candidates[c].site, detections[d]), d, c);
        }
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [gap, d, c] : pairs) {
    if (!detection_taken[d] && !candidate_taken[c]) take(d, c);
  }
  return kept;
}

// Pass 2: pairs stored atoms and detections whose keys (see below) are equal, where the key
// names exactly one of each. `with_file` keys within a file; otherwise the scope joins the key.
std::size_t pair_renamed(std::vector<Json>& detections, const std::vector<Candidate>& candidates,
                         const std::vector<std::size_t>& unpaired, bool with_file,
                         std::vector<bool>& detection_taken, std::vector<bool>& candidate_taken) {
  using Key = std::tuple<Json, Json, Json, Json, std::string>;
  struct Sides {
    std::vector<std::size_t> candidates;
    std::vector<std::size_t> detections;
  };
  const auto key = [&](const Json& file, const Json& detector, const Json& provider,
                       const Json& model, const CallSiteMark& mark) {
    return Key(with_file ? file : Json(nullptr), detector, provider, model,
               with_file ? mark.call : mark.scope + "\n" + mark.call);
  };
  std::map<Key, Sides> sides;
  for (const std::size_t c : unpaired) {
    if (candidate_taken[c] || !candidates[c].mark) continue;
    const db::StoredCallSite& site = *candidates[c].site;
    sides[key(site.file_path, site.detector, site.provider, site.model, *candidates[c].mark)]
        .candidates.push_back(c);
  }
  for (std::size_t d = 0; d < detections.size(); ++d) {
    const std::optional<CallSiteMark> mark = read_call_site_mark(mark_of(detections[d]));
    if (detection_taken[d] || !mark) continue;
    const Json& detection = detections[d];
    const auto found = sides.find(key(member_or(detection, "file_path", nullptr),
                                      member_or(detection, "detector", "unknown"),
                                      member_or(detection, "provider", nullptr),
                                      member_or(detection, "model", "unknown"), *mark));
    if (found != sides.end()) found->second.detections.push_back(d);
  }
  std::size_t paired = 0;
  for (const auto& [unused, side] : sides) {
    if (side.candidates.size() != 1 || side.detections.size() != 1) continue;
    const std::size_t c = side.candidates.front();
    const std::size_t d = side.detections.front();
    detection_taken[d] = candidate_taken[c] = true;
    detections[d]["id"] = candidates[c].site->atom_id;
    ++paired;
  }
  return paired;
}

}  // namespace

Settlement settle_stored_atoms(std::vector<Json>& detections,
                               const std::vector<db::StoredCallSite>& stored,
                               const Coverage& coverage) {
  Settlement settled;
  std::vector<Candidate> candidates;
  for (const db::StoredCallSite& site : stored) {
    if (site.is_version) {
      if (site.stale) settled.versions_marked_stale.push_back(site.atom_id);
      continue;
    }
    candidates.push_back({&site, read_call_site_mark(site.call_site)});
  }
  settled.dropped = drop_unsure_detections(detections, candidates, coverage);

  std::vector<bool> detection_taken(detections.size(), false);
  std::vector<bool> candidate_taken(candidates.size(), false);
  settled.kept = pair_at_call_sites(detections, candidates, detection_taken, candidate_taken);

  // What pass 1 left: atoms this run could not judge stay as they are; the others are gone
  // unless pass 2 finds them renamed.
  std::vector<std::size_t> unpaired;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (candidate_taken[c]) continue;
    const db::StoredCallSite& site = *candidates[c].site;
    if (const auto why = coverage.unexamined(site.file_path, site.detector)) {
      ++settled.unexamined[*why];
    } else {
      unpaired.push_back(c);
    }
  }
  for (const bool within_file : {true, false}) {
    settled.paired += pair_renamed(detections, candidates, unpaired, within_file, detection_taken,
                                   candidate_taken);
  }
  for (const std::size_t c : unpaired) {
    if (candidate_taken[c]) continue;
    const db::StoredCallSite& site = *candidates[c].site;
    (site.has_versions ? settled.to_mark_stale : settled.to_remove).push_back(site.atom_id);
  }
  return settled;
}

void drop_recommendations_of(Json& project_db, const std::vector<Json>& removed) {
  const auto executions = project_db.find("rewire_executions");
  if (removed.empty() || executions == project_db.end() || !executions->is_array()) return;
  const std::set<Json> gone(removed.begin(), removed.end());
  Json kept = Json::array();
  for (Json& execution : *executions) {
    const auto diffs = execution.is_object() ? execution.find("diffs") : execution.end();
    if (diffs == execution.end() || !diffs->is_array() || diffs->empty()) {
      kept.push_back(std::move(execution));
      continue;
    }
    Json left = Json::array();
    for (Json& diff : *diffs) {
      const Json atom_id = diff.is_object() ? diff.value("atom_id", Json()) : Json();
      if (gone.count(atom_id) == 0) left.push_back(std::move(diff));
    }
    if (left.empty()) continue;
    *diffs = std::move(left);
    kept.push_back(std::move(execution));
  }
  *executions = std::move(kept);
}

}  // namespace ravik::commands
