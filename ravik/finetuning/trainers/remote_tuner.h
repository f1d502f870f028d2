#pragma once
// What the remote back ends share for now: every operation is accepted and does nothing, since
// nothing reaches a remote service yet, so a whole job can run against one without an error.

#include "ravik/finetuning/trainers/tuner_base.h"

namespace ravik::finetuning::trainers {

class RemoteTuner : public TunerBase {
 public:
  void launch_instance() override {}
  void upload_data(TrainingExamples) override {}
  void run_training() override {}
  void shutdown() override {}
};

}  // namespace ravik::finetuning::trainers
