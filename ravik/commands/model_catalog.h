#pragma once
// Command that lists the available language models by provider.

#include <vector>

#include "ravik/commands/command_definition.h"
#include "ravik/llm/client/model.h"

namespace ravik::commands {

// Loads the key vault (a bad key file is logged), prints the models of the model library by
// provider, names escaped for the terminal, and adds one line on stderr each when the
// default_model of models.yaml is none of them and when the Ollama server could not be reached.
void model_catalog();
// The listing alone, for the given models.
void model_catalog(const std::vector<llm::client::Model>& models);

CommandDefinition model_catalog_command();

}  // namespace ravik::commands
