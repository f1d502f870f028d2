#pragma once
// Trainer for RunPod.

#include "ravik/finetuning/trainers/remote_tuner.h"

namespace ravik::finetuning::trainers {

class GpuRentalTuner final : public RemoteTuner {};

}  // namespace ravik::finetuning::trainers
