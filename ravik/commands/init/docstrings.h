#pragma once
// What the entry files of a Python repository say about themselves: the first paragraph of each
// module docstring and short descriptions of its entry-point functions.

#include <string>

#include "ravik/base/json_text.h"

namespace ravik::commands {

// Reads at most five key files ("__init__.py", "__main__.py", "main.py", "app.py", "cli.py",
// "server.py", at the top level and one folder down, grouped by name) and returns
// {"module_purposes": {relative path: purpose}, "main_functions": [{"file", "function",
// "purpose"}, ...]}, at most two functions per file. Prints two count lines. Never raises: a file
// that fails is logged and passed over, and a repository that cannot be listed gives two empty
// collections after a yellow line.
Json parse_docstrings_for_semantics(const std::string& repo_path);

}  // namespace ravik::commands
