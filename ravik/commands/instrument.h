#pragma once
// Command `instrument`: a placeholder for adding instrumentation to a code base.

#include "ravik/commands/command_definition.h"

namespace ravik::commands {

// Reports completion; touches neither the store nor any file.
void instrument();

CommandDefinition instrument_command();

}  // namespace ravik::commands
