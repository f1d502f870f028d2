#pragma once
// The stack's causal language model: a small pre-norm transformer decoder over byte tokens,
// with learned positions, whose linear layers can take LoRA adapters.
//
// A generated model has the default configuration below (165,760 parameters), its
// weights drawn from a generator seeded with the model identifier.

#include <torch/torch.h>

#include <cstdint>
#include <string>

#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {

struct ModelConfig {
  std::int64_t vocab_size = 257;  // 256 bytes and the end-of-sequence token
  std::int64_t hidden_size = 64;
  std::int64_t num_layers = 2;
  std::int64_t num_heads = 4;
  std::int64_t intermediate_size = 256;
  std::int64_t max_positions = 512;
};

// A linear layer y = x W^T + b that can carry a low-rank adapter: y += (dropout(x) A^T B^T) * alpha / rank.
// B starts at zero, so attaching an adapter leaves the output unchanged until it is trained.
class AdaptableLinearImpl : public torch::nn::Module {
 public:
  AdaptableLinearImpl(std::int64_t in_features, std::int64_t out_features);
  torch::Tensor forward(const torch::Tensor& input);
  void attach_adapter(const LoraSettings& settings, std::uint64_t seed);
  bool has_adapter() const { return lora_A.defined(); }

  torch::Tensor weight;
  torch::Tensor bias;
  torch::Tensor lora_A;
  torch::Tensor lora_B;

 private:
  double scaling_ = 0.0;
  double dropout_ = 0.0;
};
TORCH_MODULE(AdaptableLinear);

class AttentionImpl : public torch::nn::Module {
 public:
  AttentionImpl(std::int64_t hidden_size, std::int64_t num_heads);
  // `allowed` is [batch, 1, query, key], true where a query may look at a key.
  torch::Tensor forward(const torch::Tensor& hidden, const torch::Tensor& allowed);

  AdaptableLinear q_proj{nullptr}, k_proj{nullptr}, v_proj{nullptr}, o_proj{nullptr};

 private:
  std::int64_t num_heads_;
};
TORCH_MODULE(Attention);

class DecoderLayerImpl : public torch::nn::Module {
 public:
  explicit DecoderLayerImpl(const ModelConfig& config);
  torch::Tensor forward(const torch::Tensor& hidden, const torch::Tensor& allowed);

  torch::nn::LayerNorm input_norm{nullptr}, post_attention_norm{nullptr};
  Attention self_attn{nullptr};
  AdaptableLinear up_proj{nullptr}, down_proj{nullptr};
};
TORCH_MODULE(DecoderLayer);

class TinyCausalLmImpl : public torch::nn::Module {
 public:
  explicit TinyCausalLmImpl(const ModelConfig& config);
  // Next-token logits [batch, length, vocab] for token ids [batch, length]; the mask marks
  // real tokens (1) and padding (0).
  torch::Tensor forward(const torch::Tensor& input_ids, const torch::Tensor& attention_mask);

  const ModelConfig& config() const { return config_; }
  torch::nn::Embedding embed_tokens{nullptr}, embed_positions{nullptr};
  torch::nn::ModuleList layers{nullptr};
  torch::nn::LayerNorm norm{nullptr};
  torch::nn::Linear lm_head{nullptr};

 private:
  ModelConfig config_;
};
TORCH_MODULE(TinyCausalLm);

// Draws every weight from a generator seeded with `seed`: matrices from N(0, 0.02), norm
// scales one, biases zero.
void initialise_weights(TinyCausalLm& model, std::uint64_t seed);

// Mean cross-entropy of predicting labels[t + 1] from position t.
torch::Tensor causal_lm_loss(const torch::Tensor& logits, const torch::Tensor& labels);

// Attaches adapters to every adaptable layer whose name ends in one of the target module
// names and freezes every other weight. Throws when no layer matches or the settings are unusable.
void inject_adapters(TinyCausalLm& model, const LoraSettings& settings);

}  // namespace ravik::finetuning::stack
