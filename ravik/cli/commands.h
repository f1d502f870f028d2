#pragma once

namespace CLI {
class App;
}

namespace ravik::cli {

// Adds every command of the program; each command module adds its one line here. An explicit
// list rather than self-registration: the linker drops unreferenced objects of a static library.
void register_all(CLI::App& program);

}  // namespace ravik::cli
