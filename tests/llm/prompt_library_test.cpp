/*
 * Checks the prompt and config documents of the shipped tasks against the parameter sets their
 * callers send. Each contract's documents are loaded through ChatBridge, then the template is
 * filled once with the full set and once more for each key with that key left out. The full set
 * must be enough, and each shortened set must fail, so a template can neither need an extra
 * parameter nor ignore one it is sent. A task without an entry in contracts() is not checked, so a
 * new task needs one.
 */
#include <gtest/gtest.h>

#include "ravik/base/paths.h"
#include "ravik/base/errors.h"
#include "ravik/llm/chat_bridge.h"
#include "ravik/llm/prompt_template.h"
#include "tests/llm/scratch_log.h"
#include "tests/support/scratch_dir.h"

namespace ravik::llm {
namespace {

struct TaskContract {
  std::string task;
  Json parameters;  // exactly what the task's caller sends
};

// The keys are the contract; the values are samples that only have to be fillable. The list is
// built on the first call and lives until the program ends, so the returned reference stays valid.
const std::vector<TaskContract>& contracts() {
  static const std::vector<TaskContract> all = {
      {"llm_detection", Json{{"code_snippet", "import requests\nrequests.post(url, json={'model': 'x'})\n"}}},
      {"extract_atom_metadata",
       Json{{"file_path", "app/main.py"}, {"line_number", 12}, {"provider", "ollama"}, {"model", "unknown"},
            {"code_snippet", "r = requests.post(u, json={'prompt': p})"}, {"template", "Summarise {text}"},
            {"parameters", "text: No description"}}},
      {"analyze_template_semantics",
       Json{{"template", "Care for {plant}"}, {"file_content", "def f(plant):\n    return {'a': plant}\n"},
            {"file_path", "app/main.py"}, {"line_number", 3}, {"provider", "ollama"}, {"model", "llama3"},
            {"parameters_info", "Existing parameters:\n  - plant: No description"}}},
      {"generate_semantic_dataset",
       Json{{"task_type", "generation"}, {"input_format", "text"}, {"output_format", "markdown"},
            {"domain", "gardening"}, {"style", "friendly"}, {"examples_count", 10},
            {"template_text", "Care for {plant}"},
            {"semantic_info", Json{{"template_semantics", Json::object()},
                                   {"parameter_semantics", Json::object()},
                                   {"parameter_examples", Json::object()}}}}},
  };
  return all;
}

TEST(PromptLibrary, EveryShippedTaskUsesExactlyItsContractsParameters) {
  const std::string library_folder = paths::join(RAVIK_FIXTURES_DIR, "..", "..", "ravik", "llm", "prompt_library");
  // Declared ahead of the vault, the models and the bridge, so it is destroyed after them and its
  // log settings cover their whole lives.
  ravik::testing::ScratchLog log_folder;
  testing_support::ScratchDir scratch;
  const CredentialVault vault(scratch / "ravik.keys");
  const client::ModelLibrary models(client::ClientSettings{}, nullptr);
  const ChatBridge bridge(library_folder, vault, models);

  for (const TaskContract& contract : contracts()) {
    SCOPED_TRACE(contract.task);
    const TaskDocuments documents = bridge.load_task(contract.task);
    // The at() calls below need objects. A failed ASSERT leaves the whole test, so the contracts
    // after this one are then not checked.
    ASSERT_TRUE(documents.prompt_data.is_object());
    ASSERT_TRUE(documents.config_data.is_object());

    const std::string template_text = documents.prompt_data.at("prompt").get<std::string>();
    EXPECT_FALSE(documents.prompt_data.value("system", "").empty());
    const std::string filled = fill_template(template_text, contract.parameters);
    // No sample value contains "{{", so a match would come from the template itself, for example
    // from a literal "{{{{", which filling halves to "{{".
    EXPECT_EQ(filled.find("{{"), std::string::npos);

    Json documented = Json::array();
    for (const auto& entry : documents.prompt_data.at("parameters").items()) documented.push_back(entry.key());
    Json sent = Json::array();
    for (const auto& entry : contract.parameters.items()) {
      sent.push_back(entry.key());
      // Starts again from the full set each time, so exactly one key is missing and the exception
      // can be put down to it.
      Json without = contract.parameters;
      without.erase(entry.key());
      EXPECT_THROW(fill_template(template_text, without), MissingKeyError) << entry.key() << " is not used";
    }
    // Arrays compare element by element, so the documented keys must match the sent ones in
    // number, name and iteration order.
    EXPECT_EQ(documented, sent);

    const Json& model = documents.config_data.at("model");
    EXPECT_TRUE(model.at("name").is_string());
    EXPECT_TRUE(model.at("temperature").is_number());
    // Stricter than the temperature check: 1000 passes, 1000.0 does not.
    EXPECT_TRUE(model.at("max_tokens").is_number_integer());
  }
}

}  // namespace
}  // namespace ravik::llm
