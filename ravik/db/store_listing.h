#pragma once
// The atoms of stored projects as a listing shows them: each atom's own row (its call site and
// lineage marks) without the template, parameter sets, task metadata and examples stored under
// it, and each project's path without its document. Part of the store: every function opens a
// connection of its own; a database error is logged and raised again.

#include <cstdint>
#include <optional>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik::db {

struct ListedProject {
  Json db_id;
  Json repo_path;          // the path the project was saved under: its document's "repo_path"
  std::vector<Json> atoms;  // dict forms (Atom::to_dict) of the atoms' rows, in row order
};

// The project's atoms; nullopt when no project has the id. An atom whose lineage does not decode
// is left out with a warning naming it.
std::optional<ListedProject> list_project_atoms(std::int64_t project_id);
// Every project's atoms, projects with the newest "timestamp" first.
std::vector<ListedProject> list_all_project_atoms();

}  // namespace ravik::db
