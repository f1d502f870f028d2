#pragma once
// The commands that read a project, work on it and write it back, or remove it, hold its lock
// for the whole run. A run that has to wait for another one says so, so a terminal that stands
// still is explained.

#include <cstdint>
#include <optional>
#include <string>

#include "ravik/base/json_text.h"
#include "ravik/db/project_lock.h"

namespace ravik::commands {

db::ProjectLock hold_repository(const std::string& repo_path);
db::ProjectLock hold_project(std::int64_t project_id);
// The lock of the project that holds the atom; nullopt for an atom no project holds.
std::optional<db::ProjectLock> hold_atom_project(const Json& atom_id);
// Every project's lock at once, for a run that wipes the whole store.
db::ProjectLock hold_store();

}  // namespace ravik::commands
