#pragma once
// What the analysis stages run on a stored project (harvest-prompts, mine-traits) share: the
// project read and checked for a repository path and atoms, and a command line with one
// integer PROJECT_ID.

#include <cstdint>
#include <optional>
#include <string>

#include "ravik/base/json_text.h"
#include "ravik/commands/command_definition.h"
#include "ravik/log.h"

namespace ravik::commands {

struct StageProject {
  Json document;          // as get_project returns it
  std::string repo_path;  // the document's "repo_path", as stored
  // the document's "atoms" but those marked "stale" and the versions derived from them: a
  // non-empty list
  Json atoms;
};

// The project, or nullopt after logging through `logger` and printing why the stage has nothing
// to do: no such project (red), no repository path (red), no atoms (yellow). Store errors, and a
// "repo_path" or "atoms" of the wrong kind, raise.
std::optional<StageProject> load_stage_project(std::int64_t project_id, const log::Logger& logger);

// A command named `name` whose one required positional argument PROJECT_ID, an integer, is
// handed to `run`.
CommandDefinition project_command(std::string name, std::string description, void (*run)(std::int64_t));

}  // namespace ravik::commands
