#pragma once
// What a command module hands the front end: enough to register the command without the front
// end knowing anything of the command's own arguments.

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace ravik::commands {

// One command of the program, as a command module's function returns it; `configure`
// declares the command's arguments and sets the callback that calls the plain command function,
// which other commands may also call directly.
struct CommandDefinition {
  std::string name;         // the function name with "_" turned into "-"
  std::string description;  // the help text
  std::function<void(CLI::App&)> configure;
};

}  // namespace ravik::commands
