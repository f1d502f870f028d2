#include "ravik/commands/model_catalog.h"

#include <gtest/gtest.h>

#include "ravik/llm/client/model_library.h"
#include "tests/llm/fake_model_server.h"
#include "tests/llm/scratch_log.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

using llm::client::Model;
using llm::client::ModelEntry;

Model model(const std::string& id, std::optional<std::string> description = std::nullopt) {
  ModelEntry entry;
  entry.model_id = id;
  entry.description = std::move(description);
  entry.base_url = "http://127.0.0.1:1";
  return Model(std::move(entry), std::nullopt, std::make_shared<llm::client::ModelServers>());
}

std::string catalog_of(const std::vector<Model>& models) {
  ravik::testing::OutputCapture output;
  model_catalog(models);
  return output.text();
}

TEST(ModelCatalog, ListsModelsByProviderInLibraryOrder) {
  const std::vector<Model> models = {
      model("gpt-4o"),      model("llama3:8b", "Ollama, 8.0B"), model("gpt-4o-mini", ""),
      model("claude-3", "Anthropic's"), model("phi3:mini", "Ollama"), model("Gpt-Custom"),
      model("gpt-3.5-turbo"),
  };
  EXPECT_EQ(catalog_of(models),
            "Available LLM Models:\n"
            "--------------------\n"
            "\n"
            "OPENAI:\n"
            "  - gpt-4o\n"
            "  - gpt-4o-mini\n"
            "  - gpt-3.5-turbo\n"
            "\n"
            "LLAMA:\n"
            "  - llama3:8b (Ollama, 8.0B)\n"
            "\n"
            "ANTHROPIC:\n"
            "  - claude-3 (Anthropic's)\n"
            "\n"
            "PHI3:MINI:\n"
            "  - phi3:mini (Ollama)\n"
            "\n"
            "GPT:\n"
            "  - Gpt-Custom\n"
            "\n"
            "Total: 7 models available\n");
}

TEST(ModelCatalog, CountWordingIsTheSameForNoneAndOne) {
  EXPECT_EQ(catalog_of({}), "Available LLM Models:\n--------------------\n\nTotal: 0 models available\n");
  EXPECT_EQ(catalog_of({model("gemini-pro")}),
            "Available LLM Models:\n--------------------\n\nGOOGLE:\n  - gemini-pro\n\nTotal: 1 models available\n");
}

TEST(ModelCatalog, ShowsTheModelsOfAReachableOllamaServer) {
  ravik::testing::ScratchLog log_folder;
  ravik::testing::FakeModelServer ollama;
  ollama.reply("/api/tags", 200, R"({"models": [{"name": "phi3:mini", "details": {"parameter_size": "3.8B"}}]})");
  llm::client::ClientSettings settings;
  settings.ollama_host = ollama.base_url();
  const llm::client::ModelLibrary library(settings, nullptr);

  const std::string output = catalog_of(library.available_models());
  EXPECT_NE(output.find("\nPHI3:MINI:\n  - phi3:mini (Ollama, 3.8B)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nOPENAI:\n  - gpt-4o\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace ravik::commands
