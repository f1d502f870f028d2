#pragma once
// The model client library of this run, shared by the gateway and the key commands.

#include "ravik/llm/client/model_library.h"

namespace ravik::llm {

// Made on first use: base URLs from the environment, models.yaml from the WORKSPACE_ROOT
// folder, and a hosted model counted usable when the process-wide vault holds a key for it.
const client::ModelLibrary& model_library();

}  // namespace ravik::llm
