#pragma once
// The `ravik` program: its command registry and the run that maps every outcome to an exit status.

#include <iosfwd>
#include <memory>

#include "ravik/commands/command_definition.h"

namespace CLI {
class App;
}

namespace ravik::cli {

// The bare `ravik` program: exactly one command is required.
std::unique_ptr<CLI::App> make_program();

// Registers the command; an integer argument of it outside the 64-bit range is a usage error.
CLI::App& add_command(CLI::App& program, const commands::CommandDefinition& command);

// Parses the arguments ("--name=" gives an option taking a value the empty value), runs the
// chosen command and reports its outcome; never throws. While it runs, SIGINT and SIGTERM ask
// the command to stop (interrupts.h) instead of ending the process.
// Exit status: 0 success or help; 2 usage error (usage line and error on `err`); 130 after
// Ctrl-C or SIGTERM, with "Aborted!"; 1 any other failure: "Error: <message>" for an error,
// "Aborted!" for an abandoned prompt.
int run(CLI::App& program, int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace ravik::cli
