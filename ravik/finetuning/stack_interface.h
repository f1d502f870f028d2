#pragma once
// The model fine-tuning stack as the trainers see it: tokenizer and causal language model
// loaded by model identifier, LoRA adapters, a training loop and the GPU memory cache.
//
// The libtorch-backed implementation lives in the shared module ravik_finetune, which is
// loaded only when a local fine-tuning job runs (stack_loader.h). This header therefore must
// not include torch: everything crosses the module boundary as plain C++ values and as the
// abstract classes below. Both sides are built together from this one header; the factory's
// symbol name carries a version so that a stale module is refused instead of misread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ravik::finetuning::stack {

inline constexpr const char* kModuleFileName = "libravik_finetune.so";
inline constexpr const char* kFactorySymbol = "ravik_finetune_stack_v5";

// A rows-by-columns block of token-level integers (one row per text), the stack's tensor form
// at the boundary.
struct TokenMatrix {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<std::int64_t> values;  // row-major

  std::vector<std::int64_t> row(std::size_t index) const {
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(index * columns);
    return {first, first + static_cast<std::ptrdiff_t>(columns)};
  }
};

// What the tokenizer returns for a group of texts: per-token fields by name ("input_ids",
// "attention_mask", ...).
using Encoding = std::map<std::string, TokenMatrix>;

// One training example as the training loop takes it: per-token fields of one text by name.
using TrainingRecord = std::map<std::string, std::vector<std::int64_t>>;
using TrainingDataset = std::vector<TrainingRecord>;

struct EncodeOptions {
  std::optional<std::size_t> max_length;  // with truncation: at most this many tokens per text
  bool truncation = false;
  bool padding = false;  // pad every text to the longest text of the call
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual std::optional<std::string> pad_token() const = 0;
  virtual void set_pad_token(const std::optional<std::string>& token) = 0;
  virtual std::optional<std::string> eos_token() const = 0;
  virtual Encoding encode(const std::vector<std::string>& texts, const EncodeOptions& options) const = 0;
};

enum class Precision { Float32, Float16 };

// What a job will do with the model, so that the stack can refuse a job that cannot fit in
// memory before it loads anything.
struct PlannedTraining {
  bool adapter_only = true;  // false: every weight is trained
  int adapter_rank = 0;
  std::vector<std::string> adapter_targets;
  int batch_size = 1;
  int sequence_length = 512;
};

struct ModelLoadOptions {
  std::optional<std::string> device_map;  // "auto" spreads the model over the available devices
  Precision precision = Precision::Float32;
  std::optional<PlannedTraining> training;  // none: the model is only evaluated
};

struct ParameterInfo {
  std::string name;
  bool trainable = false;
  std::vector<float> values;  // flattened copy, in 32-bit floating point
};

class CausalLanguageModel {
 public:
  virtual ~CausalLanguageModel() = default;
  virtual std::vector<ParameterInfo> named_parameters() const = 0;
};

struct LoraSettings {
  std::string task_type = "CAUSAL_LM";
  bool inference_mode = false;  // true freezes the adapter weights as well
  int rank = 8;
  double alpha = 8.0;
  double dropout = 0.0;
  bool use_rslora = false;  // scale by alpha / sqrt(rank) instead of alpha / rank
  std::vector<std::string> target_modules;  // layer names, matched as the last name parts
  std::string target_regex;  // when set instead: a pattern the whole layer path must match
};

struct LogEntry {
  int step = 0;
  double loss = 0.0;  // mean loss of the batches since the previous entry
  double learning_rate = 0.0;
};

// Defaults are the stack's own; a trainer sets what it cares about.
struct TrainingSettings {
  std::string output_dir;
  int num_train_epochs = 3;
  int per_device_train_batch_size = 8;
  int gradient_accumulation_steps = 1;
  double learning_rate = 5e-5;
  double weight_decay = 0.0;
  double max_grad_norm = 1.0;
  int warmup_steps = 0;
  int logging_steps = 500;
  int save_steps = 500;
  std::string evaluation_strategy = "no";  // the stack has no evaluation: only "no"
  std::string save_strategy = "steps";     // "steps" (checkpoint every save_steps) or "no"
  bool load_best_model_at_end = false;     // needs evaluation, so only false
  bool remove_unused_columns = true;       // drop record fields the model does not take
  std::function<void(const LogEntry&)> on_log;  // told of every log entry as it is made
  // Told of the optimiser steps taken of all the run will take: 0 at the start, then after
  // every step.
  std::function<void(int steps_taken, int total_steps)> on_step;
  // Called often while the run trains (between the layers of every forward and backward pass);
  // what it raises ends the run, and the run's work folder is removed on the way out.
  std::function<void()> check_stop;
};

struct TrainOutput {
  int global_step = 0;  // optimiser steps taken
  double training_loss = 0.0;  // mean loss over every batch
  double final_loss = 0.0;  // mean loss of the batches of the last optimiser step
};

class TrainingLoop {
 public:
  virtual ~TrainingLoop() = default;
  virtual TrainOutput train() = 0;
  // Writes the trained model (only the adapter when one is applied) and the tokenizer into
  // run_folder().
  virtual void save_model() = 0;
  virtual std::vector<LogEntry> log_history() const = 0;
  // This run's own folder inside the output folder of the training settings, once save_model
  // has returned: a new one for every training loop, so that no run overwrites another.
  virtual std::string run_folder() const = 0;
};

// The stack takes model folders (config.json, safetensors weights, tokenizer.json), or the
// folder of an adapter it saved, which names its base model folder; it never downloads.
class FinetuneStack {
 public:
  virtual ~FinetuneStack() = default;
  virtual std::shared_ptr<Tokenizer> load_tokenizer(const std::string& model_id) = 0;
  virtual bool cuda_available() = 0;
  virtual std::shared_ptr<CausalLanguageModel> load_causal_lm(const std::string& model_id,
                                                              const ModelLoadOptions& options) = 0;
  // Everything load_causal_lm checks before it allocates (configuration, weight files and their
  // tensor names and shapes, memory), without loading a weight.
  virtual void check_loadable(const std::string& model_id, const ModelLoadOptions& options) = 0;
  // Injects the adapter into `model` and returns the adapted model. A model loaded from a saved
  // adapter folder instead trains that adapter on: its rank, scaling and targets stay those the
  // saved weights were trained with.
  virtual std::shared_ptr<CausalLanguageModel> apply_lora(std::shared_ptr<CausalLanguageModel> model,
                                                          const LoraSettings& settings) = 0;
  virtual std::unique_ptr<TrainingLoop> make_training_loop(std::shared_ptr<CausalLanguageModel> model,
                                                           const TrainingSettings& settings,
                                                           std::shared_ptr<const TrainingDataset> train_dataset,
                                                           std::shared_ptr<Tokenizer> tokenizer) = 0;
  virtual void empty_gpu_cache() = 0;
};

// The module's one exported entry point: the process-wide stack, owned by the module.
using FactoryFunction = FinetuneStack* (*)();

}  // namespace ravik::finetuning::stack
