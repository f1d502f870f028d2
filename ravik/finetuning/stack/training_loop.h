#pragma once
// The stack's training loop: AdamW over the trainable weights, batches drawn in an order
// shuffled with a fixed seed in every epoch, gradient accumulation with norm clipping, a
// learning rate that rises linearly over the warm-up steps and then falls linearly to zero,
// loss logging and step checkpoints, all inside a folder of the run's own. The run works in a
// hidden folder and moves it into place complete, so a failed or killed run leaves no run folder.

#include <memory>
#include <vector>

#include "ravik/finetuning/stack/bpe_tokenizer.h"
#include "ravik/finetuning/stack/torch_model.h"
#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {

class TorchTrainingLoop : public TrainingLoop {
 public:
  // Refuses settings the loop cannot honour (std::invalid_argument), then creates the run's
  // work folder, after removing those runs that died left behind. `tokenizer` may be null;
  // then no tokenizer is saved with the model.
  TorchTrainingLoop(std::shared_ptr<TorchCausalLm> model, TrainingSettings settings,
                    std::shared_ptr<const TrainingDataset> dataset, std::shared_ptr<BpeTokenizer> tokenizer);
  // Removes the work folder of a run whose model was not saved.
  ~TorchTrainingLoop() override;
  TorchTrainingLoop(const TorchTrainingLoop&) = delete;
  TorchTrainingLoop& operator=(const TorchTrainingLoop&) = delete;

  TrainOutput train() override;
  void save_model() override;
  std::vector<LogEntry> log_history() const override { return history_; }
  std::string run_folder() const override { return run_folder_; }

 private:
  struct Batch {
    torch::Tensor input_ids;
    torch::Tensor attention_mask;
    torch::Tensor labels;
  };
  Batch collate(const std::vector<std::size_t>& indices) const;
  double learning_rate_at(int step, int total_steps) const;
  void save_into(const std::string& folder) const;

  std::shared_ptr<TorchCausalLm> model_;
  TrainingSettings settings_;
  std::shared_ptr<const TrainingDataset> dataset_;
  std::shared_ptr<BpeTokenizer> tokenizer_;
  std::vector<LogEntry> history_;
  std::string work_folder_;  // empty once moved into place
  int work_lock_ = -1;       // held on the work folder while the run lives
  std::string run_folder_;   // set by save_model
};

}  // namespace ravik::finetuning::stack
