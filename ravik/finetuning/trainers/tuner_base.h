#pragma once
// The one interface of every fine-tuning back end: one job runs launch_instance, upload_data,
// run_training and shutdown, in that order.

#include <memory>

#include "ravik/base/json_text.h"

namespace ravik::finetuning::trainers {

// A list of training examples, each {"input": {...}, "output": {...}}. Shared rather than
// copied: the list stays the caller's, and a back end that keeps it sees the caller's later
// changes.
using TrainingExamples = std::shared_ptr<const Json>;

class TunerBase {
 public:
  virtual ~TunerBase() = default;

  // Launch the training instance when the back end trains on a remote machine.
  virtual void launch_instance();
  // Upload the training data to the remote instance.
  virtual void upload_data(TrainingExamples training_examples);
  // Run the training process, on the assumption that the data has already been uploaded.
  virtual void run_training();
  // Shut the training instance down.
  virtual void shutdown();
};

}  // namespace ravik::finetuning::trainers
