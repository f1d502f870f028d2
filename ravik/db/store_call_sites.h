#pragma once
// What a re-run of `init` reads and writes about the atoms stored by earlier runs: where their
// calls were (to tell which stored atom a new detection is), the removal of atoms whose call is
// gone, the stale mark of those that versions derive from, the repair of their JSON, and the
// change recommendations that the new document keeps. Part of
// the store: every function opens a connection of its own; a writer is one transaction that
// logs a database error, rolls back and raises it again.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik::db {

// One atom row of a project as the matching reads it.
struct StoredCallSite {
  Json atom_id;
  Json file_path;
  Json line_number;
  Json detector;
  Json provider;
  Json model;
  Json call_site;             // the mark recorded for the atom; null when none was
  bool is_version = false;    // a version made by transform (it carries "derived_from")
  bool has_versions = false;  // some atom of the project derives from it
  bool stale = false;         // marked "stale" in its lineage
};

// The change recommendations ("rewire_executions") of the stored document of the project at
// `repo_path`: an empty list when there is no such project or none was recorded, and when the
// document does not decode (logged as a warning).
Json get_rewire_executions(const Json& repo_path);
// The project's atom rows, in row order. A lineage that does not decode counts as none.
std::vector<StoredCallSite> get_call_sites(std::int64_t project_id);
// Records each atom's call-site mark, pairs of atom id and mark, in one transaction.
void record_call_sites(const std::vector<std::pair<Json, Json>>& marks);
// Removes the atoms with every row stored under them (what a project removal deletes for its
// atoms), in one transaction.
void remove_atoms(const std::vector<Json>& atom_ids);
// Rewrites the atoms' parameter sets and data examples whose stored JSON does not decode, so that
// loading the atoms works again: an unreadable column becomes an empty map, its text kept in the
// row's metadata under "unreadable_<column>". Returns how many rows it rewrote.
std::size_t repair_atom_json(const std::vector<Json>& atom_ids);
// Marks the atoms "stale" among their lineage marks: their call site is gone, but a version
// derives from them. A save of a detection at their call site clears the mark.
void mark_atoms_stale(const std::vector<Json>& atom_ids);
// Takes the "stale" mark off the atoms' lineage, leaving their other marks.
void clear_stale_marks(const std::vector<Json>& atom_ids);
// Sets (`marked`) or takes off the "unexamined" mark in the atoms' lineage, leaving their other
// marks: a call that no detector of the last run looked for and that seems gone.
void set_unexamined_marks(const std::vector<Json>& atom_ids, bool marked);

}  // namespace ravik::db
