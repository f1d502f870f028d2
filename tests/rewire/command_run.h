#pragma once
// Runs one command through the program's front end, as `ravik <args>` would, keeping what it
// prints on standard output and what the front end reports.

#include <CLI/CLI.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "ravik/cli/app.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::rewire::rewire_testing {

struct CommandOutcome {
  int status;
  std::string out;     // the command's own output and the front end's help
  std::string report;  // usage errors and failures as the front end reports them
};

inline CommandOutcome run_command(const commands::CommandDefinition& command, std::vector<std::string> args) {
  auto program = cli::make_program();
  cli::add_command(*program, command);
  args.insert(args.begin(), {"ravik", command.name});
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  std::ostringstream help;
  std::ostringstream report;
  int status = 0;
  std::string printed;
  {
    ravik::testing::OutputCapture output;
    status = cli::run(*program, static_cast<int>(argv.size()), argv.data(), help, report);
    printed = output.text();
  }
  return {status, printed + help.str(), report.str()};
}

}  // namespace ravik::rewire::rewire_testing
