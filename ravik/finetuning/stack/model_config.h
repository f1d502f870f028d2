#pragma once
// The architecture a checkpoint's config.json describes, for the decoder-only families this stack
// computes ("llama" and "qwen2"). Anything it cannot compute faithfully is refused by name.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravik::finetuning::stack {

// Frequency rescaling of rotary positions for contexts longer than the model was trained on.
struct Llama3RopeScaling {
  double factor = 8.0;
  double low_freq_factor = 1.0;
  double high_freq_factor = 4.0;
  std::int64_t original_max_position_embeddings = 8192;
};

struct DecoderConfig {
  std::string model_type;
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t num_hidden_layers = 0;
  std::int64_t num_attention_heads = 0;
  std::int64_t num_key_value_heads = 0;
  std::int64_t head_dim = 0;
  std::int64_t max_position_embeddings = 0;
  double rms_norm_eps = 1e-6;
  double rope_theta = 10000.0;
  std::optional<Llama3RopeScaling> rope_scaling;
  bool tie_word_embeddings = false;
  bool attention_bias = false;  // q/k/v biases (always on for qwen2)
  bool mlp_bias = false;

  // Saturates at the largest 64-bit value rather than wrapping.
  std::uint64_t parameter_count() const;
  // How many tensors a checkpoint of this architecture holds, without listing them.
  std::uint64_t weight_count() const;
  // Name and shape of every weight a checkpoint of this architecture holds (the output matrix
  // only when it is not tied to the embedding).
  std::map<std::string, std::vector<std::int64_t>> weight_shapes() const;
};

// Reads `folder`/config.json (std::runtime_error naming the file and the cause).
DecoderConfig read_decoder_config(const std::string& folder);
DecoderConfig decoder_config_from(const nlohmann::json& config, const std::string& where);

}  // namespace ravik::finetuning::stack
