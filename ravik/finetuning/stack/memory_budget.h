#pragma once
// Whether a job fits in the memory this machine has free, judged from the configuration before
// any weight is loaded, so that a job too large is refused with a reason instead of killed.

#include <cstdint>
#include <optional>
#include <string>

#include "ravik/finetuning/stack/model_config.h"
#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {

// Bytes a job needs in 32-bit floats (the largest 64-bit value for a configuration too large to
// count): weights, plus for training the trained weights' gradients
// and optimizer state and the activations kept for one batch of the planned length.
std::uint64_t bytes_needed(const DecoderConfig& config, const std::optional<PlannedTraining>& training);

// MemAvailable of /proc/meminfo, or the memory.max of this process's cgroup when that is
// smaller; nullopt where the system says neither.
std::optional<std::uint64_t> bytes_available();

// std::runtime_error when `needed` exceeds what is available, naming both in GB.
void require_memory(const std::string& model, std::uint64_t needed, std::optional<std::uint64_t> available);

}  // namespace ravik::finetuning::stack
