// The runner trains for real on a tiny checkpoint in the workspace, or refuses: it never
// returns the name of a model that does not exist.

#include "ravik/finetuning/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/finetuning/model_locator.h"
#include "ravik/finetuning/stack_loader.h"
#include "ravik/log.h"
#include "tests/finetuning/tiny_checkpoint.h"
#include "tests/support/scratch_dir.h"

namespace ravik::finetuning {
namespace {

using ::testing::HasSubstr;
using testing_support::ScratchDir;

TEST(FinetuningRunnerTest, EachProviderAndSourceOfDataEndsInATrainedModelOrAClearError) {
  ScratchDir scratch;
  const auto workspace = scratch / "ws";
  testing_support::write_tiny_checkpoint(workspace + "/models/owner/tiny");
  const Json settings = {{"WORKSPACE_ROOT", workspace}};

  Atom recorded(1, "openai", "app.py", 3, "openai", "phi3:mini");
  recorded.add_data(Json{{"text", "sky"}}, "blue");
  recorded.add_data("grass", Json{{"text", "green"}});
  const Atom without_data(2, "openai", "app.py", 9, "openai", "owner/tiny");

  struct Case {
    std::string name;
    std::string provider;
    const Atom* atom;
    std::vector<Json> synthetic;
    std::string error;  // empty: a model is trained
  };
  const std::vector<Case> cases = {
      {"local with recorded data", "local", &recorded, {}, ""},
      {"local with synthetic data", "local", &without_data, {Json{{"colour", "red"}, {"output", "warm"}}}, ""},
      {"local without any data", "local", &without_data, {}, "No training examples for atom 2"},
      {"remote placeholder", "runpod", &recorded, {}, "The fine-tuning provider \"runpod\" is a placeholder"},
      {"unknown provider", "nowhere", &recorded, {}, "Unknown provider: nowhere"},
  };
  for (const auto& c : cases) {
    int synthetic_calls = 0;
    FinetuningRunner runner(c.provider, "lora", "owner/tiny",
                            {[&](const std::string& name) { return settings.at(name); }, &stack::load_finetune_stack,
                             [&](const Atom&) {
                               ++synthetic_calls;
                               return c.synthetic;
                             }});
    log::CaptureSink capture;
    const auto requested = c.atom->model.get<std::string>();
    if (!c.error.empty()) {
      try {
        runner.run_finetuning(requested, *c.atom);
        ADD_FAILURE() << c.name << ": a model name was returned";
      } catch (const Error& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.error)) << c.name;
      }
      continue;
    }
    const auto name = runner.run_finetuning(requested, *c.atom);
    EXPECT_THAT(name, ::testing::StartsWith("finetuned/tiny-lora-")) << c.name;
    const auto folder = find_local_model(name, workspace).folder;
    ASSERT_TRUE(folder) << c.name;
    EXPECT_TRUE(paths::is_regular_file(*folder + "/adapter_model.safetensors")) << c.name;
    EXPECT_EQ(synthetic_calls, c.atom->data.empty() ? 1 : 0) << c.name;

    // A serving name such as "phi3:mini" is no checkpoint: the runner's own base model is tuned.
    bool fell_back = false;
    for (const auto& record : capture.records()) {
      fell_back = fell_back || record.message.find("Base model 'phi3:mini' is not a local checkpoint") != std::string::npos;
    }
    EXPECT_EQ(fell_back, requested == "phi3:mini") << c.name;
  }
}

}  // namespace
}  // namespace ravik::finetuning
