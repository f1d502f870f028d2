#include "ravik/commands/model_catalog.h"

#include <CLI/CLI.hpp>

#include "ravik/base/text.h"
#include "ravik/console/console.h"
#include "ravik/llm/credential_vault.h"
#include "ravik/llm/model_access.h"
#include "ravik/llm/provider_groups.h"

namespace ravik::commands {

void model_catalog() {
  // The vault is made (and reads the key file, logging a bad one) as for the other key commands.
  llm::credential_vault();
  const llm::client::ModelLibrary::ModelListing listing = llm::model_library().list_models();
  model_catalog(listing.models);
  if (listing.unlisted_default) console::echo(console::printable("⚠️  " + *listing.unlisted_default), {}, stderr);
  if (listing.ollama_unreachable) {
    console::echo(console::printable("Ollama models not listed: " + *listing.ollama_unreachable),
                  {}, stderr);
  }
}

void model_catalog(const std::vector<llm::client::Model>& models) {
  const llm::ProviderGroups groups = llm::group_by_provider(models);
  // Written at once: a server may list hundreds of thousands of models.
  std::string listing = "Available LLM Models:\n--------------------";
  for (const auto& [provider, provider_models] : groups) {
    // Providers are derived from model names, which a server may list.
    listing += "\n\n" + console::printable(text::upper(provider)) + ":";
    for (const llm::client::Model* model : provider_models) {
      std::string line = "  - " + model->model_id();
      if (model->description() && !model->description()->empty()) {
        line += " (" + *model->description() + ")";
      }
      listing += "\n" + console::printable(line);
    }
  }
  listing += "\n\nTotal: " + std::to_string(models.size()) + " models available";
  console::echo(listing);
}

CommandDefinition model_catalog_command() {
  return {"model-catalog", "List all available LLM models.",
          [](CLI::App& command) { command.callback([] { model_catalog(); }); }};
}

}  // namespace ravik::commands
