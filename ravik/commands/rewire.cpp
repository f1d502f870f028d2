/*
 * Chains two commands on one project: criticize runs first, then transform, unless this is a dry
 * run. The project id is all that is passed from one step to the other here, and an exception from
 * the first leaves the second unrun.
 */
#include "ravik/commands/rewire.h"

#include <CLI/CLI.hpp>

#include <memory>

#include "ravik/commands/criticize.h"
#include "ravik/commands/transform.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.rewire");

}  // namespace

// The command line comes through here and so gets the default strategies; the longer overload lets
// a caller supply others.
void rewire(std::int64_t project_id, bool dry_run) { rewire(project_id, dry_run, &make_rewire_strategies); }

void rewire(std::int64_t project_id, bool dry_run, const StrategyFactory& make_strategies) {
  LOGGER->info("Starting rewiring operation for project %d", project_id);
  criticize(project_id, dry_run, make_strategies);
  // A dry run still goes through criticize, which receives the flag itself; transform takes no
  // such flag and is therefore left out.
  if (!dry_run) transform(project_id);
  LOGGER->info("Rewiring operation complete");
}

CommandDefinition rewire_command() {
  return {"rewire",
          "Modify and update project connections and dependencies.\n\n"
          "This command runs 'criticize' followed by 'transform' to:\n"
          "1. Analyze atoms for potential improvements\n"
          "2. Apply the suggested changes to create new atom versions\n\n"
          "PROJECT_ID is the ID of the project to rewire.",
          [](CLI::App& command) {
            // Both values are filled at parse time, after this function has ended, so the callback
            // shares ownership of them.
            auto project_id = std::make_shared<std::int64_t>(0);
            auto dry_run = std::make_shared<bool>(false);
            command.add_option("PROJECT_ID", *project_id)->required();
            command.add_flag("-d,--dry-run", *dry_run, "Show what would be changed without modifying the database");
            command.callback([project_id, dry_run] { rewire(*project_id, *dry_run); });
          }};
}

}  // namespace ravik::commands
