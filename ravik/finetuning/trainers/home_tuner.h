#pragma once
// The back end that fine-tunes a causal language model on this machine, with a LoRA adapter
// for the LoRA training methods, and saves the result under WORKSPACE_ROOT/models/finetuned.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ravik/base/json_text.h"
#include "ravik/finetuning/stack_interface.h"
#include "ravik/finetuning/trainers/tuner_base.h"

namespace ravik::finetuning::trainers {

class HomeTuner : public TunerBase {
 public:
  // A setting's value by name; raises MissingKeyError for a name that is not a setting.
  using SettingsLookup = std::function<Json(const std::string& name)>;
  // The fine-tuning stack, reached only when an operation needs it.
  using StackSource = std::function<stack::FinetuneStack&()>;

  // The program's configuration, and the stack module loaded on first need.
  HomeTuner();
  HomeTuner(SettingsLookup settings, StackSource stack);

  // Loads the tokenizer and model named by BASE_MODEL (a local checkpoint: see
  // model_locator.h); applies the adapter when TRAINING_METHOD is "lora" or "qlora".
  void launch_instance() override;
  // Raises what launch_instance or training would raise for the model BASE_MODEL names (not on
  // this machine, unreadable, too large for the memory available, without tokenizer.json or
  // tokenizer_config.json, a tokenizer that cannot pad), without loading a weight.
  void check_instance();
  // Keeps the caller's list (not a copy) for run_training. WrongTypeError unless it is a list.
  void upload_data(TrainingExamples training_examples) override;
  // Trains the loaded model on the kept examples and saves it into a folder of the run's own
  // inside the output folder (trainer()->run_folder()).
  void run_training() override;
  // Releases the GPU memory cache and drops the model, the training loop and the data; the
  // tokenizer, model name and output folder stay.
  void shutdown() override;

  const std::shared_ptr<stack::CausalLanguageModel>& model() const { return model_; }
  const std::shared_ptr<stack::Tokenizer>& tokenizer() const { return tokenizer_; }
  const std::shared_ptr<const stack::TrainingDataset>& dataset() const { return dataset_; }
  const stack::TrainingLoop* trainer() const { return trainer_.get(); }
  const std::optional<std::string>& base_model_name() const { return base_model_name_; }
  const std::optional<std::string>& output_dir() const { return output_dir_; }
  const TrainingExamples& training_examples() const { return training_examples_; }

 private:
  struct LoadPlan {
    std::string folder;
    stack::ModelLoadOptions options;
    bool lora = false;
  };
  // The folder BASE_MODEL names and how launch_instance loads it.
  LoadPlan plan_load(stack::FinetuneStack& stack);
  // The setting's value, or `fallback` when the configuration has no such setting.
  std::string read_setting(const std::string& name, const std::string& fallback) const;

  SettingsLookup settings_;
  StackSource stack_;

  std::shared_ptr<stack::CausalLanguageModel> model_;
  std::shared_ptr<stack::Tokenizer> tokenizer_;
  std::shared_ptr<const stack::TrainingDataset> dataset_;
  std::unique_ptr<stack::TrainingLoop> trainer_;
  std::optional<std::string> base_model_name_;
  std::optional<std::string> output_dir_;
  TrainingExamples training_examples_;
};

}  // namespace ravik::finetuning::trainers
