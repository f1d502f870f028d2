#pragma once
// A rough estimate, before a run, of what analysing a target would take.

#include <string>

#include "ravik/base/json_text.h"

namespace ravik::commands {

// {"total_files", "python_files", "estimated_time", "steps"} for a local folder or a repository
// URL (which is not fetched: 30 is added for its clone). Reads the file system only; folders that
// cannot be read are passed over. Raises CommandError when a local target is missing or is no
// folder, the message ending in the target as given.
Json estimate_workload(const std::string& target);

}  // namespace ravik::commands
