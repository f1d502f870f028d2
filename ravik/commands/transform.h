#pragma once
// Command that applies the change records stored in a project document: one new version of every
// atom they name.

#include <cstdint>

#include "ravik/commands/command_definition.h"

namespace ravik::commands {

// CommandError "Project <id> not found" when there is no such project.
void transform(std::int64_t project_id);

CommandDefinition transform_command();

}  // namespace ravik::commands
