/*
 * Stands in for the fine-tuning stack with small fakes that load and train nothing. FakeStack owns
 * one FakeStackState, and the tokenizers and loops it hands out refer to it, so what they are
 * asked ends up in a single record. A test sets the behaviour fields first, runs the trainer and
 * then reads the lists and counters. The stack must outlive those tokenizers and loops.
 */
#pragma once
// A fine-tuning stack that records what a trainer asks of it, so the trainer's own decisions
// (settings, prompt texts, load options, order of steps) can be checked without libtorch.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::testing {

using namespace ravik::finetuning::stack;

struct FakeStackState {
  // Behaviour
  bool gpu = false;
  std::optional<std::string> tokenizer_pad_token;
  std::string model_load_failure;  // non-empty: load_causal_lm throws this text
  std::string training_failure;    // non-empty: train() throws this text

  // What was asked
  std::vector<std::string> tokenizer_ids;
  std::vector<std::vector<std::string>> encoded_texts;
  std::vector<EncodeOptions> encode_options;
  std::vector<std::string> model_ids;
  std::vector<ModelLoadOptions> load_options;
  std::vector<LoraSettings> adapters;
  std::vector<TrainingSettings> loop_settings;
  std::vector<std::size_t> loop_dataset_sizes;
  int trained = 0;
  int saved = 0;
  int caches_emptied = 0;
};

class FakeTokenizer : public Tokenizer {
 public:
  FakeTokenizer(FakeStackState& state, std::optional<std::string> pad) : state_(state), pad_(std::move(pad)) {}
  std::optional<std::string> pad_token() const override { return pad_; }
  void set_pad_token(const std::optional<std::string>& token) override { pad_ = token; }
  std::optional<std::string> eos_token() const override { return "<eos>"; }

  // One id per byte, padded with 0; a third per-token field shows that every field is kept.
  Encoding encode(const std::vector<std::string>& texts, const EncodeOptions& options) const override {
    // The method is const, but state_ refers to an object outside the tokenizer, so the call can
    // still be recorded.
    state_.encoded_texts.push_back(texts);
    state_.encode_options.push_back(options);
    std::size_t longest = 0;
    // The longest text after the cut sets the row width, and max_length alone makes the cut;
    // truncation and padding are only recorded. With "abc", "a" and a max_length of 2 the width is
    // 2, the ids are 97 98 and 97 0, and the masks 1 1 and 1 0. No texts give a width of 0.
    for (const auto& text : texts) longest = std::max(longest, std::min(text.size(), options.max_length.value_or(text.size())));
    Encoding encoding{{"input_ids", {texts.size(), longest, {}}},
                      {"attention_mask", {texts.size(), longest, {}}},
                      {"token_type_ids", {texts.size(), longest, {}}}};
    for (const auto& text : texts) {
      for (std::size_t i = 0; i < longest; ++i) {
        const bool real = i < text.size();
        // Going through unsigned char keeps the ids of bytes above 127 from turning negative.
        encoding["input_ids"].values.push_back(real ? static_cast<unsigned char>(text[i]) : 0);
        encoding["attention_mask"].values.push_back(real ? 1 : 0);
        encoding["token_type_ids"].values.push_back(0);
      }
    }
    return encoding;
  }

 private:
  FakeStackState& state_;
  std::optional<std::string> pad_;
};

// Carries the id it was loaded under and the adapter, which stays empty until apply_lora.
struct FakeModel : CausalLanguageModel {
  explicit FakeModel(std::string id) : id(std::move(id)) {}
  std::vector<ParameterInfo> named_parameters() const override { return {}; }
  std::string id;
  std::optional<LoraSettings> adapter;
};

class FakeLoop : public TrainingLoop {
 public:
  explicit FakeLoop(FakeStackState& state) : state_(state) {}
  TrainOutput train() override {
    // The failure comes before the count, so trained counts only calls that did not throw.
    if (!state_.training_failure.empty()) throw std::runtime_error(state_.training_failure);
    ++state_.trained;
    return {};
  }
  void save_model() override { ++state_.saved; }
  std::vector<LogEntry> log_history() const override { return {}; }
  // Needs at least one recorded loop, which make_training_loop ensures by recording the settings
  // before it builds the loop. The newest settings are used, even when an older loop is asked.
  std::string run_folder() const override { return state_.loop_settings.back().output_dir + "/run"; }

 private:
  FakeStackState& state_;
};

class FakeStack : public FinetuneStack {
 public:
  FakeStackState state;

  std::shared_ptr<Tokenizer> load_tokenizer(const std::string& model_id) override {
    state.tokenizer_ids.push_back(model_id);
    return std::make_shared<FakeTokenizer>(state, state.tokenizer_pad_token);
  }
  bool cuda_available() override { return state.gpu; }
  std::shared_ptr<CausalLanguageModel> load_causal_lm(const std::string& model_id, const ModelLoadOptions& options) override {
    // The request is recorded before the failure is thrown, so a test can also count loads that
    // failed.
    state.model_ids.push_back(model_id);
    state.load_options.push_back(options);
    if (!state.model_load_failure.empty()) throw std::runtime_error(state.model_load_failure);
    return std::make_shared<FakeModel>(model_id);
  }
  void check_loadable(const std::string&, const ModelLoadOptions&) override {
    // Fails like the load itself but leaves no record.
    if (!state.model_load_failure.empty()) throw std::runtime_error(state.model_load_failure);
  }
  std::shared_ptr<CausalLanguageModel> apply_lora(std::shared_ptr<CausalLanguageModel> model,
                                                  const LoraSettings& settings) override {
    state.adapters.push_back(settings);
    // Returns a new model rather than changing the one given, so the caller has to keep the result
    // to have the adapter. The cast to a reference throws std::bad_cast for a model that is not a
    // FakeModel.
    auto adapted = std::make_shared<FakeModel>(dynamic_cast<FakeModel&>(*model).id);
    adapted->adapter = settings;
    return adapted;
  }
  std::unique_ptr<TrainingLoop> make_training_loop(std::shared_ptr<CausalLanguageModel>, const TrainingSettings& settings,
                                                   std::shared_ptr<const TrainingDataset> train_dataset,
                                                   std::shared_ptr<Tokenizer>) override {
    state.loop_settings.push_back(settings);
    state.loop_dataset_sizes.push_back(train_dataset->size());
    return std::make_unique<FakeLoop>(state);
  }
  void empty_gpu_cache() override { ++state.caches_emptied; }
};

}  // namespace ravik::finetuning::testing
