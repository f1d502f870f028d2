#pragma once
// The commands that read a project, work on it and write it back hold its lock for the whole
// run. A run that has to wait for another one says so, so a terminal that stands still is
// explained.

#include <cstdint>
#include <string>

#include "ravik/db/project_lock.h"

namespace ravik::commands {

db::ProjectLock hold_repository(const std::string& repo_path);
db::ProjectLock hold_project(std::int64_t project_id);

}  // namespace ravik::commands
