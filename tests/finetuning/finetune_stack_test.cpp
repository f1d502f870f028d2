// The libtorch-backed stack, reached the way the program reaches it: through the loaded module.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/paths.h"
#include "ravik/finetuning/stack_interface.h"
#include "ravik/finetuning/stack_loader.h"
#include "ravik/finetuning/trainers/home_tuner.h"
#include "tests/support/scratch_dir.h"

namespace ravik::finetuning::stack {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ScratchDir;

using Weights = std::map<std::string, std::vector<float>>;

bool is_adapter_weight(const std::string& name) { return name.ends_with("lora_A") || name.ends_with("lora_B"); }

Weights weights_of(const CausalLanguageModel& model, const std::function<bool(const ParameterInfo&)>& wanted) {
  Weights weights;
  for (auto& parameter : model.named_parameters()) {
    if (wanted(parameter)) weights[parameter.name] = std::move(parameter.values);
  }
  return weights;
}
Weights base_weights(const CausalLanguageModel& model) {
  return weights_of(model, [](const ParameterInfo& p) { return !is_adapter_weight(p.name); });
}
Weights adapter_weights(const CausalLanguageModel& model) {
  return weights_of(model, [](const ParameterInfo& p) { return is_adapter_weight(p.name); });
}
std::vector<std::string> trainable_names(const CausalLanguageModel& model) {
  std::vector<std::string> names;
  for (const auto& parameter : model.named_parameters()) {
    if (parameter.trainable) names.push_back(parameter.name);
  }
  return names;
}

LoraSettings adapter_on(std::vector<std::string> targets, int rank = 4) {
  LoraSettings settings;
  settings.rank = rank;
  settings.alpha = 2.0 * rank;
  settings.target_modules = std::move(targets);
  return settings;
}

std::shared_ptr<const TrainingDataset> toy_dataset(Tokenizer& tokenizer) {
  const auto encoding = tokenizer.encode({"Input: sky\nOutput: blue", "Input: grass\nOutput: green",
                                          "Input: snow\nOutput: white", "Input: coal\nOutput: black"},
                                         {std::nullopt, false, true});
  auto records = std::make_shared<TrainingDataset>();
  for (std::size_t row = 0; row < encoding.at("input_ids").rows; ++row) {
    records->push_back({{"input_ids", encoding.at("input_ids").row(row)},
                        {"attention_mask", encoding.at("attention_mask").row(row)},
                        {"labels", encoding.at("input_ids").row(row)}});
  }
  return records;
}

class FinetuneStackTest : public ::testing::Test {
 protected:
  FinetuneStack& stack = load_finetune_stack();
  ScratchDir scratch;

  std::shared_ptr<Tokenizer> padded_tokenizer() {
    auto tokenizer = stack.load_tokenizer("owner/tiny-model");
    tokenizer->set_pad_token(tokenizer->eos_token());
    return tokenizer;
  }
  TrainingSettings quick_settings() const {
    TrainingSettings settings;
    settings.output_dir = scratch / "out";
    settings.num_train_epochs = 1;
    settings.per_device_train_batch_size = 2;
    settings.learning_rate = 1e-2;
    settings.logging_steps = 1;
    settings.save_strategy = "no";
    return settings;
  }
};

TEST_F(FinetuneStackTest, TheModuleLoadsOnce) { EXPECT_EQ(&load_finetune_stack(), &stack); }

TEST_F(FinetuneStackTest, AModuleThatCannotBeLoadedIsReportedWithEveryPlaceTried) {
  const auto missing = scratch / "missing.so";
  const auto not_a_library = scratch.write("garbage.so", "not a library");
  Dl_info c_library{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::strlen), &c_library), 0);
  const std::string without_entry_point = c_library.dli_fname;
  try {
    open_stack_module({missing, not_a_library, without_entry_point});
    ADD_FAILURE() << "a stack was found";
  } catch (const StackUnavailableError& error) {
    const std::string message = error.what();
    EXPECT_THAT(message, ::testing::StartsWith("The local fine-tuning module libravik_finetune.so could not be loaded ("));
    EXPECT_THAT(message, HasSubstr(missing + ": not found"));
    EXPECT_THAT(message, HasSubstr(not_a_library));
    EXPECT_THAT(message, HasSubstr(without_entry_point + ": no entry point ravik_finetune_stack_v1"));
  }
}

TEST_F(FinetuneStackTest, TheTokenizerEncodesBytesTruncatesAndPadsOnTheRight) {
  auto tokenizer = stack.load_tokenizer("owner/tiny-model");
  EXPECT_EQ(tokenizer->eos_token(), "</s>");
  EXPECT_FALSE(tokenizer->pad_token());
  EXPECT_THROW(tokenizer->encode({"ab", "c"}, {std::nullopt, false, true}), std::invalid_argument);
  EXPECT_THROW(tokenizer->encode({"ab", "c"}, {}), std::invalid_argument);  // ragged without padding
  EXPECT_THROW(tokenizer->set_pad_token("<pad>"), std::invalid_argument);

  tokenizer->set_pad_token("</s>");
  const auto encoding = tokenizer->encode({"h\xC3\xA9", "abcdef"}, {4, true, true});
  EXPECT_THAT(encoding.at("input_ids").row(0), ElementsAre(104, 0xC3, 0xA9, 256));
  EXPECT_THAT(encoding.at("input_ids").row(1), ElementsAre('a', 'b', 'c', 'd'));
  EXPECT_THAT(encoding.at("attention_mask").values, ElementsAre(1, 1, 1, 0, 1, 1, 1, 1));
}

TEST_F(FinetuneStackTest, AGeneratedModelIsFixedByItsIdentifier) {
  const auto first = stack.load_causal_lm("owner/tiny-model", {});
  const auto again = stack.load_causal_lm("owner/tiny-model", {});
  const auto other = stack.load_causal_lm("owner/other-model", {});
  EXPECT_EQ(base_weights(*first), base_weights(*again));
  EXPECT_NE(base_weights(*first).at("layers.0.self_attn.q_proj.weight"),
            base_weights(*other).at("layers.0.self_attn.q_proj.weight"));
  std::size_t size = 0;
  for (const auto& [name, values] : base_weights(*first)) size += values.size();
  EXPECT_EQ(size, 165'760u);
  EXPECT_EQ(trainable_names(*first).size(), first->named_parameters().size());

  EXPECT_THROW(stack.load_causal_lm("", {}), std::invalid_argument);
  EXPECT_THROW(stack.load_causal_lm(scratch / "no-such-model", {}), std::runtime_error);
  EXPECT_THROW(stack.load_tokenizer(scratch / "no-such-model"), std::runtime_error);
}

TEST_F(FinetuneStackTest, TheAdapterGoesOnTheTargetsAndFreezesEverythingElse) {
  const auto base = stack.load_causal_lm("owner/tiny-model", {});
  const auto adapted = stack.apply_lora(base, adapter_on({"q_proj", "v_proj"}));
  EXPECT_THAT(trainable_names(*adapted),
              ElementsAre("layers.0.self_attn.q_proj.lora_A", "layers.0.self_attn.q_proj.lora_B",
                          "layers.0.self_attn.v_proj.lora_A", "layers.0.self_attn.v_proj.lora_B",
                          "layers.1.self_attn.q_proj.lora_A", "layers.1.self_attn.q_proj.lora_B",
                          "layers.1.self_attn.v_proj.lora_A", "layers.1.self_attn.v_proj.lora_B"));
  for (const auto& [name, values] : adapter_weights(*adapted)) {
    if (name.ends_with("lora_B")) {
      EXPECT_EQ(values, std::vector<float>(values.size(), 0.0f)) << name;
    }
  }
  EXPECT_THROW(stack.apply_lora(adapted, adapter_on({"q_proj"})), std::invalid_argument);

  try {
    stack.apply_lora(stack.load_causal_lm("owner/tiny-model", {}), adapter_on({"w_proj", "x_proj"}));
    ADD_FAILURE() << "adapter without a target applied";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Target modules [w_proj, x_proj] not found in the base model");
  }
}

TEST_F(FinetuneStackTest, LossFallsOnAToyDatasetAndAnAdapterLeavesTheBaseAlone) {
  // With its head frozen, an adapter on a randomly initialised model can only go so far, so it
  // is held to a smaller fall than training every weight.
  struct Case {
    const char* name;
    std::optional<LoraSettings> adapter;
    double largest_final_share;  // of the first logged loss
  };
  const std::vector<Case> cases = {
      {"whole model", std::nullopt, 0.05},
      {"adapter", adapter_on({"q_proj", "k_proj", "v_proj", "o_proj", "up_proj", "down_proj"}, 8), 0.85},
  };
  auto tokenizer = padded_tokenizer();
  for (const auto& c : cases) {
    auto model = stack.load_causal_lm("owner/tiny-model", {});
    if (c.adapter) model = stack.apply_lora(model, *c.adapter);
    const auto base_before = base_weights(*model);
    auto settings = quick_settings();
    settings.num_train_epochs = 30;
    auto loop = stack.make_training_loop(model, settings, toy_dataset(*tokenizer), tokenizer);
    const auto output = loop->train();

    const auto history = loop->log_history();
    ASSERT_EQ(history.size(), 60u) << c.name;  // two batches per epoch, one step each
    EXPECT_EQ(output.global_step, 60) << c.name;
    EXPECT_LT(history.back().loss, c.largest_final_share * history.front().loss) << c.name;
    EXPECT_EQ(base_weights(*model) == base_before, c.adapter.has_value()) << c.name;
  }
}

TEST_F(FinetuneStackTest, TheLoopRefusesSettingsAndDataItCannotHonour) {
  auto tokenizer = padded_tokenizer();
  const auto model = stack.load_causal_lm("owner/tiny-model", {});
  const std::vector<std::function<void(TrainingSettings&)>> unusable = {
      [](TrainingSettings& s) { s.evaluation_strategy = "steps"; },
      [](TrainingSettings& s) { s.save_strategy = "epoch"; },
      [](TrainingSettings& s) { s.load_best_model_at_end = true; },
      [](TrainingSettings& s) { s.per_device_train_batch_size = 0; },
      [](TrainingSettings& s) { s.output_dir.clear(); },
  };
  for (const auto& change : unusable) {
    auto settings = quick_settings();
    change(settings);
    EXPECT_THROW(stack.make_training_loop(model, settings, toy_dataset(*tokenizer), tokenizer), std::invalid_argument);
  }

  EXPECT_THROW(stack.make_training_loop(model, quick_settings(), std::make_shared<TrainingDataset>(), tokenizer)->train(),
               std::invalid_argument);

  // A field the model does not take is dropped only when the settings say so.
  auto records = std::make_shared<TrainingDataset>(*toy_dataset(*tokenizer));
  for (auto& record : *records) record["token_type_ids"] = std::vector<std::int64_t>(record["input_ids"].size(), 0);
  auto keep_fields = quick_settings();
  keep_fields.remove_unused_columns = false;
  try {
    stack.make_training_loop(model, keep_fields, records, tokenizer)->train();
    ADD_FAILURE() << "an unknown field was passed to the model";
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), HasSubstr("token_type_ids"));
  }
  EXPECT_EQ(stack.make_training_loop(model, quick_settings(), records, tokenizer)->train().global_step, 2);
}

TEST_F(FinetuneStackTest, CheckpointsFollowTheSaveInterval) {
  auto tokenizer = padded_tokenizer();
  const auto adapted = stack.apply_lora(stack.load_causal_lm("owner/tiny-model", {}), adapter_on({"q_proj"}));
  auto settings = quick_settings();
  settings.num_train_epochs = 5;
  settings.per_device_train_batch_size = 4;
  settings.save_strategy = "steps";
  settings.save_steps = 2;
  stack.make_training_loop(adapted, settings, toy_dataset(*tokenizer), tokenizer)->train();
  EXPECT_TRUE(paths::is_regular_file(scratch / "out/checkpoint-2/adapter_model.pt"));
  EXPECT_TRUE(paths::is_regular_file(scratch / "out/checkpoint-4/tokenizer.txt"));
  EXPECT_FALSE(paths::exists(scratch / "out/checkpoint-5"));
  EXPECT_FALSE(paths::exists(scratch / "out/adapter_model.pt"));  // only save_model writes the final result
}

// A local job end to end on the generated tiny model, driven by HomeTuner itself.
class HomeTunerOnTheStack : public FinetuneStackTest {
 protected:
  trainers::HomeTuner make_tuner(const std::string& method) {
    settings = {{"BASE_MODEL", "owner/tiny-model"}, {"TRAINING_METHOD", method}, {"WORKSPACE_ROOT", scratch / "ws"}};
    return trainers::HomeTuner([this](const std::string& name) { return settings.at(name); }, &load_finetune_stack);
  }
  std::string output_dir() const { return scratch / "ws/models/finetuned"; }

  Json settings;
  const std::shared_ptr<const Json> examples = std::make_shared<const Json>(Json::array({
      {{"input", {{"text", "What colour is the sky?"}}}, {"output", {{"text", "Blue."}}}},
      {{"input", {{"text", "What colour is grass?"}}}, {"output", {{"text", "Green."}}}},
  }));
};

TEST_F(HomeTunerOnTheStack, ALoraJobSavesTheAdapterAndLeavesTheBaseUntouched) {
  auto tuner = make_tuner("lora");
  tuner.launch_instance();
  const auto base_before = base_weights(*tuner.model());
  auto with_long_prompt = std::make_shared<Json>(*examples);
  with_long_prompt->push_back({{"input", {{"text", std::string(600, 'x')}}}, {"output", {{"text", "Too long."}}}});
  tuner.upload_data(with_long_prompt);
  tuner.run_training();

  // The long prompt was cut to 512 tokens and the short one padded to it.
  for (const auto& record : *tuner.dataset()) {
    EXPECT_EQ(record.at("input_ids").size(), 512u);
    EXPECT_EQ(record.at("labels"), record.at("input_ids"));
  }
  EXPECT_EQ(base_weights(*tuner.model()), base_before);
  bool adapter_moved = false;
  for (const auto& [name, values] : adapter_weights(*tuner.model())) {
    if (!name.ends_with("lora_B")) continue;
    for (const float value : values) adapter_moved = adapter_moved || value != 0.0f;
  }
  EXPECT_TRUE(adapter_moved);
  EXPECT_EQ(trainable_names(*tuner.model()).size(), 2u * 4u * 2u);  // A and B on four projections in two layers

  EXPECT_TRUE(paths::is_regular_file(output_dir() + "/adapter_model.pt"));
  EXPECT_TRUE(paths::is_regular_file(output_dir() + "/tokenizer.txt"));
  EXPECT_FALSE(paths::exists(output_dir() + "/model.pt"));
  tuner.shutdown();
  EXPECT_EQ(tuner.model(), nullptr);
}

TEST_F(HomeTunerOnTheStack, AFullJobTrainsEveryWeightAndSavesALoadableModel) {
  auto tuner = make_tuner("full");
  tuner.launch_instance();
  const auto base_before = base_weights(*tuner.model());
  tuner.upload_data(examples);
  tuner.run_training();

  const auto trained = base_weights(*tuner.model());
  EXPECT_NE(trained, base_before);
  ASSERT_TRUE(paths::is_regular_file(output_dir() + "/model.pt"));
  EXPECT_EQ(base_weights(*stack.load_causal_lm(output_dir(), {})), trained);
  EXPECT_EQ(stack.load_tokenizer(output_dir())->pad_token(), "</s>");
  tuner.shutdown();
}

}  // namespace
}  // namespace ravik::finetuning::stack
