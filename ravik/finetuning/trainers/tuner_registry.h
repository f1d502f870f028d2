#pragma once
// Picks a fine-tuning back end by its provider key: "gcp", "runpod", "vastai" or "local".

#include <memory>
#include <string>

#include "ravik/finetuning/trainers/tuner_base.h"

namespace ravik::finetuning::trainers {

// A new back end for `provider` (exact, case-sensitive key); InvalidValueError
// "Unknown provider: <provider>" for any other text.
std::unique_ptr<TunerBase> get_trainer(const std::string& provider);

}  // namespace ravik::finetuning::trainers
