/*
 * Checks HomeTuner through its public calls, with FakeStack in place of the model libraries and a
 * scratch folder as the workspace. The fixture supplies settings, stack and a log capture; a test
 * builds a tuner and takes it through launch_instance, upload_data, run_training and shutdown as
 * far as it needs. It then compares the log lines, the calls recorded by the stack and the tuner's
 * own accessors. Tests often clear the capture just before the step they check, so that the
 * expected list holds only the lines from there on.
 */
#include "ravik/finetuning/trainers/home_tuner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/log.h"
#include "tests/finetuning/trainers/fake_stack.h"
#include "tests/support/scratch_dir.h"

namespace ravik::finetuning::trainers {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using finetuning::testing::FakeModel;
using finetuning::testing::FakeStack;
using testing_support::ScratchDir;

std::shared_ptr<Json> examples_of(const char* json) { return std::make_shared<Json>(Json::parse(json)); }

class HomeTunerTest : public ::testing::Test {
 protected:
  HomeTuner make_tuner() {
    // Both callbacks refer to the fixture, so a change to settings or to the fake stack after the
    // tuner is built is seen at its next call. A missing key raises MissingKeyError, on which the
    // tuner uses its default.
    return HomeTuner(
        [this](const std::string& name) {
          const auto found = settings.find(name);
          if (found == settings.end()) throw MissingKeyError(name);
          return *found;
        },
        [this]() -> stack::FinetuneStack& { return stack; });
  }

  // The trainer's own log lines, "I:" or "E:" and the message.
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    for (const auto& record : capture.records()) {
      // Lines from other loggers would break the exact comparisons. Every level other than Error
      // is shown as "I:", so a warning would look like an info line.
      if (record.logger != "ravik.finetuning.trainers.home_tuner") continue;
      found.push_back((record.level == log::Level::Error ? "E:" : "I:") + record.message);
    }
    return found;
  }

  std::string output_dir() const { return workspace / "ws/models/finetuned"; }

  std::string model_folder(const std::string& name) const {
    // The folder stays empty, as the fake stack never reads it, but it has to exist: the tuner
    // refuses a model it cannot find on this machine.
    paths::make_dirs(workspace / name);
    return workspace / name;
  }

  // The order of the members matters: tiny_model creates a folder inside workspace, and settings
  // uses both, so each must be declared after what it needs.
  ScratchDir workspace;
  const std::string tiny_model = model_folder("tiny-model");
  Json settings = {{"BASE_MODEL", tiny_model}, {"TRAINING_METHOD", "lora"}, {"WORKSPACE_ROOT", workspace / "ws"}};
  FakeStack stack;
  log::CaptureSink capture;
};

TEST_F(HomeTunerTest, ConstructionLogsAndLoadsNothing) {
  auto tuner = make_tuner();
  EXPECT_THAT(lines(), ElementsAre("I:HomeTuner initialized"));
  EXPECT_TRUE(stack.state.tokenizer_ids.empty());
  EXPECT_EQ(tuner.model(), nullptr);
  EXPECT_EQ(tuner.tokenizer(), nullptr);
  EXPECT_FALSE(tuner.base_model_name());
  EXPECT_FALSE(tuner.output_dir());
}

TEST_F(HomeTunerTest, OnlyTheExactLoraMethodsApplyTheAdapter) {
  // The match is exact: other capitals or a trailing space mean no adapter, without an error, just
  // as "full" does.
  const std::vector<std::pair<std::string, bool>> methods = {
      {"lora", true}, {"qlora", true}, {"LoRA", false}, {"QLoRA", false}, {"lora ", false}, {"full", false}};
  for (const auto& [method, adapted] : methods) {
    settings["TRAINING_METHOD"] = method;
    // Assigning a fresh state empties the record in place, so each round counts only its own calls
    // and references held by the fakes stay valid.
    stack.state = {};
    auto tuner = make_tuner();
    capture.clear();
    tuner.launch_instance();

    std::vector<std::string> expected = {"I:Setting up local training environment", "I:Loading base model: " + tiny_model,
                                         "I:Base model folder: " + tiny_model};
    if (adapted) expected.push_back("I:Applied LoRA configuration to model");
    expected.push_back("I:Model and tokenizer loaded successfully");
    EXPECT_THAT(lines(), ElementsAreArray(expected)) << method;
    EXPECT_THAT(stack.state.model_ids, ElementsAre(tiny_model));
    EXPECT_THAT(stack.state.tokenizer_ids, ElementsAre(tiny_model));
    EXPECT_EQ(tuner.base_model_name(), tiny_model);
    // The stack is told the job's shape, so that it can refuse one that does not fit in memory.
    const auto& planned = stack.state.load_options.back().training;
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(planned->adapter_only, adapted) << method;
    EXPECT_EQ(planned->batch_size, 1);
    EXPECT_EQ(planned->sequence_length, 512);

    const auto& model = dynamic_cast<const FakeModel&>(*tuner.model());
    ASSERT_EQ(model.adapter.has_value(), adapted) << method;
    if (!adapted) continue;
    EXPECT_EQ(model.adapter->task_type, "CAUSAL_LM");
    EXPECT_FALSE(model.adapter->inference_mode);
    EXPECT_EQ(model.adapter->rank, 16);
    EXPECT_EQ(model.adapter->alpha, 32.0);
    EXPECT_EQ(model.adapter->dropout, 0.1);
    EXPECT_THAT(model.adapter->target_modules, ElementsAre("q_proj", "v_proj", "k_proj", "o_proj"));
  }
}

TEST_F(HomeTunerTest, AMissingPaddingTokenBecomesTheEndOfSequenceToken) {
  // Only an absent token is replaced; "<pad>" survives, although the fake tokenizer always offers
  // an end-of-sequence token.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {{std::nullopt, "<eos>"}, {"<pad>", "<pad>"}};
  for (const auto& [given, expected] : cases) {
    stack.state.tokenizer_pad_token = given;
    auto tuner = make_tuner();
    tuner.launch_instance();
    EXPECT_EQ(tuner.tokenizer()->pad_token(), expected);
  }
}

TEST_F(HomeTunerTest, TheGpuDecidesPlacementPrecisionAndCacheRelease) {
  for (const bool gpu : {false, true}) {
    stack.state = {};
    stack.state.gpu = gpu;
    auto tuner = make_tuner();
    tuner.launch_instance();
    ASSERT_EQ(stack.state.load_options.size(), 1u);
    EXPECT_EQ(stack.state.load_options[0].device_map, gpu ? std::optional<std::string>("auto") : std::nullopt);
    EXPECT_EQ(stack.state.load_options[0].precision, gpu ? stack::Precision::Float16 : stack::Precision::Float32);

    capture.clear();
    tuner.shutdown();
    std::vector<std::string> expected = {"I:Cleaning up local training environment"};
    if (gpu) expected.push_back("I:GPU memory cleared");
    expected.push_back("I:Local training environment cleaned up");
    EXPECT_THAT(lines(), ElementsAreArray(expected)) << gpu;
    EXPECT_EQ(stack.state.caches_emptied, gpu ? 1 : 0);
  }
}

TEST_F(HomeTunerTest, RunTrainingTokenisesPromptTextsAndTrainsWithFixedSettings) {
  auto tuner = make_tuner();
  tuner.launch_instance();
  // Launching leaves the workspace alone, so the folder found at the end of the test was made
  // after this point.
  ASSERT_FALSE(paths::exists(workspace / "ws"));
  // The examples cover plain texts, a map without "text" and values that are not strings. A map
  // without "text" is written out whole in Python's style, null becomes None, and score and extra
  // have no effect on the prompt.
  tuner.upload_data(examples_of(R"([
    {"input": {"text": "a"}, "output": {"text": "b"}},
    {"input": {"question": "why?", "n": 2}, "output": {"text": "because", "score": 0.5}},
    {"input": {"text": 7}, "output": {"text": null}, "extra": 1}
  ])"));
  capture.clear();
  tuner.run_training();

  // A single entry shows that all texts go to the tokenizer in one call, which is what makes them
  // share one padded length.
  ASSERT_EQ(stack.state.encoded_texts.size(), 1u);
  EXPECT_THAT(stack.state.encoded_texts[0],
              ElementsAre("Input: a\nOutput: b", "Input: {'question': 'why?', 'n': 2}\nOutput: because",
                          "Input: 7\nOutput: None"));
  const auto& options = stack.state.encode_options[0];
  EXPECT_EQ(options.max_length, 512u);
  EXPECT_TRUE(options.truncation);
  EXPECT_TRUE(options.padding);

  // One record per example, in order, every tokenizer field kept and labels a copy of the ids.
  ASSERT_EQ(tuner.dataset()->size(), 3u);
  for (const auto& record : *tuner.dataset()) {
    EXPECT_EQ(record.size(), 4u);
    EXPECT_EQ(record.at("labels"), record.at("input_ids"));
    EXPECT_TRUE(record.contains("token_type_ids"));
  }
  // The fake's ids are byte values, so the first one is the 'I' of "Input". This text has 18 bytes
  // and the longest 51, so its last 33 mask values are 0.
  EXPECT_EQ(tuner.dataset()->at(0).at("input_ids").front(), 'I');
  EXPECT_EQ(tuner.dataset()->at(0).at("attention_mask").back(), 0);  // padded to the longest text

  ASSERT_EQ(stack.state.loop_settings.size(), 1u);
  const auto& training = stack.state.loop_settings[0];
  EXPECT_EQ(training.output_dir, output_dir());
  EXPECT_EQ(training.num_train_epochs, 3);
  EXPECT_EQ(training.per_device_train_batch_size, 1);
  EXPECT_EQ(training.gradient_accumulation_steps, 4);
  EXPECT_EQ(training.warmup_steps, 100);
  EXPECT_EQ(training.logging_steps, 10);
  EXPECT_EQ(training.save_steps, 500);
  EXPECT_EQ(training.evaluation_strategy, "no");
  EXPECT_EQ(training.save_strategy, "steps");
  EXPECT_FALSE(training.load_best_model_at_end);
  EXPECT_FALSE(training.remove_unused_columns);
  EXPECT_EQ(stack.state.trained, 1);
  EXPECT_EQ(stack.state.saved, 1);
  EXPECT_TRUE(paths::is_directory(output_dir()));
  EXPECT_EQ(tuner.output_dir(), output_dir());
  EXPECT_NE(tuner.trainer(), nullptr);

  // Steps and losses are zero because FakeLoop returns an empty result and no log entries; the
  // "/run" folder comes from its run_folder.
  EXPECT_THAT(lines(), ElementsAre("I:Starting local training with PEFT", "I:Preprocessing 3 training examples",
                                   "I:Dataset prepared with 3 examples", "I:Starting training...",
                                   "I:Training finished after 0 steps: final loss 0.0, mean loss 0.0",
                                   "I:Saved the trained model in " + output_dir() + "/run",
                                   "I:Training completed and model saved to: " + output_dir()));
}

TEST_F(HomeTunerTest, UnusableExamplesFailBeforeAnyTraining) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([{"input": "plain text", "output": {"text": "b"}}])", "must be a map, not string"},
      {R"([{"input": {"text": "a"}}])", "'output'"},
      {R"([{"input": {"text": "a"}, "output": ["b"]}])", "must be a map, not array"},
      {R"([42])", "must be a map, not number"},
  };
  // The state is not reset between rounds: nothing may be encoded or given to a loop in any of
  // them, so both lists have to stay empty throughout.
  for (const auto& [examples, message] : cases) {
    auto tuner = make_tuner();
    tuner.launch_instance();
    tuner.upload_data(examples_of(examples));
    capture.clear();
    try {
      tuner.run_training();
      ADD_FAILURE() << examples;
    } catch (const Error& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(message));
      EXPECT_EQ(lines().back(), std::string("E:Error during training: ") + error.what());
    }
    EXPECT_TRUE(stack.state.encoded_texts.empty()) << examples;
    EXPECT_TRUE(stack.state.loop_settings.empty()) << examples;
  }
}

TEST_F(HomeTunerTest, RunTrainingWithoutUploadedExamplesFailsAndCreatesNoFolder) {
  auto tuner = make_tuner();
  tuner.launch_instance();
  capture.clear();
  // The check for examples comes after the first log line but before the output folder is made, so
  // a refused run leaves nothing on disk.
  EXPECT_THROW(tuner.run_training(), InvalidValueError);
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "I:Starting local training with PEFT");
  EXPECT_THAT(logged[1], ::testing::StartsWith("E:Error during training: "));
  EXPECT_FALSE(paths::exists(workspace / "ws"));
}

TEST_F(HomeTunerTest, AnEmptyListReachesTheLoopAndItsFailureIsLoggedAndPassedOn) {
  // The fake accepts an empty dataset, so the failure is set by hand. The tuner does not stop at
  // an empty list itself: it skips the tokenizer, builds the loop with 0 examples and lets train()
  // fail.
  stack.state.training_failure = "The training dataset is empty";
  auto tuner = make_tuner();
  tuner.launch_instance();
  capture.clear();
  tuner.upload_data(examples_of("[]"));
  EXPECT_THROW(tuner.run_training(), std::runtime_error);
  EXPECT_THAT(lines(), ElementsAre("I:Storing training examples locally (0 examples)",
                                   "I:Starting local training with PEFT", "I:Preprocessing 0 training examples",
                                   "I:Dataset prepared with 0 examples", "I:Starting training...",
                                   "E:Error during training: The training dataset is empty"));
  EXPECT_THAT(stack.state.loop_dataset_sizes, ElementsAre(0u));
  EXPECT_TRUE(stack.state.encoded_texts.empty());
  EXPECT_EQ(stack.state.saved, 0);
}

TEST_F(HomeTunerTest, TheCallersListIsKeptSoLaterChangesReachTraining) {
  auto tuner = make_tuner();
  tuner.launch_instance();
  const auto examples = examples_of(R"([{"input": {"text": "a"}, "output": {"text": "b"}}])");
  tuner.upload_data(examples);
  // Comparing the pointers proves that the tuner holds the caller's list and not a copy, so an
  // example added before run_training is trained on as well.
  EXPECT_EQ(tuner.training_examples().get(), examples.get());
  examples->push_back(Json::parse(R"({"input": {"text": "c"}, "output": {"text": "d"}})"));
  tuner.run_training();
  EXPECT_THAT(stack.state.encoded_texts.at(0), ElementsAre("Input: a\nOutput: b", "Input: c\nOutput: d"));
}

TEST_F(HomeTunerTest, UploadDataRefusesAnythingButAListAndLogsNothing) {
  auto tuner = make_tuner();
  capture.clear();
  // A null pointer and a JSON object are refused alike, and the stored examples stay null, so a
  // bad upload leaves no trace.
  EXPECT_THROW(tuner.upload_data(nullptr), WrongTypeError);
  EXPECT_THROW(tuner.upload_data(examples_of(R"({"input": {}})")), WrongTypeError);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(tuner.training_examples(), nullptr);
}

TEST_F(HomeTunerTest, AFailedLaunchKeepsWhatItSetBeforeFailing) {
  auto tuner = make_tuner();
  tuner.launch_instance();
  const auto first_tokenizer = tuner.tokenizer();
  const auto first_model = tuner.model();

  // This folder exists, so the launch gets past the search for the model and fails in
  // load_causal_lm. By then the new name and tokenizer are in place while the old model remains,
  // so both are set before the model is replaced.
  settings["BASE_MODEL"] = model_folder("broken-model");
  stack.state.model_load_failure = "Tensor model.norm.weight is missing";
  capture.clear();
  EXPECT_THROW(tuner.launch_instance(), std::runtime_error);
  EXPECT_EQ(tuner.base_model_name(), workspace / "broken-model");
  EXPECT_NE(tuner.tokenizer(), first_tokenizer);
  EXPECT_EQ(tuner.model(), first_model);
  EXPECT_EQ(lines().back(), "E:Error setting up model: Tensor model.norm.weight is missing");

  // A model that is nowhere on this machine fails before anything is loaded.
  settings["BASE_MODEL"] = "owner/missing";
  capture.clear();
  EXPECT_THROW(tuner.launch_instance(), FileNotFoundError);
  // One entry comes from the first launch and one from the failed load; the missing model adds
  // none.
  EXPECT_EQ(stack.state.model_ids.size(), 2u);
  EXPECT_THAT(lines().back(), ::testing::StartsWith("E:Error setting up model: Model 'owner/missing' is not available locally"));
}

TEST_F(HomeTunerTest, AbsentSettingsFallBackToTheirDefaults) {
  // Without TRAINING_METHOD the adapter is still applied, so the default is a LoRA method, and
  // without WORKSPACE_ROOT the output goes under the home folder.
  settings = {{"BASE_MODEL", tiny_model}};
  auto tuner = make_tuner();
  tuner.launch_instance();
  tuner.upload_data(examples_of(R"([{"input": {"text": "a"}, "output": {"text": "b"}}])"));
  tuner.run_training();
  EXPECT_EQ(stack.state.adapters.size(), 1u);
  EXPECT_EQ(tuner.output_dir(), paths::join(paths::home_dir(), "mostrel", "models", "finetuned"));

  settings = Json::object();
  // The default model is not expected on the test machine, so the launch fails, but its name is
  // stored before the search.
  EXPECT_THROW(tuner.launch_instance(), FileNotFoundError);
  EXPECT_EQ(tuner.base_model_name(), "qwen/qwen2.5-coder-32b-instruct");
}

TEST_F(HomeTunerTest, ShutdownDropsTheJobKeepsTokenizerNameAndFolderAndAllowsANewJob) {
  auto tuner = make_tuner();
  tuner.launch_instance();
  tuner.upload_data(examples_of(R"([{"input": {"text": "a"}, "output": {"text": "b"}}])"));
  tuner.run_training();
  const auto tokenizer = tuner.tokenizer();

  capture.clear();
  tuner.shutdown();
  // A second call, with the job already dropped, must log the same lines and not fail.
  tuner.shutdown();
  EXPECT_THAT(lines(), ElementsAre("I:Cleaning up local training environment", "I:Local training environment cleaned up",
                                   "I:Cleaning up local training environment", "I:Local training environment cleaned up"));
  EXPECT_EQ(tuner.model(), nullptr);
  EXPECT_EQ(tuner.trainer(), nullptr);
  EXPECT_EQ(tuner.dataset(), nullptr);
  EXPECT_EQ(tuner.training_examples(), nullptr);
  EXPECT_EQ(tuner.tokenizer(), tokenizer);
  EXPECT_EQ(tuner.base_model_name(), tiny_model);
  EXPECT_EQ(tuner.output_dir(), output_dir());

  // After shutdown the examples are gone until a new upload.
  EXPECT_THROW(tuner.run_training(), InvalidValueError);
  tuner.launch_instance();
  tuner.upload_data(examples_of(R"([{"input": {"text": "x"}, "output": {"text": "y"}}])"));
  tuner.run_training();
  EXPECT_EQ(stack.state.trained, 2);
}

}  // namespace
}  // namespace ravik::finetuning::trainers
