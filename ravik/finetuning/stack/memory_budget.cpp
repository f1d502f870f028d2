/*
 * Estimates a job's memory from its configuration alone and compares that with what Linux reports
 * as free. bytes_needed turns parameter and activation counts into bytes, bytes_available reads
 * the limits from /proc and the cgroup, and require_memory takes the two results and throws when
 * the first is larger. Counts are multiplied and added with saturation, so an absurdly large
 * configuration ends as a huge need rather than wrapping to a small one that would pass.
 */
#include "ravik/finetuning/stack/memory_budget.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ravik/finetuning/stack/saturating.h"

namespace ravik::finetuning::stack {
namespace {

constexpr std::uint64_t kFloatBytes = 4;

// The cast does not check the sign: a negative value would become a huge count, so sizes must be
// non-negative by the time they get here.
std::uint64_t u(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Each target gets an [r, in] and an [out, r] matrix, hence r * (in + out) floats. With
// hidden_size 8, 2 heads of size 4 and rank 2, q_proj adds 2 * (8 + 8) = 32 per layer.
std::uint64_t adapter_parameters(const DecoderConfig& config, const PlannedTraining& training) {
  const auto q = saturating_mul(u(config.num_attention_heads), u(config.head_dim));
  const auto kv = saturating_mul(u(config.num_key_value_heads), u(config.head_dim));
  std::uint64_t per_layer = 0;
  for (const auto& target : training.adapter_targets) {
    // Both sides start at hidden_size and each branch replaces only the side that differs, so a
    // name matching no branch is counted as a square hidden_size layer.
    std::uint64_t in = u(config.hidden_size), out = u(config.hidden_size);
    if (target == "q_proj") out = q;
    else if (target == "k_proj" || target == "v_proj") out = kv;
    else if (target == "o_proj") in = q;
    else if (target == "gate_proj" || target == "up_proj") out = u(config.intermediate_size);
    else if (target == "down_proj") in = u(config.intermediate_size);
    per_layer = saturating_add(per_layer, saturating_mul(u(training.adapter_rank), saturating_add(in, out)));
  }
  return saturating_mul(per_layer, u(config.num_hidden_layers));
}

// Tensors autograd keeps per layer for the backward pass, counted in floats.
std::uint64_t activation_floats(const DecoderConfig& config, const PlannedTraining& training) {
  const auto add = saturating_add;
  const auto mul = saturating_mul;
  const auto length = u(training.sequence_length);
  const auto tokens = mul(u(training.batch_size), length);
  const auto q = mul(u(config.num_attention_heads), u(config.head_dim));
  const auto kv = mul(u(config.num_key_value_heads), u(config.head_dim));
  const auto per_token = add(add(mul(6, u(config.hidden_size)), mul(3, q)),
                             add(mul(4, kv), mul(4, u(config.intermediate_size))));
  // Attention scores hold a length by length table per head, so this term grows with the square of
  // the sequence length: batch 2, 4 heads and length 8 give 3 * 8 * 64 = 1536 floats per layer.
  const auto scores = mul(mul(3, mul(u(training.batch_size), u(config.num_attention_heads))), mul(length, length));
  const auto logits = mul(3, mul(tokens, u(config.vocab_size)));
  // Logits exist once per pass, so they stay outside the multiplication by layers.
  return add(mul(u(config.num_hidden_layers), add(mul(tokens, per_token), scores)), logits);
}

std::optional<std::uint64_t> read_number(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  if (in >> value) return value;
  return std::nullopt;  // missing, or "max": no limit
}

// The memory.max of this process's cgroup (v2), when one is set.
std::optional<std::uint64_t> cgroup_limit() {
  // The v2 entry has the form "0::/some/group"; dropping three characters leaves the group's path
  // below the cgroup mount. Lines of other hierarchies are skipped.
  std::ifstream membership("/proc/self/cgroup");
  for (std::string line; std::getline(membership, line);) {
    if (!line.starts_with("0::")) continue;
    const auto group = line.substr(3);
    // A path with ".." would lead out of the mount point, so it counts as no known limit.
    if (group.find("..") != std::string::npos) return std::nullopt;
    return read_number("/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/memory.max");
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t bytes_needed(const DecoderConfig& config, const std::optional<PlannedTraining>& training) {
  const std::uint64_t weights = config.parameter_count();
  if (!training) return saturating_mul(weights, kFloatBytes);
  // Trained weights carry a gradient and two optimizer moments besides themselves.
  const std::uint64_t trained = training->adapter_only ? adapter_parameters(config, *training) : weights;
  // Frozen weights are held once, trained ones four times. Full training therefore costs 4 *
  // weights, adapter training weights + 4 * adapter, both plus activations.
  const std::uint64_t frozen = training->adapter_only ? weights : 0;
  const auto floats = saturating_add(saturating_add(frozen, saturating_mul(4, trained)),
                                     activation_floats(config, *training));
  return saturating_mul(floats, kFloatBytes);
}

std::optional<std::uint64_t> bytes_available() {
  std::optional<std::uint64_t> available;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kilobytes = 0;
    // A line whose second field is not a number fails the extraction and is passed over. The value
    // is in units of 1024 bytes.
    if (fields >> key >> kilobytes && key == "MemAvailable:") available = saturating_mul(kilobytes, 1024);
  }
  const auto limit = cgroup_limit();
  // The smaller of the two figures wins, and either one stands alone when the other is unknown.
  if (limit && (!available || *limit < *available)) return limit;
  return available;
}

// An unknown amount of available memory lets the job through, as does a need exactly equal to it.
// The message uses decimal gigabytes (1e9 bytes).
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
