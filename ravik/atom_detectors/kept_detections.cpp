/*
 * Finds the earliest live kept detection that a new one duplicates, and records what the caller
 * decides about it. first_duplicate chooses the lists of the detection's group, first_in trims
 * each list's front and runs the pair test over the rest, and keep files a new index under its
 * group. Dropped entries are marked, not erased, so the indices in the lists stay valid until take
 * empties everything.
 */
#include "ravik/atom_detectors/kept_detections.h"

#include <cmath>
#include <utility>

#include "ravik/atom_detectors/detection_fields.h"

namespace ravik::atom_detectors {
namespace {

std::string group_key(const Json& atom) {
  const std::string provider = comparison_key(entry_or(atom, "provider", nullptr));
  // The length in front keeps the two parts apart: keys "ab" and "c" give "2:abc", while "a" and
  // "bc" give "1:abc".
  return std::to_string(provider.size()) + ":" + provider +
         comparison_key(entry_or(atom, "framework", nullptr));
}

}  // namespace

KeptDetections::KeptDetections(DuplicateTest is_duplicate, long double widest_distance,
                               long double widest_unknown_distance)
    : is_duplicate_(is_duplicate),
      widest_distance_(widest_distance),
      widest_unknown_distance_(widest_unknown_distance) {}

std::optional<std::size_t> KeptDetections::first_in(Queue& queue, const Json& atom,
                                                    long double line, long double reach) {
  // Lines only grow, so what is out of reach now stays out of reach.
  while (queue.head < queue.items.size()) {
    const Entry& front = entries_[queue.items[queue.head]];
    // An entry exactly at the reach stays, and so does one whose distance is NaN; the pair test
    // then decides.
    if (!front.dropped && !(std::fabs(line - front.line) > reach)) break;
    ++queue.head;
  }
  for (std::size_t i = queue.head; i < queue.items.size(); ++i) {
    const Entry& entry = entries_[queue.items[i]];
    // A dropped entry can still sit behind a live front, so the mark is tested here again.
    if (!entry.dropped && is_duplicate_(atom, entry.atom)) return queue.items[i];
  }
  return std::nullopt;
}

std::optional<std::size_t> KeptDetections::first_duplicate(const Json& atom, long double line) {
  const auto group = groups_.find(group_key(atom));
  if (group == groups_.end()) return std::nullopt;
  const Json& model = model_of(atom);
  // A detection without a known model is a duplicate of any near one; one with a known model of
  // those with the same model, or near ones without a known model.
  if (!is_known_model(model))
    return first_in(group->second.all, atom, line, widest_unknown_distance_);
  // Each list has its own head, so trimming this one at the shorter reach leaves the same-model
  // list alone.
  std::optional<std::size_t> found =
      first_in(group->second.unknown_model, atom, line, widest_unknown_distance_);
  const auto same_model = group->second.known_model.find(comparison_key(model));
  if (same_model != group->second.known_model.end()) {
    const std::optional<std::size_t> same =
        first_in(same_model->second, atom, line, widest_distance_);
    // Both results index entries_, so the smaller was kept earlier: with 4 from the first list and
    // 2 from this one, 2 wins.
    if (same && (!found || *same < *found)) found = same;
  }
  return found;
}

void KeptDetections::keep(Json atom, long double line) {
  const std::size_t index = entries_.size();
  Group& group = groups_[group_key(atom)];
  const Json& model = model_of(atom);
  group.all.items.push_back(index);
  if (is_known_model(model)) {
    group.known_model[comparison_key(model)].items.push_back(index);
  } else {
    group.unknown_model.items.push_back(index);
  }
  // The atom is moved last because `model` may refer into it.
  entries_.push_back({std::move(atom), line});
  ++live_;
}

void KeptDetections::drop(std::size_t kept) {
  entries_[kept].dropped = true;
  --live_;
}

std::vector<Json> KeptDetections::take() {
  std::vector<Json> kept;
  kept.reserve(live_);
  for (Entry& entry : entries_) {
    if (!entry.dropped) kept.push_back(std::move(entry.atom));
  }
  entries_.clear();
  groups_.clear();
  live_ = 0;
  return kept;
}

}  // namespace ravik::atom_detectors
