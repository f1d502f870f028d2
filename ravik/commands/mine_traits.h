#pragma once
// Command that mines the task metadata of the atoms of one stored project that have a prompt
// template, through a language model, and stores it per atom.

#include <cstdint>

#include "ravik/commands/command_definition.h"

namespace ravik::commands {

// Reports on the terminal and in the log and returns normally whatever befell the project (no
// such project, no atom with a template, a failure of the model or the store), so a caller
// running it as one stage goes on.
void mine_traits(std::int64_t project_id);

CommandDefinition mine_traits_command();

}  // namespace ravik::commands
