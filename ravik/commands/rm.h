#pragma once
// Command that takes one atom, one project or every project out of the store. A project's clone
// folder goes with it, but only a folder that `init` recorded as its own clone
// (ravik/clone_folders.h); any other folder stays on disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ravik/commands/command_definition.h"

namespace ravik::commands {

// Shows the atom, asks unless `force`, deletes it. False when the user declined; CommandError
// when the atom is not stored or the store did not delete it.
bool remove_atom(const std::string& atom_id, bool force = false);

// Shows the project and asks unless `force`, deletes it from the store, then deletes its clone
// folder when it has one (a failure there is only a warning). False when the project is not
// stored or the user declined; CommandError when the store did not delete it.
bool remove_project(std::int64_t project_id, bool force = false);

// Exactly one target per run: a project id (not 0), a repository path, an atom id, or `all`.
// Without any target it prints `help_text` (the command's help, as --help prints it) and
// removes nothing. Every
// failure raises CommandError "Failed to remove target: ...".
void rm(std::optional<std::int64_t> project_id, const std::optional<std::string>& path,
        const std::optional<std::string>& atom, bool all, bool force, std::string_view help_text);

CommandDefinition rm_command();

}  // namespace ravik::commands
