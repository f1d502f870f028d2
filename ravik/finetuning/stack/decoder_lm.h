#pragma once
// The decoder-only causal language model of the "llama" and "qwen2" checkpoints, in 32-bit floats
// on the CPU. Module and weight names follow the checkpoint ("model.layers.0.self_attn.q_proj.weight"),
// so weights load by name and LoRA targets such as "q_proj" name the same layers as elsewhere.

#include <torch/torch.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ravik/finetuning/stack/model_config.h"
#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {

// y = x W^T + b, plus a low-rank adapter when one is attached: + dropout(x) A^T B^T * alpha / r
// (alpha / sqrt(r) for rank-stabilised adapters).
// B starts at zero, so attaching an adapter leaves the output unchanged until it is trained.
class AdaptableLinearImpl : public torch::nn::Module {
 public:
  AdaptableLinearImpl(std::int64_t in_features, std::int64_t out_features, bool with_bias);
  torch::Tensor forward(const torch::Tensor& input);
  void attach_adapter(const LoraSettings& settings, torch::Generator& generator);
  bool has_adapter() const { return lora_A.defined(); }
  // Adds the adapter's product into the weight and drops the adapter: the layer computes what
  // it computed with the adapter, as a plain linear layer.
  void merge_adapter();

  torch::Tensor weight;
  torch::Tensor bias;
  torch::Tensor lora_A;  // [r, in]
  torch::Tensor lora_B;  // [out, r]

 private:
  double scaling_ = 0.0;
  double dropout_ = 0.0;
};
TORCH_MODULE(AdaptableLinear);

class RmsNormImpl : public torch::nn::Module {
 public:
  RmsNormImpl(std::int64_t size, double eps);
  torch::Tensor forward(const torch::Tensor& input);
  torch::Tensor weight;

 private:
  double eps_;
};
TORCH_MODULE(RmsNorm);

// Rotary position tables (cos, sin), each [length, head_dim], in the half-split layout.
struct RotaryTables {
  torch::Tensor cos;
  torch::Tensor sin;
};

class AttentionImpl : public torch::nn::Module {
 public:
  explicit AttentionImpl(const DecoderConfig& config);
  // `mask` is an additive [batch, 1, query, key] bias, or undefined for plain causal attention.
  torch::Tensor forward(const torch::Tensor& hidden, const RotaryTables& rotary, const torch::Tensor& mask);
  AdaptableLinear q_proj{nullptr}, k_proj{nullptr}, v_proj{nullptr}, o_proj{nullptr};

 private:
  std::int64_t heads_, kv_heads_, head_dim_;
};
TORCH_MODULE(Attention);

class GatedMlpImpl : public torch::nn::Module {
 public:
  explicit GatedMlpImpl(const DecoderConfig& config);
  torch::Tensor forward(const torch::Tensor& hidden);
  AdaptableLinear gate_proj{nullptr}, up_proj{nullptr}, down_proj{nullptr};
};
TORCH_MODULE(GatedMlp);

class DecoderLayerImpl : public torch::nn::Module {
 public:
  explicit DecoderLayerImpl(const DecoderConfig& config);
  torch::Tensor forward(const torch::Tensor& hidden, const RotaryTables& rotary, const torch::Tensor& mask);
  Attention self_attn{nullptr};
  GatedMlp mlp{nullptr};
  RmsNorm input_layernorm{nullptr}, post_attention_layernorm{nullptr};
};
TORCH_MODULE(DecoderLayer);

class DecoderStackImpl : public torch::nn::Module {
 public:
  explicit DecoderStackImpl(const DecoderConfig& config);
  torch::nn::Embedding embed_tokens{nullptr};
  torch::nn::ModuleList layers{nullptr};
  RmsNorm norm{nullptr};
};
TORCH_MODULE(DecoderStack);

class DecoderLmImpl : public torch::nn::Module {
 public:
  explicit DecoderLmImpl(const DecoderConfig& config);
  // Next-token logits [batch, length, vocab] for token ids [batch, length]; the mask, when
  // defined, marks real tokens (1) and padding (0).
  torch::Tensor forward(const torch::Tensor& input_ids, const torch::Tensor& attention_mask);
  const DecoderConfig& config() const { return config_; }

  // When set, called before every layer of a forward pass and, for a pass that is trained on,
  // before every layer of its backward pass; what it raises ends the pass.
  std::function<void()> between_layers;

  DecoderStack model{nullptr};
  torch::nn::Linear lm_head{nullptr};  // unregistered and sharing the embedding when tied

 private:
  RotaryTables rotary_tables(std::int64_t length) const;

  DecoderConfig config_;
  torch::Tensor inv_freq_;
};
TORCH_MODULE(DecoderLm);

// Mean cross-entropy of predicting labels[t + 1] from position t; labels of -100 are ignored.
torch::Tensor causal_lm_loss(const torch::Tensor& logits, const torch::Tensor& labels);

// The rotary inverse frequencies of `config`, with llama3 rescaling applied when configured.
torch::Tensor rotary_inverse_frequencies(const DecoderConfig& config);

}  // namespace ravik::finetuning::stack
