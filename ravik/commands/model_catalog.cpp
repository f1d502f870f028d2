#include "ravik/commands/model_catalog.h"

#include <CLI/CLI.hpp>

#include "ravik/base/text.h"
#include "ravik/console/console.h"
#include "ravik/llm/model_access.h"
#include "ravik/llm/provider_groups.h"

namespace ravik::commands {

void model_catalog() { model_catalog(llm::model_library().available_models()); }

void model_catalog(const std::vector<llm::client::Model>& models) {
  const llm::ProviderGroups groups = llm::group_by_provider(models);
  console::echo("Available LLM Models:");
  console::echo("--------------------");
  for (const auto& [provider, provider_models] : groups) {
    console::echo("\n" + text::upper(provider) + ":");
    for (const llm::client::Model* model : provider_models) {
      std::string line = "  - " + model->model_id();
      if (model->description() && !model->description()->empty()) line += " (" + *model->description() + ")";
      console::echo(console::printable(line));
    }
  }
  console::echo("\nTotal: " + std::to_string(models.size()) + " models available");
}

CommandDefinition model_catalog_command() {
  return {"model-catalog", "List all available LLM models.",
          [](CLI::App& command) { command.callback([] { model_catalog(); }); }};
}

}  // namespace ravik::commands
