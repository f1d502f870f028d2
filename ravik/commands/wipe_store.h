#pragma once
// Command `reset`: empties the store database and recreates its tables.

#include "ravik/cli/app.h"

namespace ravik::commands {

// Resets at once, without a question; the `force` flag is accepted but changes nothing. Prints
// the outcome; a failed reset raises CommandError "Failed to reset database: ...".
void reset(bool force);

cli::CommandSpec reset_command();

}  // namespace ravik::commands
