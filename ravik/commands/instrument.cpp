/*
 * Ties a command name and its help text to an action that logs its progress and prints one line.
 */
#include "ravik/commands/instrument.h"

#include <CLI/CLI.hpp>

#include "ravik/console/console.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.instrument");

}  // namespace

void instrument() {
  LOGGER->info("Starting instrumentation");
  LOGGER->debug("Instrumenting CodeBase");
  console::echo("Instrumenting Complete");
  LOGGER->info("Instrumentation complete");
}

// The outer lambda only registers the callback on the command it receives; instrument runs later,
// once CLI11 has parsed that command.
CommandDefinition instrument_command() {
  return {"instrument", "Add instrumentation and monitoring capabilities.",
          [](CLI::App& command) { command.callback([] { instrument(); }); }};
}

}  // namespace ravik::commands
