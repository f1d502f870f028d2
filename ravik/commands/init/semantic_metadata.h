#pragma once
// What a repository says about itself in prose: its purpose and claimed features from the
// README, and the purposes of its key modules and main functions from their docstrings.

#include <string>

#include "ravik/base/json_text.h"

namespace ravik::commands {

// {"project_purpose", "claimed_features", "module_purposes", "main_functions", "inputs",
// "outputs"}, in that order. The purpose comes from the README, else from the first module
// docstring, else from the folder's name, so it is never empty. Raises nothing of its own.
Json collect_semantic_metadata(const std::string& target_repo_path);

// {"project_purpose", "inputs", "outputs", "claimed_features"} from one README file: up to three
// prose lines among the first twenty, and up to ten bullets of its feature sections (or, without
// any, of the whole file). A README that cannot be read or examined gives the empty summary
// after a logged error and a yellow line.
Json extract_semantic_info_from_readme(const std::string& readme_path);

}  // namespace ravik::commands
