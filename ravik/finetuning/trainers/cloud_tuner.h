#pragma once
// Trainer for Google Cloud.

#include "ravik/finetuning/trainers/remote_tuner.h"

namespace ravik::finetuning::trainers {

class CloudTuner final : public RemoteTuner {};

}  // namespace ravik::finetuning::trainers
