#pragma once
// Trainer for Vast.ai.

#include "ravik/finetuning/trainers/tuner_base.h"

namespace ravik::finetuning::trainers {

// Trainer for Vast.ai. It accepts every operation and does nothing yet: nothing reaches the
// service, so a whole job can run against it without an error.
class MarketplaceTuner : public TunerBase {
 public:
  // Launch instance.
  void launch_instance() override;
  // Upload data.
  void upload_data(TrainingExamples training_examples) override;
  // Run training.
  void run_training() override;
  // Shutdown.
  void shutdown() override;
};

}  // namespace ravik::finetuning::trainers
