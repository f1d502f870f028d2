/*
 * Removes an atom, a project or all projects from the store, and with a project the folder of its
 * recorded clone. rm turns errors into one kind of CommandError around run_rm, which checks that a
 * single target was given and resolves a path to a project id. remove_atom and remove_project then
 * follow the same order: take the lock, read the row, ask unless forced, delete. The lock comes
 * before the read so that what the user confirms is what gets deleted. Folders are touched only
 * after the database delete has succeeded.
 */
#include "ravik/commands/rm.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "ravik/base/errors.h"
#include "ravik/base/json_members.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"
#include "ravik/clone_folders.h"
#include "ravik/commands/project_lock_wait.h"
#include "ravik/console/console.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.rm");

// Shown even with `force`, unlike the project details, which are printed only ahead of the
// question. Stored values are escaped for the terminal.
void show_atom(const Atom& atom) {
  console::echo("Atom to remove:");
  console::echo("  ID: " + console::printable(python_str(atom.id)));
  console::echo("  Provider: " + console::printable(python_str(atom.provider)));
  console::echo("  File: " + console::printable(python_str(atom.file_path) + ":" + python_str(atom.line_number)));
  console::echo("  Detector: " + console::printable(python_str(atom.detector)));
  if (truthy(atom.model)) console::echo("  Model: " + console::printable(python_str(atom.model)));
}

// Clones in progress of the folder that a killed init left behind go with it; those of a live
// init stay.
void remove_abandoned_clones(const std::string& repo_path) {
  const clone_folders::AbandonedClones abandoned = clone_folders::remove_abandoned_clones(repo_path);
  for (const std::string& folder : abandoned.removed) LOGGER->info("Deleted abandoned clone in progress at %s", folder);
  // Failures here are logged and go no further: the project is already out of the database by this
  // time.
  for (const std::string& failure : abandoned.failures) {
    LOGGER->error("Failed to delete abandoned clone in progress: %s", failure);
  }
}

// Deletes the folder of a recorded clone; any other folder is the user's and stays.
void remove_clone_folder(const std::string& repo_path, bool cloned) {
  // A recorded clone whose folder no longer exists takes this branch as well, as there is nothing
  // to delete.
  if (!cloned || !paths::exists(repo_path)) {
    LOGGER->info("Not deleting local project directory at %s", repo_path);
    console::echo("Project removed from database only. Local directory not affected.");
    return;
  }
  // The database row is gone already, so a failure to delete the folder becomes a warning and the
  // removal still counts as successful.
  try {
    LOGGER->info("Deleting cloned repository at %s", repo_path);
    console::echo("Removing cloned repository: " + console::printable(repo_path));
    clone_folders::remove_clone(repo_path);
  } catch (const std::exception& e) {
    LOGGER->error("Failed to delete cloned repository: %s", e.what());
    console::echo("Warning: Deleted from database but failed to remove directory: " + console::printable(e.what()),
              {console::Colour::Yellow});
  }
  // Runs after a failed folder delete too, since the catch above does not leave the function.
  remove_abandoned_clones(repo_path);
}

// Project documents carry their row id under "db_id"; one without it raises instead of letting a
// wrong project be removed.
std::int64_t project_row_id(const Json& project) {
  if (!project.contains("db_id")) throw MissingKeyError("db_id");
  return project["db_id"].get<std::int64_t>();
}

void remove_all_projects(bool force) {
  const std::vector<Json> projects = db::get_all_projects();
  if (projects.empty()) {
    LOGGER->warning("No projects found in database");
    console::echo("No projects found in database");
    return;
  }
  int removed = 0;
  for (const Json& project : projects) {
    // Counts actual removals. A project the user declines, or one that has vanished since the list
    // was read, returns false and is passed over; with 3 projects and one declined, the message
    // says 2. An exception stops the loop, and the projects removed before it stay removed.
    if (remove_project(project_row_id(project), force)) ++removed;
  }
  console::success("Removed " + std::to_string(removed) + " projects");
}

void remove_project_by_id(std::int64_t project_id, bool force) {
  // remove_project merely returns false for an unknown id, so this check is what turns a missing
  // project into an error for the user. It runs before the lock is taken, and remove_project looks
  // again under the lock.
  if (!db::get_project(project_id)) {
    LOGGER->error("Project not found with ID: %s", project_id);
    throw CommandError("Project not found with ID: " + std::to_string(project_id));
  }
  // False means declined or gone in the meantime, and then no success line is printed.
  if (remove_project(project_id, force))
    console::success("Project " + std::to_string(project_id) + " successfully removed");
}

void run_rm(std::optional<std::int64_t> project_id, const std::optional<std::string>& path,
            const std::optional<std::string>& atom, bool all, bool force, std::string_view help_text) {
  const bool has_path = path && !path->empty();
  const bool has_atom = atom && !atom->empty();
  // An id of 0 and empty texts count as no target, so `rm 0` on its own prints the help and
  // returns normally.
  if (!(project_id && *project_id != 0) && !has_path && !has_atom && !all) {
    LOGGER->error("No target specified - need project ID, path, atom ID, or --all flag");
    console::echo(help_text, {}, stdout, false);
    return;
  }
  // Unlike the test above, a target given as 0 or as empty text counts here.
  const int given = int{project_id.has_value()} + int{path.has_value()} + int{atom.has_value()} + int{all};
  // An id of 0 together with --all therefore counts as 2 and is refused, though the id alone would
  // have been ignored. Once past this point a single target is left, so the order of the branches
  // below does not decide between competing ones.
  if (given > 1) {
    LOGGER->error("Please specify only one of: project_id, --path, --atom, or --all");
    throw CommandError("Please specify only one of: project_id, --path, --atom, or --all");
  }

  if (has_atom) {
    LOGGER->info("Removing atom: %s", *atom);
    if (remove_atom(*atom, force)) console::success("Atom " + console::printable(*atom) + " successfully removed");
  } else if (all) {
    remove_all_projects(force);
  } else if (has_path) {
    const std::optional<Json> project = db::get_project_by_path(*path);
    if (!project) {
      LOGGER->error("No project found with path: %s", *path);
      throw CommandError("No project found with path: " + *path);
    }
    // From here a path behaves like an id: the same lookup, lock, question and messages apply.
    remove_project_by_id(project_row_id(*project), force);
  } else {
    // The id is present and not 0 here: the first test ruled out having no usable target, and the
    // other three kinds have been handled.
    remove_project_by_id(*project_id, force);
  }
}

}  // namespace

bool remove_atom(const std::string& atom_id, bool force) {
  LOGGER->info("Attempting to remove atom: %s", atom_id);
  // An init of the project would otherwise store rows under the atom after it is gone.
  const std::optional<db::ProjectLock> lock = hold_atom_project(atom_id);
  // Read after the lock attempt. An atom that no project holds gives no lock, and this lookup
  // decides whether it exists at all.
  const std::optional<Atom> atom = db::get_atom(atom_id);
  if (!atom) {
    LOGGER->error("Atom not found with ID: %s", atom_id);
    throw CommandError("Atom not found with ID: " + atom_id);
  }
  show_atom(*atom);
  // With `force` the question is skipped by short-circuit. The lock stays held while the user
  // thinks, so another run on the project waits meanwhile.
  if (!force && !console::confirm("Are you sure you want to remove this atom?")) {
    LOGGER->info("Atom removal cancelled by user");
    console::echo("Removal cancelled");
    return false;
  }
  LOGGER->info("Deleting atom %s from database", atom_id);
  // A false result is raised as an error, so false from remove_atom itself means just one thing:
  // the user declined.
  if (!db::delete_atom(atom_id)) {
    LOGGER->error("Failed to delete atom %s from database", atom_id);
    throw CommandError("Failed to delete atom " + atom_id + " from database");
  }
  LOGGER->info("Atom %s removed successfully", atom_id);
  return true;
}

bool remove_project(std::int64_t project_id, bool force) {
  LOGGER->info("Attempting to remove project: %d", project_id);
  // An init of the project would otherwise store rows under atoms that are gone.
  const db::ProjectLock lock = hold_project(project_id);
  const std::optional<Json> project = db::get_project(project_id);
  // No exception here, so that removing all projects can step over one that disappeared after the
  // list was read.
  if (!project) {
    LOGGER->error("Project not found with ID: %s", project_id);
    return false;
  }
  // Path and atom count are taken from the document before the row is deleted, because the
  // question and the folder step still need them. A missing member falls back to empty text or an
  // empty list.
  const std::string repo_path = python_str(member_or(*project, "repo_path", ""));
  const std::size_t atom_count = member_or(*project, "atoms", Json::array()).size();

  if (!force) {
    console::echo("Project to remove:");
    console::echo("  ID: " + std::to_string(project_id));
    console::echo("  Path: " + console::printable(repo_path));
    console::echo("  Atoms: " + std::to_string(atom_count));
    if (!console::confirm("Are you sure you want to remove this project and all its atoms?")) {
      LOGGER->info("Project removal cancelled by user");
      console::echo("Removal cancelled");
      return false;
    }
  }

  // A recorded clone lies directly inside a "ravik_repos" folder; a local folder that merely lies
  // there is not one.
  const bool cloned = clone_folders::is_recorded_clone(repo_path);
  LOGGER->info("Deleting project %s from database", project_id);
  // If this fails the exception leaves the folder untouched, so a project still in the database
  // keeps its files.
  if (!db::delete_project(project_id)) {
    LOGGER->error("Failed to delete project %s from database", project_id);
    throw CommandError("Failed to delete project " + std::to_string(project_id) + " from database");
  }
  // Uses the answer worked out before the delete, and does not throw for a folder that cannot be
  // removed.
  remove_clone_folder(repo_path, cloned);
  LOGGER->info("Project %s removed successfully", project_id);
  return true;
}

void rm(std::optional<std::int64_t> project_id, const std::optional<std::string>& path,
        const std::optional<std::string>& atom, bool all, bool force, std::string_view help_text) {
  // Errors from any depth get the same prefix, so an unknown id 7 reads "Failed to remove target:
  // Project not found with ID: 7". A declined question is no exception and returns normally.
  try {
    run_rm(project_id, path, atom, all, force, help_text);
  } catch (const std::exception& e) {
    LOGGER->error("Error removing target: %s", e.what());
    throw CommandError(std::string("Failed to remove target: ") + e.what());
  }
}

CommandDefinition rm_command() {
  return {"rm",
          "Remove a project or atom from the database.\n\n"
          "You can specify a project by ID, path, an atom by ID, or use --all to remove all projects.",
          [](CLI::App& command) {
            // Optional members keep "not given" apart from 0 or empty text, a difference run_rm
            // relies on when it counts the targets.
            struct Arguments {
              std::optional<std::int64_t> project_id;
              std::optional<std::string> path, atom;
              bool all = false, force = false;
            };
            auto args = std::make_shared<Arguments>();
            command.add_option("PROJECT_ID", args->project_id);
            command.add_option("--path", args->path, "Path to project to remove");
            command.add_option("--atom", args->atom, "Atom ID to remove");
            command.add_flag("--all", args->all, "Remove all projects");
            command.add_flag("-f,--force", args->force, "Force removal without confirmation");
            // `command` is captured by reference and so must still exist when the callback runs,
            // while the arguments are kept alive by the shared pointer.
            command.callback([args, &command] {
              // The same text as the command's --help prints.
              const CLI::App* program = command.get_parent();
              // The help text is built on each call, even when a target is given, and printed just
              // in the case of no target. Without a parent application an empty program name is
              // passed.
              rm(args->project_id, args->path, args->atom, args->all, args->force,
                 command.help(program != nullptr ? program->get_name() : ""));
            });
          }};
}

}  // namespace ravik::commands
