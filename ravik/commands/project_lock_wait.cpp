/*
 * Takes the lock a command holds while it works, for a repository path, a project, the project of
 * an atom or the whole store, and passes db::ProjectLock a callback that prints a yellow waiting
 * line. The caller must keep the returned lock for as long as it works.
 */
#include "ravik/commands/project_lock_wait.h"

#include <optional>

#include "ravik/console/console.h"
#include "ravik/db/store_gateway.h"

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

std::optional<db::ProjectLock> hold_atom_project(const Json& atom_id) {
  const std::optional<Json> path = db::get_atom_project_path(atom_id);
  // A project without a text path yields no lock either, so callers must be ready to go on without
  // one.
  if (!path || !path->is_string()) return std::nullopt;
  return hold_repository(path->get<std::string>());
}

db::ProjectLock hold_store() {
  return db::ProjectLock::for_all([] {
    console::echo("  Another run is working on a repository; waiting for it to finish",
                  {console::Colour::Yellow});
  });
}

}  // namespace ravik::commands
