#include "ravik/commands/project_lock_wait.h"

#include "ravik/console/console.h"

namespace ravik::commands {
namespace {

void say_waiting() {
  console::echo("  Another run is working on this repository; waiting for it to finish",
                {console::Colour::Yellow});
}

}  // namespace

db::ProjectLock hold_repository(const std::string& repo_path) {
  return db::ProjectLock::for_path(repo_path, say_waiting);
}

db::ProjectLock hold_project(std::int64_t project_id) {
  return db::ProjectLock::for_project(project_id, say_waiting);
}

}  // namespace ravik::commands
