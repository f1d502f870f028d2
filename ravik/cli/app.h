#pragma once
// The `ravik` program: its command registry and the run that maps every outcome to an exit status.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace ravik::cli {

// One command of the program, as a command module's function returns it; `configure`
// declares the command's arguments and sets the callback that calls the plain command function,
// which other commands may also call directly.
struct CommandSpec {
  std::string name;         // the function name with "_" turned into "-"
  std::string description;  // the help text
  std::function<void(CLI::App&)> configure;
};

// The bare `ravik` program: exactly one command is required.
std::unique_ptr<CLI::App> make_program();

CLI::App& add_command(CLI::App& program, const CommandSpec& command);

// Parses the arguments, runs the chosen command and reports its outcome; never throws.
// Exit status: 0 success or help; 2 usage error (usage line and error on `err`); 1 any other
// failure: "Error: <message>" for an error, "Aborted!" for an abandoned prompt or Ctrl-C.
int run(CLI::App& program, int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace ravik::cli
