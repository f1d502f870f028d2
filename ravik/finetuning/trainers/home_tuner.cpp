/*
 * Runs a fine-tuning job in this process through the stack interface. launch_instance loads the
 * tokenizer and model, upload_data keeps the examples, and run_training turns them into prompts,
 * tokenises them, trains and saves; it needs both earlier calls and raises an error when their
 * results are absent. check_instance builds the same load plan as launch_instance, so a job can be
 * refused before any weight is loaded. The stack is fetched through stack_ in each operation that
 * needs it, and shutdown drops the model, loop and data but keeps the tokenizer.
 */
#include "ravik/finetuning/trainers/home_tuner.h"

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/heartbeat.h"
#include "ravik/base/interrupts.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/regular_file.h"
#include "ravik/base/text.h"
#include "ravik/configuration.h"
#include "ravik/finetuning/model_locator.h"
#include "ravik/finetuning/stack_loader.h"
#include "ravik/log.h"

namespace ravik::finetuning::trainers {
namespace {

const auto LOGGER = log::getLogger("ravik.finetuning.trainers.home_tuner");

// Serves both as the truncation limit in run_training and as the sequence length in
// planned_training, so the job that is checked for memory is the job that runs.
constexpr std::size_t kMaxPromptTokens = 512;
constexpr int kBatchSize = 1;

// Read by planned_training as well as by launch_instance, so the adapter that is announced to the
// stack is the one that gets injected. With use_rslora left off, the scale is alpha / rank, here
// 32 / 16 = 2.
stack::LoraSettings lora_settings() {
  stack::LoraSettings settings;
  settings.task_type = "CAUSAL_LM";
  settings.inference_mode = false;
  settings.rank = 16;
  settings.alpha = 32;
  settings.dropout = 0.1;
  settings.target_modules = {"q_proj", "v_proj", "k_proj", "o_proj"};
  return settings;
}

stack::TrainingSettings training_settings(const std::string& output_dir) {
  stack::TrainingSettings settings;
  settings.output_dir = output_dir;
  settings.num_train_epochs = 3;
  settings.per_device_train_batch_size = kBatchSize;
  // Four batches of kBatchSize = 1 make up one optimiser step, so each step learns from four
  // examples while only one is held in a pass. The warmup, logging and saving intervals below
  // count these steps, not examples.
  settings.gradient_accumulation_steps = 4;
  settings.warmup_steps = 100;
  settings.logging_steps = 10;
  settings.save_steps = 500;
  settings.evaluation_strategy = "no";
  settings.save_strategy = "steps";
  settings.load_best_model_at_end = false;
  // Leaves the records as split_into_records built them, with "labels" and every tokenizer field
  // still in place.
  settings.remove_unused_columns = false;
  settings.on_log = [](const stack::LogEntry& entry) {
    LOGGER->info("Step %d: loss %s, learning rate %s", entry.step, entry.loss, entry.learning_rate);
  };
  settings.on_step = [](int taken, int total) {
    heartbeat::step_done("training step", static_cast<std::size_t>(taken),
                         static_cast<std::size_t>(total));
  };
  // An exception raised by the check ends train(), so run_training never reaches save_model for an
  // interrupted run.
  settings.check_stop = [] { interrupts::check(); };
  return settings;
}

// The job launch_instance prepares the model for, so that the stack can refuse one that does not fit.
stack::PlannedTraining planned_training(bool lora) {
  const auto adapter = lora_settings();
  // The values follow the field order of PlannedTraining, so reordering that struct changes their
  // meaning here. The adapter rank and targets are filled in even when lora is false; adapter_only
  // is what tells the two cases apart.
  return {lora, adapter.rank, adapter.target_modules, kBatchSize, static_cast<int>(kMaxPromptTokens)};
}

std::string default_workspace() { return paths::join(paths::home_dir(), "mostrel"); }

// A checkpoint without both tokenizer files loads, yet cannot pad its examples, so every atom
// would fail in training; the check names the files a user has to bring.
void check_tokenizer(stack::FinetuneStack& stack, const std::string& folder) {
  // Both names are tested before anything is raised, so a user who lacks both files learns it from
  // one message.
  std::vector<std::string> missing;
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
    if (!paths::is_regular_file(paths::join(folder, name))) missing.push_back(name);
  }
  if (!missing.empty()) {
    throw FileNotFoundError("The model folder " + folder + " has no " + text::join(missing, " and ") +
                            "; a checkpoint to fine-tune needs config.json, its safetensors weights, "
                            "tokenizer.json and tokenizer_config.json");
  }
  const auto tokenizer = stack.load_tokenizer(folder);
  // Either token is enough, because launch_instance uses the end-of-sequence token for padding
  // when there is no padding token.
  if (!tokenizer->pad_token() && !tokenizer->eos_token()) {
    throw InvalidValueError("The tokenizer_config.json in " + folder +
                            " names neither a pad_token nor an eos_token, so training examples cannot be padded");
  }
}

// The prepared examples column by column, as the preprocessing step takes them.
struct PreparedColumns {
  std::vector<std::string> input;
  std::vector<std::string> output;
};

// A side's "text" entry, or the printed form of the whole side map when it has none.
std::string side_text(const Json& example, std::size_t index, const std::string& side) {
  if (!example.is_object()) {
    throw WrongTypeError("training example " + std::to_string(index) + " must be a map, not " +
                         example.type_name());
  }
  const auto found = example.find(side);
  if (found == example.end()) throw MissingKeyError(side);
  if (!found->is_object()) {
    throw WrongTypeError("the \"" + side + "\" of training example " + std::to_string(index) +
                         " must be a map, not " + found->type_name());
  }
  const auto text = found->find("text");
  // The "text" entry is not tested for its type, so a number there is converted like a string. A
  // side such as {"a": 1} has no "text" and is passed on whole.
  return python_str(text == found->end() ? *found : *text);
}

// Both columns grow by one per example, so equal positions belong together. The first malformed
// example raises, and nothing has been tokenised by then.
PreparedColumns prepare_examples(const Json& training_examples) {
  PreparedColumns prepared;
  for (std::size_t index = 0; index < training_examples.size(); ++index) {
    prepared.input.push_back(side_text(training_examples[index], index, "input"));
    prepared.output.push_back(side_text(training_examples[index], index, "output"));
  }
  return prepared;
}

std::string prompt_text(const std::string& input, const std::string& output) {
  return "Input: " + input + "\nOutput: " + output;
}

// One record per row of the encoding, every per-token field kept.
stack::TrainingDataset split_into_records(const stack::Encoding& encoding) {
  // The first field's row count is used for all of them, so every field must have as many rows;
  // TokenMatrix::row does no bounds check.
  const std::size_t rows = encoding.empty() ? 0 : encoding.begin()->second.rows;
  stack::TrainingDataset records(rows);
  for (const auto& [field, matrix] : encoding) {
    // Turns fields of rows into rows of fields: a 2 by 3 "input_ids" holding 1 to 6 gives record 0
    // the values 1, 2, 3 and record 1 the values 4, 5, 6.
    for (std::size_t row = 0; row < rows; ++row) records[row][field] = matrix.row(row);
  }
  return records;
}

}  // namespace

// Nothing is looked up or loaded at construction: the configuration is asked at each read_setting,
// and the module is opened by the first operation that calls stack_.
HomeTuner::HomeTuner()
    : HomeTuner([](const std::string& name) { return configuration().get(name); },
                &stack::load_finetune_stack) {}

HomeTuner::HomeTuner(SettingsLookup settings, StackSource stack)
    : settings_(std::move(settings)), stack_(std::move(stack)) {
  LOGGER->info("HomeTuner initialized");
}

// Only MissingKeyError leads to the fallback; any other failure of the lookup reaches the caller,
// and a setting that exists is used even if it is empty.
std::string HomeTuner::read_setting(const std::string& name, const std::string& fallback) const {
  Json value;
  try {
    value = settings_(name);
  } catch (const MissingKeyError&) {
    return fallback;
  }
  return value.get<std::string>();
}

HomeTuner::LoadPlan HomeTuner::plan_load(stack::FinetuneStack& stack) {
  // Stored before the folder is resolved, so base_model_name() tells which model was asked for
  // even when resolving it fails.
  base_model_name_ = read_setting("BASE_MODEL", "qwen/qwen2.5-coder-32b-instruct");
  LoadPlan plan;
  plan.folder = resolve_local_model(*base_model_name_, read_setting("WORKSPACE_ROOT", default_workspace()));
  // Without CUDA the defaults of ModelLoadOptions stand: no device map and 32-bit weights.
  if (stack.cuda_available()) {
    plan.options.device_map = "auto";
    plan.options.precision = stack::Precision::Float16;
  }
  const auto method = read_setting("TRAINING_METHOD", "lora");
  // Both names take the same adapter path; any other value means that every weight is trained.
  plan.lora = method == "lora" || method == "qlora";
  plan.options.training = planned_training(plan.lora);
  return plan;
}

// Apart from the model name set by plan_load, nothing is kept: the tokenizer loaded for the check
// is dropped, and launch_instance loads its own.
void HomeTuner::check_instance() {
  auto& stack = stack_();
  const auto plan = plan_load(stack);
  stack.check_loadable(plan.folder, plan.options);
  check_tokenizer(stack, plan.folder);
}

void HomeTuner::launch_instance() {
  LOGGER->info("Setting up local training environment");
  try {
    auto& stack = stack_();
    const auto plan = plan_load(stack);
    LOGGER->info("Loading base model: %s", *base_model_name_);
    LOGGER->info("Base model folder: %s", plan.folder);
    tokenizer_ = stack.load_tokenizer(plan.folder);
    // run_training pads all texts to one length, so a padding token has to be in place before the
    // first encode.
    if (!tokenizer_->pad_token()) tokenizer_->set_pad_token(tokenizer_->eos_token());
    model_ = stack.load_causal_lm(plan.folder, plan.options);
    if (plan.lora) {
      // The adapted model replaces the plain one, since model_ is what run_training hands to the
      // training loop.
      model_ = stack.apply_lora(model_, lora_settings());
      LOGGER->info("Applied LoRA configuration to model");
    }
    LOGGER->info("Model and tokenizer loaded successfully");
  } catch (const std::exception& error) {
    LOGGER->error("Error setting up model: %s", error);
    throw;
  }
}

void HomeTuner::upload_data(TrainingExamples training_examples) {
  // The null test comes first so that is_array is not called through an empty pointer. The list's
  // elements are not looked at until run_training.
  if (!training_examples || !training_examples->is_array()) {
    throw WrongTypeError("the training examples must be a list");
  }
  LOGGER->info("Storing training examples locally (%d examples)", training_examples->size());
  training_examples_ = std::move(training_examples);
}

void HomeTuner::run_training() {
  LOGGER->info("Starting local training with PEFT");
  try {
    if (!training_examples_) throw InvalidValueError("No training examples: upload_data was not called");
    LOGGER->info("Preprocessing %d training examples", training_examples_->size());
    const auto prepared = prepare_examples(*training_examples_);

    auto preprocess_function = [this](const PreparedColumns& examples) {
      std::vector<std::string> texts;
      for (std::size_t i = 0; i < examples.input.size(); ++i) {
        texts.push_back(prompt_text(examples.input[i], examples.output[i]));
      }
      if (!tokenizer_) throw InvalidValueError("No tokenizer loaded: launch_instance was not called");
      // The options are the length limit, truncation and padding, in that order. Texts of 700 and
      // 90 tokens both come out 512 long: the first is cut and the second is padded to match.
      auto result = tokenizer_->encode(texts, {kMaxPromptTokens, true, true});
      // The target is the text itself, as usual for a causal language model, so the labels start
      // as a copy of the token ids.
      result["labels"] = result.at("input_ids");
      return result;
    };
    // All examples form one group; with none there is nothing to tokenise.
    dataset_ = std::make_shared<const stack::TrainingDataset>(
        prepared.input.empty() ? stack::TrainingDataset{} : split_into_records(preprocess_function(prepared)));
    LOGGER->info("Dataset prepared with %d examples", dataset_->size());

    const auto workspace = paths::expanduser(read_setting("WORKSPACE_ROOT", default_workspace()));
    paths::make_dirs(workspace);
    // Must precede training_settings, which copies the path; the loop then makes its own run
    // folder inside it.
    output_dir_ = make_dirs_below(workspace, "models/finetuned");
    const auto settings = training_settings(*output_dir_);

    if (!model_) throw InvalidValueError("No model loaded: launch_instance was not called");
    // Kept as a member so that trainer() can still report the log and run folder afterwards; a
    // second run replaces it.
    trainer_ = stack_().make_training_loop(model_, settings, dataset_, tokenizer_);
    LOGGER->info("Starting training...");
    const auto result = trainer_->train();
    LOGGER->info("Training finished after %d steps: final loss %s, mean loss %s", result.global_step,
                 result.final_loss, result.training_loss);
    // Has to come before run_folder() is read, because the folder is only promised once save_model
    // has returned.
    trainer_->save_model();
    LOGGER->info("Saved the trained model in %s", trainer_->run_folder());
    LOGGER->info("Training completed and model saved to: %s", *output_dir_);
  } catch (const std::exception& error) {
    LOGGER->error("Error during training: %s", error);
    throw;
  }
}

void HomeTuner::shutdown() {
  LOGGER->info("Cleaning up local training environment");
  auto& stack = stack_();
  if (stack.cuda_available()) {
    stack.empty_gpu_cache();
    LOGGER->info("GPU memory cleared");
  }
  // The resets give up this object's hold only, so a caller that copied the pointer from model()
  // or dataset() keeps its object alive. Another run needs launch_instance and upload_data again.
  model_.reset();
  trainer_.reset();
  dataset_.reset();
  training_examples_.reset();
  LOGGER->info("Local training environment cleaned up");
}

}  // namespace ravik::finetuning::trainers
