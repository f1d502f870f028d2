#pragma once
// Trainer for Vast.ai.

#include "ravik/finetuning/trainers/remote_tuner.h"

namespace ravik::finetuning::trainers {

class MarketplaceTuner final : public RemoteTuner {};

}  // namespace ravik::finetuning::trainers
