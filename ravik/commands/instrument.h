#pragma once
// Command `instrument`: a placeholder for adding instrumentation to a code base.

#include "ravik/cli/app.h"

namespace ravik::commands {

// Reports completion; touches neither the store nor any file.
void instrument();

cli::CommandSpec instrument_command();

}  // namespace ravik::commands
