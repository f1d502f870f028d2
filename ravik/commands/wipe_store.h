#pragma once
// Command `reset`: empties the store database and recreates its tables.

#include "ravik/commands/command_definition.h"

namespace ravik::commands {

// Asks "[y/N]" first unless `force` is true; a "no" prints "Reset cancelled" and changes nothing,
// and so do a closed input (console::Abort) and Ctrl-C (Interrupted), which pass on to the caller.
// Prints the outcome; a failed reset raises CommandError "Failed to reset database: ...".
void reset(bool force);

CommandDefinition reset_command();

}  // namespace ravik::commands
