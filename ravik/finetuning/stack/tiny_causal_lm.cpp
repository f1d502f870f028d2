/*
 * Computes next-token scores for batches of token ids with a small decoder, and prepares that
 * model for training. TinyCausalLmImpl turns ids into vectors, builds one attention mask and sends
 * both through its layers, where attention and a two-layer feed-forward block each add to the
 * running vector. The adaptable layers start with unset weight matrices, so initialise_weights has
 * to fill them; it must run before inject_adapters, since it would also overwrite the zero B
 * matrices. causal_lm_loss then scores the output.
 */
#include "ravik/finetuning/stack/tiny_causal_lm.h"

#include <ATen/CPUGeneratorImpl.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravik/finetuning/stack/model_identifier.h"

namespace ravik::finetuning::stack {
namespace F = torch::nn::functional;

AdaptableLinearImpl::AdaptableLinearImpl(std::int64_t in_features, std::int64_t out_features) {
  weight = register_parameter("weight", torch::empty({out_features, in_features}));
  bias = register_parameter("bias", torch::zeros({out_features}));
}

torch::Tensor AdaptableLinearImpl::forward(const torch::Tensor& input) {
  auto output = F::linear(input, weight, bias);
  if (!has_adapter()) return output;
  // Dropout touches the adapter branch alone and only in training mode. The input shrinks to rank
  // features through lora_A and grows back to out_features through lora_B.
  const auto dropped = F::dropout(input, F::DropoutFuncOptions().p(dropout_).training(is_training()));
  return output + F::linear(F::linear(dropped, lora_A), lora_B) * scaling_;
}

void AdaptableLinearImpl::attach_adapter(const LoraSettings& settings, std::uint64_t seed) {
  if (has_adapter()) throw std::invalid_argument("This layer carries an adapter already");
  const auto in_features = weight.size(1);
  const auto out_features = weight.size(0);
  const auto options = torch::TensorOptions().dtype(weight.dtype()).device(weight.device());
  // A starts small and random, B at zero: the adapted layer computes what the base layer did.
  const double bound = 1.0 / std::sqrt(static_cast<double>(in_features));
  auto generator = at::detail::createCPUGenerator(seed);
  // The values are drawn on the CPU in the default type and converted afterwards, so a seed gives
  // the same draws whatever the type and device of the weight. For 64 input features the bound is
  // 1/8.
  auto a = torch::empty({settings.rank, in_features}).uniform_(-bound, bound, generator).to(options);
  lora_A = register_parameter("lora_A", a, !settings.inference_mode);
  lora_B = register_parameter("lora_B", torch::zeros({out_features, settings.rank}, options), !settings.inference_mode);
  scaling_ = settings.alpha / settings.rank;
  dropout_ = settings.dropout;
}

AttentionImpl::AttentionImpl(std::int64_t hidden_size, std::int64_t num_heads) : num_heads_(num_heads) {
  if (hidden_size % num_heads != 0) throw std::invalid_argument("hidden_size must be a multiple of num_heads");
  q_proj = register_module("q_proj", AdaptableLinear(hidden_size, hidden_size));
  k_proj = register_module("k_proj", AdaptableLinear(hidden_size, hidden_size));
  v_proj = register_module("v_proj", AdaptableLinear(hidden_size, hidden_size));
  o_proj = register_module("o_proj", AdaptableLinear(hidden_size, hidden_size));
}

torch::Tensor AttentionImpl::forward(const torch::Tensor& hidden, const torch::Tensor& allowed) {
  const auto batch = hidden.size(0);
  const auto length = hidden.size(1);
  const auto head_size = hidden.size(2) / num_heads_;
  const auto heads = [&](const torch::Tensor& projected) {
    // With the default sizes [batch, length, 64] becomes [batch, 4, length, 16], so matmul treats
    // each head as a separate batch entry.
    return projected.view({batch, length, num_heads_, head_size}).transpose(1, 2);
  };
  const auto q = heads(q_proj(hidden));
  const auto k = heads(k_proj(hidden));
  const auto v = heads(v_proj(hidden));
  // Scores are kept in 32-bit floats, because the fill value -1e9 does not fit into a 16-bit
  // float.
  auto scores = torch::matmul(q, k.transpose(-2, -1)).to(torch::kFloat) / std::sqrt(static_cast<double>(head_size));
  scores = scores.masked_fill(allowed.logical_not(), -1e9);
  const auto weights = torch::softmax(scores, -1).to(v.dtype());
  // transpose leaves the memory out of order, which view would refuse; reshape copies when needed.
  const auto context = torch::matmul(weights, v).transpose(1, 2).reshape({batch, length, num_heads_ * head_size});
  return o_proj(context);
}

DecoderLayerImpl::DecoderLayerImpl(const ModelConfig& config) {
  input_norm = register_module("input_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({config.hidden_size})));
  self_attn = register_module("self_attn", Attention(config.hidden_size, config.num_heads));
  post_attention_norm =
      register_module("post_attention_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({config.hidden_size})));
  up_proj = register_module("up_proj", AdaptableLinear(config.hidden_size, config.intermediate_size));
  down_proj = register_module("down_proj", AdaptableLinear(config.intermediate_size, config.hidden_size));
}

torch::Tensor DecoderLayerImpl::forward(const torch::Tensor& hidden, const torch::Tensor& allowed) {
  const auto attended = hidden + self_attn(input_norm(hidden), allowed);
  return attended + down_proj(torch::gelu(up_proj(post_attention_norm(attended))));
}

TinyCausalLmImpl::TinyCausalLmImpl(const ModelConfig& config) : config_(config) {
  embed_tokens = register_module("embed_tokens", torch::nn::Embedding(config.vocab_size, config.hidden_size));
  embed_positions = register_module("embed_positions", torch::nn::Embedding(config.max_positions, config.hidden_size));
  layers = register_module("layers", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < config.num_layers; ++i) layers->push_back(DecoderLayer(config));
  norm = register_module("norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({config.hidden_size})));
  lm_head = register_module("lm_head", torch::nn::Linear(torch::nn::LinearOptions(config.hidden_size, config.vocab_size).bias(false)));
}

torch::Tensor TinyCausalLmImpl::forward(const torch::Tensor& input_ids, const torch::Tensor& attention_mask) {
  const auto length = input_ids.size(1);
  // A later position would index past the end of embed_positions.
  if (length > config_.max_positions) {
    throw std::invalid_argument("A sequence of " + std::to_string(length) + " tokens exceeds the model's " +
                                std::to_string(config_.max_positions) + " positions");
  }
  const auto device = input_ids.device();
  const auto positions = torch::arange(length, torch::TensorOptions().dtype(torch::kLong).device(device));
  // Causal, and never towards padding; each position may always see itself, so no row of
  // the attention is empty.
  const auto causal = torch::ones({length, length}, torch::TensorOptions().dtype(torch::kBool).device(device)).tril();
  const auto diagonal = torch::eye(length, torch::TensorOptions().dtype(torch::kBool).device(device));
  const auto real_keys = attention_mask.to(torch::kBool).view({input_ids.size(0), 1, 1, length});
  // Broadcasts to [batch, 1, length, length]. For the mask 0 1 1, row 0 sees only itself, row 1
  // only position 1, and row 2 positions 1 and 2.
  const auto allowed = causal.logical_and(real_keys.logical_or(diagonal));

  // Positions count from the start of the row, padding included, and one set serves the whole
  // batch.
  auto hidden = embed_tokens(input_ids) + embed_positions(positions);
  for (const auto& layer : *layers) hidden = layer->as<DecoderLayer>()->forward(hidden, allowed);
  return lm_head(norm(hidden));
}

void initialise_weights(TinyCausalLm& model, std::uint64_t seed) {
  torch::NoGradGuard no_grad;
  auto generator = at::detail::createCPUGenerator(seed);
  // One generator serves the parameters in registration order, so reordering or resizing a matrix
  // changes what a seed produces for those after it.
  for (auto& parameter : model->named_parameters()) {
    auto& tensor = parameter.value();
    if (tensor.dim() >= 2) {
      tensor.copy_(at::normal(0.0, 0.02, tensor.sizes(), generator, tensor.options()));
    } else if (parameter.key().ends_with("norm.weight")) {
      tensor.fill_(1.0);
    } else {
      tensor.zero_();
    }
  }
}

// With 4 tokens, the scores at positions 0, 1, 2 are compared with labels 1, 2, 3; the last
// position has nothing to predict. Labels of -100 are left out of the mean.
torch::Tensor causal_lm_loss(const torch::Tensor& logits, const torch::Tensor& labels) {
  const auto length = logits.size(1);
  if (length < 2) throw std::invalid_argument("A training text needs at least two tokens");
  const auto predicted = logits.slice(1, 0, length - 1).to(torch::kFloat);
  const auto expected = labels.slice(1, 1, length);
  return F::cross_entropy(predicted.reshape({-1, predicted.size(-1)}), expected.reshape({-1}),
                          F::CrossEntropyFuncOptions().ignore_index(-100));
}

void inject_adapters(TinyCausalLm& model, const LoraSettings& settings) {
  // The settings are checked before any layer changes, so a refusal here leaves the model as it
  // was.
  if (settings.task_type != "CAUSAL_LM") throw std::invalid_argument("Unsupported adapter task type: " + settings.task_type);
  if (settings.rank < 1) throw std::invalid_argument("The adapter rank must be at least 1");
  if (settings.dropout < 0.0 || settings.dropout >= 1.0) throw std::invalid_argument("The adapter dropout must lie in [0, 1)");

  const auto targeted = [&](const std::string& name) {
    for (const auto& target : settings.target_modules) {
      // q_proj matches layers.0.self_attn.q_proj; the dot stops it from matching a name that
      // merely ends in the same letters.
      if (name == target || name.ends_with("." + target)) return true;
    }
    return false;
  };
  int attached = 0;
  for (const auto& item : model->named_modules()) {
    // lm_head is a plain torch linear layer, so naming it as a target attaches nothing.
    auto layer = std::dynamic_pointer_cast<AdaptableLinearImpl>(item.value());
    if (!layer || !targeted(item.key())) continue;
    // Seeding by layer name gives a layer the same A matrix whichever other layers are targeted.
    layer->attach_adapter(settings, seed_for(item.key()));
    ++attached;
  }
  // Going on would freeze every weight and leave nothing to train.
  if (attached == 0) {
    std::string names;
    for (const auto& target : settings.target_modules) names += (names.empty() ? "" : ", ") + target;
    throw std::invalid_argument("Target modules [" + names + "] not found in the base model");
  }
  // Runs after attaching, so the new matrices are recognised by name and keep the setting
  // attach_adapter gave them.
  for (auto& parameter : model->named_parameters()) {
    const bool adapter_weight = parameter.key().ends_with("lora_A") || parameter.key().ends_with("lora_B");
    if (!adapter_weight) parameter.value().set_requires_grad(false);
  }
}

}  // namespace ravik::finetuning::stack
