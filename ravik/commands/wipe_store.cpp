#include "ravik/commands/wipe_store.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "ravik/base/errors.h"
#include "ravik/commands/project_lock_wait.h"
#include "ravik/console/console.h"
#include "ravik/db/schema.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.wipe_store");

}  // namespace

void reset(bool force) {
  // Declining, a closed input (Abort) and Ctrl-C (Interrupted) all leave before the store is touched.
  if (!force && !console::confirm("This will delete all existing data. Reset the database?")) {
    LOGGER->info("Database reset cancelled by user");
    console::echo("Reset cancelled");
    return;
  }
  try {
    // A run beside the reset would write rows into tables that are being replaced.
    const db::ProjectLock lock = hold_store();
    db::wipe_store();
    console::echo("Database reset successful!", {console::Colour::Green, true});
  } catch (const std::exception& e) {
    LOGGER->error("Database reset failed: %s", e.what());
    console::echo(std::string("Database reset failed: ") + e.what(), {console::Colour::Red, true});
    throw CommandError(std::string("Failed to reset database: ") + e.what());
  }
}

CommandDefinition reset_command() {
  return {"reset",
          "Reset the database to the current schema.\n\n"
          "WARNING: This will delete all existing data.\n\n"
          "Args:\n"
          "    force: If True, reset without confirmation",
          [](CLI::App& command) {
            auto force = std::make_shared<bool>(false);
            command.add_flag("--force", *force, "Force reset without confirmation");
            command.callback([force] { reset(*force); });
          }};
}

}  // namespace ravik::commands
