#include "ravik/finetuning/stack/memory_budget.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ravik::finetuning::stack {
namespace {

constexpr std::uint64_t kFloatBytes = 4;

std::uint64_t adapter_parameters(const DecoderConfig& config, const PlannedTraining& training) {
  const auto q = config.num_attention_heads * config.head_dim;
  const auto kv = config.num_key_value_heads * config.head_dim;
  std::int64_t per_layer = 0;
  for (const auto& target : training.adapter_targets) {
    std::int64_t in = config.hidden_size, out = config.hidden_size;
    if (target == "q_proj") out = q;
    else if (target == "k_proj" || target == "v_proj") out = kv;
    else if (target == "o_proj") in = q;
    else if (target == "gate_proj" || target == "up_proj") out = config.intermediate_size;
    else if (target == "down_proj") in = config.intermediate_size;
    per_layer += training.adapter_rank * (in + out);
  }
  return static_cast<std::uint64_t>(per_layer * config.num_hidden_layers);
}

// Tensors autograd keeps per layer for the backward pass, counted in floats.
std::uint64_t activation_floats(const DecoderConfig& config, const PlannedTraining& training) {
  const std::uint64_t tokens = static_cast<std::uint64_t>(training.batch_size) * training.sequence_length;
  const std::uint64_t q = config.num_attention_heads * config.head_dim;
  const std::uint64_t kv = config.num_key_value_heads * config.head_dim;
  const std::uint64_t per_token = 6 * config.hidden_size + 3 * q + 4 * kv + 4 * config.intermediate_size;
  const std::uint64_t scores = 3ull * training.batch_size * config.num_attention_heads * training.sequence_length *
                               training.sequence_length;
  const std::uint64_t logits = 3 * tokens * config.vocab_size;
  return config.num_hidden_layers * (tokens * per_token + scores) + logits;
}

}  // namespace

std::uint64_t bytes_needed(const DecoderConfig& config, const std::optional<PlannedTraining>& training) {
  const std::uint64_t weights = static_cast<std::uint64_t>(config.parameter_count());
  if (!training) return weights * kFloatBytes;
  // Trained weights carry a gradient and two optimizer moments besides themselves.
  const std::uint64_t trained = training->adapter_only ? adapter_parameters(config, *training) : weights;
  const std::uint64_t frozen = training->adapter_only ? weights : 0;
  return (frozen + 4 * trained + activation_floats(config, *training)) * kFloatBytes;
}

std::optional<std::uint64_t> bytes_available() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kilobytes = 0;
    if (fields >> key >> kilobytes && key == "MemAvailable:") return kilobytes * 1024;
  }
  return std::nullopt;
}

void require_memory(const std::string& model, std::uint64_t needed, std::optional<std::uint64_t> available) {
  if (!available || needed <= *available) return;
  const auto gigabytes = [](std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return std::string(text);
  };
  throw std::runtime_error("Not enough memory for " + model + ": the job needs about " + gigabytes(needed) +
                           " in 32-bit floats, " + gigabytes(*available) + " are available");
}

}  // namespace ravik::finetuning::stack
