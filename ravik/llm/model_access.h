#pragma once
// The model client library of this run, shared by the gateway and the key commands.

#include "ravik/llm/client/model_library.h"

namespace ravik::llm {

// Made on first use from the settings (OPENAI_BASE_URL, OLLAMA_HOST, MODEL_REPLY_TIMEOUT,
// OPENAI_API_KEY, models.yaml in the WORKSPACE_ROOT folder), with a hosted model counted usable
// when the process-wide vault holds a key for it. A bad MODEL_REPLY_TIMEOUT raises
// InvalidValueError.
const client::ModelLibrary& model_library();

}  // namespace ravik::llm
