#pragma once
// The detections that the de-duplication of one file has kept so far, indexed so that the first
// kept detection a new one duplicates is found without comparing it with every kept one.
//
// Detections arrive in ascending line order, so the kept ones are in line order too, and a kept
// detection that is too far above one new detection is too far above every later one. Each
// (provider, framework) group therefore keeps three lists in keeping order - all its
// detections, those with an unknown model, and those of each known model - and drops entries
// from their fronts once they are out of reach. The first live entry of the list that can hold
// a duplicate is then the answer; the pair test still confirms every candidate, so values that
// share an index key without being equal (see comparison_key) cost a longer walk, never a
// different verdict.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik::atom_detectors {

class KeptDetections {
 public:
  // The pair test: (new detection, kept detection) -> duplicates.
  using DuplicateTest = bool (*)(const Json& atom, const Json& kept);

  KeptDetections(DuplicateTest is_duplicate, long double widest_distance,
                 long double widest_unknown_distance);

  // The first kept detection, in keeping order, that the pair test finds `atom` a duplicate of.
  // REQUIRES: `line` is line_of(atom) and not below the line of any detection passed before.
  std::optional<std::size_t> first_duplicate(const Json& atom, long double line);

  const Json& operator[](std::size_t kept) const { return entries_[kept].atom; }

  // Appends `atom` at the end of the kept list.
  void keep(Json atom, long double line);
  // Takes a kept detection out of the list.
  void drop(std::size_t kept);

  std::size_t size() const { return live_; }
  // The kept detections in keeping order; the index is empty afterwards.
  std::vector<Json> take();

 private:
  struct Entry {
    Json atom;
    long double line;
    bool dropped = false;
  };
  // Indices into entries_ in keeping order; those before `head` are out of reach or dropped.
  struct Queue {
    std::vector<std::size_t> items;
    std::size_t head = 0;
  };
  struct Group {
    Queue all;
    Queue unknown_model;
    std::unordered_map<std::string, Queue> known_model;
  };

  std::optional<std::size_t> first_in(Queue& queue, const Json& atom, long double line,
                                      long double reach);

  DuplicateTest is_duplicate_;
  long double widest_distance_;
  long double widest_unknown_distance_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, Group> groups_;
  std::size_t live_ = 0;
};

}  // namespace ravik::atom_detectors
