#pragma once
// Command that runs the rewire strategies over every atom of a stored project and records their
// change recommendations as one rewire execution in the project document.

#include <cstdint>
#include <functional>

#include "ravik/commands/command_definition.h"
#include "ravik/rewire/change_advisor.h"

namespace ravik::commands {

// The strategies of one run, in the order they are asked: model change, then fine-tuned model.
rewire::Strategies make_rewire_strategies();

using StrategyFactory = std::function<rewire::Strategies()>;

// CommandError "Project <id> not found" when there is no such project. An atom whose strategies
// raise counts as one without changes; the run goes on, stores the others' records and ends
// with a warning giving the number of such atoms and the first cause. The execution record is
// stored as each atom with records finishes, marked unfinished until the run ends; a run that
// finds its project's latest record unfinished goes on with it, leaving its atoms as they are.
// An interrupt (Interrupted) passes on after saying how many atoms were kept. With `dry_run`
// the strategies still run (so the fine-tuning runner is still asked for every atom) but
// nothing is stored.
void criticize(std::int64_t project_id, bool dry_run = false);
// The same with the strategies `make_strategies` makes, once the atoms are rebuilt.
void criticize(std::int64_t project_id, bool dry_run, const StrategyFactory& make_strategies);

CommandDefinition criticize_command();

}  // namespace ravik::commands
