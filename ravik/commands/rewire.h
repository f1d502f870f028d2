#pragma once
// Command that runs `criticize` and then, unless in dry-run mode, `transform` on one project.

#include <cstdint>

#include "ravik/commands/command_definition.h"
#include "ravik/commands/criticize.h"

namespace ravik::commands {

// Errors of either step pass through; an error of `criticize` means `transform` does not run.
void rewire(std::int64_t project_id, bool dry_run = false);
// The same with the strategies `make_strategies` makes for the criticize step.
void rewire(std::int64_t project_id, bool dry_run, const StrategyFactory& make_strategies);

CommandDefinition rewire_command();

}  // namespace ravik::commands
