#pragma once
// Command that lists the available language models by provider.

#include <vector>

#include "ravik/commands/command_definition.h"
#include "ravik/llm/client/model.h"

namespace ravik::commands {

void model_catalog();
void model_catalog(const std::vector<llm::client::Model>& models);

CommandDefinition model_catalog_command();

}  // namespace ravik::commands
