#include "ravik/commands/init/stored_atoms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "ravik/base/json_members.h"
#include "ravik/commands/detect_call_site.h"
#include "ravik/commands/init/moved_calls.h"
#include "ravik/commands/init/nearest_lines.h"

namespace ravik::commands {
namespace {

// A stored atom as the matching sees it: its row, its mark read back, and what else a detection
// must share with it to be its call (see kind_of).
struct Candidate {
  const db::StoredCallSite* site;
  std::optional<CallSiteMark> mark;
  std::string kind;
  bool any_provider_or_model;  // a stored provider or model that is not text, which matches any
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

std::optional<double> line_of_detection(const Json& detection) {
  return line_of(member_or(detection, "line_number", nullptr));
}

bool same_or_unknown(const Json& stored, const Json& detected) {
  return !stored.is_string() || stored == detected;
}

Json mark_of(const Json& detection) { return member_or(detection, "call_site", nullptr); }

// What a detection and a stored atom must share besides their call, as text: the detector, and
// the provider and model that a detector reading the code found. What a model-asking detector
// says of them is an answer that may be worded otherwise on the next run: a field to update.
std::string kind_of(const Json& detector, const Json& provider, const Json& model,
                    const Coverage& coverage) {
  if (coverage.asks_a_model(detector)) return dumps(Json::array({detector}));
  return dumps(Json::array({detector, provider, model}));
}

std::string kind_of(const Json& detection, const Coverage& coverage) {
  return kind_of(member_or(detection, "detector", "unknown"),
                 member_or(detection, "provider", nullptr),
                 member_or(detection, "model", "unknown"), coverage);
}

Candidate candidate_of(const db::StoredCallSite& site, const Coverage& coverage) {
  const bool exact = coverage.asks_a_model(site.detector) ||
                     (site.provider.is_string() && site.model.is_string());
  return {&site, read_call_site_mark(site.call_site),
          kind_of(site.detector, site.provider, site.model, coverage), !exact};
}

bool is_call_of(const Candidate& candidate, const Json& detection, const Coverage& coverage) {
  const db::StoredCallSite& site = *candidate.site;
  if (site.detector != member_or(detection, "detector", "unknown")) return false;
  if (!coverage.asks_a_model(site.detector)) {
    if (!same_or_unknown(site.provider, member_or(detection, "provider", nullptr))) return false;
    if (!same_or_unknown(site.model, member_or(detection, "model", "unknown"))) return false;
  }
  if (candidate.mark) return Json(candidate.mark->text()) == mark_of(detection);
  const std::optional<double> stored_line = line_of(site.line_number);
  return stored_line && stored_line == line_of_detection(detection);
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

// Detections and stored atoms, by their places in their lists (each in list order).
struct Sides {
  std::vector<std::size_t> detections;
  std::vector<std::size_t> candidates;
};

class Matching {
 public:
  Matching(std::vector<Json>& detections, const std::vector<Candidate>& candidates,
           const Coverage& coverage)
      : detections_(detections),
        candidates_(candidates),
        coverage_(coverage),
        detection_taken_(detections.size(), false),
        candidate_taken_(candidates.size(), false) {}

  bool detection_taken(std::size_t d) const { return detection_taken_[d]; }
  bool candidate_taken(std::size_t c) const { return candidate_taken_[c]; }

  void take(std::size_t d, std::size_t c) {
    detection_taken_[d] = candidate_taken_[c] = true;
    detections_[d]["id"] = candidates_[c].site->atom_id;
  }

  // Pass 1: a detection takes the stored atom of its call, nearest line first. Returns how many
  // did.
  std::size_t pair_at_call_sites() {
    const std::size_t on_their_lines = pair_on_own_lines();
    return on_their_lines + pair_nearest();
  }

  // Pass 2, over the stored atoms that pass 1 left and that would otherwise be gone.
  std::size_t pair_moved(const std::vector<std::size_t>& unpaired) {
    std::vector<CallPlace> stored;
    std::vector<std::size_t> stored_places;
    FileCalls before;
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      const Candidate& candidate = candidates_[c];
      if (!candidate.mark || !candidate.site->file_path.is_string()) continue;
      before[candidate.site->file_path.get<std::string>()].push_back(candidate.kind + "\n" +
                                                                     candidate.mark->call);
    }
    for (const std::size_t c : unpaired) {
      const Candidate& candidate = candidates_[c];
      if (candidate_taken_[c] || !candidate.mark || !candidate.site->file_path.is_string()) {
        continue;
      }
      stored.push_back({candidate.site->file_path.get<std::string>(), candidate.kind,
                        *candidate.mark, line_of(candidate.site->line_number)});
      stored_places.push_back(c);
    }
    if (stored.empty()) return 0;
    std::vector<CallPlace> found;
    std::vector<std::size_t> found_places;
    FileCalls after;
    for (std::size_t d = 0; d < detections_.size(); ++d) {
      const Json file = member_or(detections_[d], "file_path", nullptr);
      const std::optional<CallSiteMark> mark = read_call_site_mark(mark_of(detections_[d]));
      if (!mark || !file.is_string()) continue;
      const std::string kind = kind_of(detections_[d], coverage_);
      after[file.get<std::string>()].push_back(kind + "\n" + mark->call);
      if (detection_taken_[d]) continue;
      found.push_back({file.get<std::string>(), kind, *mark, line_of_detection(detections_[d])});
      found_places.push_back(d);
    }
    if (found.empty()) return 0;
    for (auto* calls : {&before, &after}) {
      for (auto& [file, texts] : *calls) std::sort(texts.begin(), texts.end());
    }
    const auto pairs = pair_moved_calls(stored, found, before, after);
    for (const auto& [s, f] : pairs) take(found_places[f], stored_places[s]);
    return pairs.size() + pair_answers_without_call(unpaired);
  }

 private:
  // First, a detection takes the first stored atom of its call on its own line, in the order of
  // detections: what the nearest-first round would take first, found without weighing the
  // distance of every pairing (a file of many identical calls that stayed where they were).
  std::size_t pair_on_own_lines() {
    // Candidates by file, mark and line: a detection can only be a stored atom of its file with
    // its mark, or one without a mark, which matches by line.
    std::multimap<std::tuple<Json, Json, double>, std::size_t> by_line;
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      if (const auto line = line_of(candidates_[c].site->line_number)) {
        by_line.emplace(std::tuple(candidates_[c].site->file_path, mark_json(c), *line), c);
      }
    }
    std::size_t kept = 0;
    for (std::size_t d = 0; d < detections_.size(); ++d) {
      const std::optional<double> line = line_of_detection(detections_[d]);
      if (!line) continue;
      const Json file = member_or(detections_[d], "file_path", nullptr);
      std::optional<std::size_t> same_line;
      std::vector<Json> marks = {nullptr};
      if (const Json mark = mark_of(detections_[d]); !mark.is_null()) marks.push_back(mark);
      for (const Json& mark : marks) {
        const auto [first, last] = by_line.equal_range(std::tuple(file, mark, *line));
        for (auto entry = first; entry != last; ++entry) {
          const std::size_t c = entry->second;
          if (!candidate_taken_[c] && (!same_line || c < *same_line) &&
              is_call_of(candidates_[c], detections_[d], coverage_)) {
            same_line = c;
          }
        }
      }
      if (same_line) {
        take(d, *same_line);
        ++kept;
      }
    }
    return kept;
  }

  // Then every detection left and the stored atoms of its call left, nearest first; ties go by
  // the order of detections, then of stored rows. A stored atom without a mark matches only on
  // its own line, which the round before has settled.
  std::size_t pair_nearest() {
    std::map<std::tuple<Json, std::string, Json>, Sides> by_call;  // file, mark, detector
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      if (candidate_taken_[c] || !candidates_[c].mark) continue;
      const db::StoredCallSite& site = *candidates_[c].site;
      by_call[{site.file_path, candidates_[c].mark->text(), site.detector}].candidates.push_back(c);
    }
    for (std::size_t d = 0; d < detections_.size(); ++d) {
      const Json mark = mark_of(detections_[d]);
      if (detection_taken_[d] || !mark.is_string()) continue;
      const auto group = by_call.find({member_or(detections_[d], "file_path", nullptr),
                                       mark.get<std::string>(),
                                       member_or(detections_[d], "detector", "unknown")});
      if (group != by_call.end()) group->second.detections.push_back(d);
    }
    std::size_t kept = 0;
    for (const auto& [call, sides] : by_call) {
      if (sides.detections.empty()) continue;
      const bool loose = std::any_of(sides.candidates.begin(), sides.candidates.end(),
                                     [&](std::size_t c) { return candidates_[c].any_provider_or_model; });
      if (loose) {
        kept += pair_each_with_each(sides);
        continue;
      }
      std::map<std::string, Sides> by_kind;
      for (const std::size_t c : sides.candidates) by_kind[candidates_[c].kind].candidates.push_back(c);
      for (const std::size_t d : sides.detections) {
        const auto kind = by_kind.find(kind_of(detections_[d], coverage_));
        if (kind != by_kind.end()) kind->second.detections.push_back(d);
      }
      for (const auto& [kind, same] : by_kind) kept += pair_by_lines(same);
    }
    return kept;
  }

  // Earlier versions stored a model-asking detector's find at the line the model named, where
  // no call may begin. Such an atom is the detector's find in its file: it goes with the
  // detector's one detection there when each is the only one left of that detector and file.
  std::size_t pair_answers_without_call(const std::vector<std::size_t>& unpaired) {
    std::map<std::pair<Json, Json>, Sides> by_file;  // file, detector
    for (const std::size_t c : unpaired) {
      const db::StoredCallSite& site = *candidates_[c].site;
      if (candidate_taken_[c] || !coverage_.asks_a_model(site.detector)) continue;
      by_file[{site.file_path, site.detector}].candidates.push_back(c);
    }
    if (by_file.empty()) return 0;
    for (std::size_t d = 0; d < detections_.size(); ++d) {
      if (detection_taken_[d]) continue;
      const auto group = by_file.find({member_or(detections_[d], "file_path", nullptr),
                                       member_or(detections_[d], "detector", "unknown")});
      if (group != by_file.end()) group->second.detections.push_back(d);
    }
    std::size_t paired = 0;
    for (const auto& [file, sides] : by_file) {
      if (sides.candidates.size() != 1 || sides.detections.size() != 1) continue;
      const std::optional<CallSiteMark>& mark = candidates_[sides.candidates.front()].mark;
      if (!mark || names_a_call(*mark)) continue;
      take(sides.detections.front(), sides.candidates.front());
      ++paired;
    }
    return paired;
  }

  std::size_t pair_by_lines(const Sides& sides) {
    std::vector<std::optional<double>> detection_lines;
    std::vector<std::optional<double>> candidate_lines;
    for (const std::size_t d : sides.detections) {
      detection_lines.push_back(line_of_detection(detections_[d]));
    }
    for (const std::size_t c : sides.candidates) {
      candidate_lines.push_back(line_of(candidates_[c].site->line_number));
    }
    const auto pairs = pair_nearest_lines(detection_lines, candidate_lines);
    for (const auto& [d, c] : pairs) take(sides.detections[d], sides.candidates[c]);
    return pairs.size();
  }

  // Where a stored provider or model that is not text matches detections of several kinds, the
  // pairings are weighed one by one (rows of older stores, few to a call).
  std::size_t pair_each_with_each(const Sides& sides) {
    const auto distance = [&](std::size_t d, std::size_t c) {
      const std::optional<double> stored_line = line_of(candidates_[c].site->line_number);
      const std::optional<double> detected_line = line_of_detection(detections_[d]);
      if (!stored_line || !detected_line) return std::numeric_limits<double>::infinity();
      return std::fabs(*stored_line - *detected_line);
    };
    std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
    for (const std::size_t d : sides.detections) {
      for (const std::size_t c : sides.candidates) {
        if (is_call_of(candidates_[c], detections_[d], coverage_)) {
          pairs.emplace_back(distance(d, c), d, c);
        }
      }
    }
    std::sort(pairs.begin(), pairs.end());
    std::size_t kept = 0;
    for (const auto& [gap, d, c] : pairs) {
      if (detection_taken_[d] || candidate_taken_[c]) continue;
      take(d, c);
      ++kept;
    }
    return kept;
  }

  Json mark_json(std::size_t c) const {
    return candidates_[c].mark ? Json(candidates_[c].mark->text()) : Json(nullptr);
  }

  std::vector<Json>& detections_;
  const std::vector<Candidate>& candidates_;
  const Coverage& coverage_;
  std::vector<bool> detection_taken_;
  std::vector<bool> candidate_taken_;
};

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
    candidates.push_back(candidate_of(site, coverage));
  }
  settled.dropped = drop_unsure_detections(detections, candidates, coverage);

  Matching matching(detections, candidates, coverage);
  settled.kept = matching.pair_at_call_sites();

  // What pass 1 left: atoms this run could not judge stay as they are; the others are gone
  // unless pass 2 finds them moved.
  std::vector<std::size_t> unpaired;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (matching.candidate_taken(c)) continue;
    const db::StoredCallSite& site = *candidates[c].site;
    if (const auto why = coverage.unexamined(site.file_path, site.detector)) {
      ++settled.unexamined[*why];
    } else {
      unpaired.push_back(c);
    }
  }
  settled.paired = matching.pair_moved(unpaired);
  for (const std::size_t c : unpaired) {
    if (matching.candidate_taken(c)) continue;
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
