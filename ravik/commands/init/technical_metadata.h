#pragma once
// What the root folder of a repository tells about its make-up: languages, dependencies,
// frameworks and entry-point files, found by well-known file names.

#include <array>
#include <string>

#include "ravik/base/json_text.h"

namespace ravik::commands {

inline constexpr std::array<const char*, 4> common_entry_points = {"main.py", "app.py", "cli.py", "server.py"};

// {"languages", "dependencies", "frameworks", "entry_points"}, always all four. Looks only at the
// root folder and reads one file at most, "requirements.txt", whose requirement lines become the
// Python dependencies; a requirements file that cannot be read is logged and left out. A path
// that is no folder gives four empty values. Raises nothing of its own.
Json collect_technical_metadata(const std::string& repo_path);

// Stand-ins for analyses not made yet: each reports itself and returns an empty map.
Json parse_pyproject_toml(const std::string& pyproject_path);
Json parse_dependency_files(const std::string& repo_path);

}  // namespace ravik::commands
