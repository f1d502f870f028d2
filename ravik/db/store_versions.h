#pragma once
// Where the versions that transform made stand: a version has no call of its own, so a re-run of
// `init` moves it to wherever the call of the atom it derives from now is. Part of the store:
// every function opens a connection of its own; a writer is one transaction that logs a
// database error, rolls back and raises it again.

#include <cstdint>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik::db {

// Where an atom's call stands, as its row holds it.
struct AtomPlace {
  Json atom_id;
  Json file_path;
  Json line_number;
};

// One version of a project: the id of the atom it derives from ("derived_from" of its lineage,
// text) and its own place.
struct StoredVersion {
  Json source_id;
  AtomPlace place;
};

// The project's versions, in row order. A lineage that does not decode names no source.
std::vector<StoredVersion> get_versions(std::int64_t project_id);
// Sets each atom's file and line, in one transaction.
void move_atoms(const std::vector<AtomPlace>& places);

}  // namespace ravik::db
