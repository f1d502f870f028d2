/*
 * Computes next-token logits with a decoder-only transformer, and the training loss on them, using
 * linear layers that can carry a low-rank adapter. The model's forward checks the ids, builds one
 * mask and one pair of rotary tables, and hands both to each layer in turn before the final norm
 * and the projection to the vocabulary. Within a layer, attention and then the gated MLP add their
 * results to the running hidden state. An adapter is attached to a layer at most once at a time;
 * merging folds it into the weight and frees the layer to take another.
 */
#include "ravik/finetuning/stack/decoder_lm.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace ravik::finetuning::stack {

namespace F = torch::nn::functional;

AdaptableLinearImpl::AdaptableLinearImpl(std::int64_t in_features, std::int64_t out_features, bool with_bias) {
  // Weights start as zeros, so the layer outputs zeros until values are copied in. Without a bias
  // the member stays an undefined tensor, which F::linear skips.
  weight = register_parameter("weight", torch::zeros({out_features, in_features}));
  if (with_bias) bias = register_parameter("bias", torch::zeros({out_features}));
}

torch::Tensor AdaptableLinearImpl::forward(const torch::Tensor& input) {
  auto output = F::linear(input, weight, bias);
  if (!has_adapter()) return output;
  // Dropout touches only the adapter's input; the base output above always sees the full input.
  const auto dropped = dropout_ > 0.0 ? F::dropout(input, F::DropoutFuncOptions().p(dropout_).training(is_training())) : input;
  return output + F::linear(F::linear(dropped, lora_A), lora_B) * scaling_;
}

void AdaptableLinearImpl::attach_adapter(const LoraSettings& settings, torch::Generator& generator) {
  if (has_adapter()) throw std::invalid_argument("This layer carries an adapter already");
  const auto in_features = weight.size(1);
  const auto out_features = weight.size(0);
  // Kaiming-uniform with a = sqrt(5), as linear layers start: bound 1 / sqrt(in).
  const double bound = 1.0 / std::sqrt(static_cast<double>(in_features));
  // The values come from the caller's generator, so an equal generator state gives an equal start.
  // With 4096 inputs the bound is 1/64.
  auto a = torch::empty({settings.rank, in_features}).uniform_(-bound, bound, generator);
  lora_A = register_parameter("lora_A", a, !settings.inference_mode);
  // Zeros here make the product of both matrices zero, so attaching an adapter leaves the layer's
  // output unchanged until training moves lora_B.
  lora_B = register_parameter("lora_B", torch::zeros({out_features, settings.rank}), !settings.inference_mode);
  const double rank = settings.rank;
  // With alpha 32 and rank 16 the plain factor is 2, the rank-stabilised one 32 / 4 = 8. The rank
  // was made a double first so that the division keeps its fraction.
  scaling_ = settings.use_rslora ? settings.alpha / std::sqrt(rank) : settings.alpha / rank;
  dropout_ = settings.dropout;
}

void AdaptableLinearImpl::merge_adapter() {
  if (!has_adapter()) return;
  // Autograd refuses an in-place change of a leaf tensor that requires gradients, hence the guard.
  torch::NoGradGuard no_grad;
  // The product has the weight's shape, out by in, and takes the same scaling as in forward, so
  // the merged layer gives the adapted output without dropout, up to rounding.
  weight.add_(torch::mm(lora_B, lora_A), scaling_);
  // The registry and the members each hold a reference. Both must go, or parameters() would go on
  // listing the merged matrices.
  parameters_.erase("lora_A");
  parameters_.erase("lora_B");
  lora_A = torch::Tensor();
  lora_B = torch::Tensor();
}

RmsNormImpl::RmsNormImpl(std::int64_t size, double eps) : eps_(eps) {
  weight = register_parameter("weight", torch::ones({size}));
}

torch::Tensor RmsNormImpl::forward(const torch::Tensor& input) {
  // This is the mean of the squares; no mean is subtracted. For (3, 4) it is 12.5, which scales
  // the vector to about (0.85, 1.13). The eps under the root keeps an all-zero vector finite.
  const auto variance = input.pow(2).mean(-1, /*keepdim=*/true);
  return weight * (input * torch::rsqrt(variance + eps_));
}

namespace {

// Maps (a, b, c, d) to (-c, -d, a, b). Element i is thus paired with element i + half, which
// matches rotary_tables, where both halves carry the same angles.
torch::Tensor rotate_half(const torch::Tensor& x) {
  const auto half = x.size(-1) / 2;
  return torch::cat({-x.slice(-1, half), x.slice(-1, 0, half)}, -1);
}

torch::Tensor apply_rotary(const torch::Tensor& x, const RotaryTables& rotary) {
  return x * rotary.cos + rotate_half(x) * rotary.sin;
}

}  // namespace

AttentionImpl::AttentionImpl(const DecoderConfig& config)
    : heads_(config.num_attention_heads), kv_heads_(config.num_key_value_heads), head_dim_(config.head_dim) {
  const auto hidden = config.hidden_size;
  // The inner width is heads times head_dim and need not equal the hidden size; o_proj maps it
  // back.
  q_proj = register_module("q_proj", AdaptableLinear(hidden, heads_ * head_dim_, config.attention_bias));
  k_proj = register_module("k_proj", AdaptableLinear(hidden, kv_heads_ * head_dim_, config.attention_bias));
  v_proj = register_module("v_proj", AdaptableLinear(hidden, kv_heads_ * head_dim_, config.attention_bias));
  o_proj = register_module("o_proj", AdaptableLinear(heads_ * head_dim_, hidden, false));
}

torch::Tensor AttentionImpl::forward(const torch::Tensor& hidden, const RotaryTables& rotary, const torch::Tensor& mask) {
  const auto batch = hidden.size(0);
  const auto length = hidden.size(1);
  const auto split = [&](const torch::Tensor& projected, std::int64_t heads) {
    return projected.view({batch, length, heads, head_dim_}).transpose(1, 2);
  };
  const auto q = apply_rotary(split(q_proj(hidden), heads_), rotary);
  auto k = apply_rotary(split(k_proj(hidden), kv_heads_), rotary);
  auto v = split(v_proj(hidden), kv_heads_);
  if (kv_heads_ != heads_) {
    // Each key/value head serves a group of consecutive query heads.
    const auto group = heads_ / kv_heads_;
    // The new axis comes right after the head axis, so copies of one head end up side by side:
    // with 8 query and 2 key/value heads, head 0 serves queries 0-3 and head 1 queries 4-7. The
    // query head count must be a multiple of the key/value head count.
    k = k.unsqueeze(2).expand({batch, kv_heads_, group, length, head_dim_}).reshape({batch, heads_, length, head_dim_});
    v = v.unsqueeze(2).expand({batch, kv_heads_, group, length, head_dim_}).reshape({batch, heads_, length, head_dim_});
  }
  auto scores = torch::matmul(q, k.transpose(-2, -1)) * (1.0 / std::sqrt(static_cast<double>(head_dim_)));
  // The mask is added, not multiplied: 0 leaves a score alone, and minus infinity becomes a weight
  // of exactly 0 in the softmax.
  scores = scores + mask;
  const auto context = torch::matmul(torch::softmax(scores, -1), v);
  // After the transpose the memory is no longer contiguous, so view would throw here; reshape
  // copies when needed.
  return o_proj(context.transpose(1, 2).reshape({batch, length, heads_ * head_dim_}));
}

GatedMlpImpl::GatedMlpImpl(const DecoderConfig& config) {
  gate_proj = register_module("gate_proj", AdaptableLinear(config.hidden_size, config.intermediate_size, config.mlp_bias));
  up_proj = register_module("up_proj", AdaptableLinear(config.hidden_size, config.intermediate_size, config.mlp_bias));
  down_proj = register_module("down_proj", AdaptableLinear(config.intermediate_size, config.hidden_size, config.mlp_bias));
}

torch::Tensor GatedMlpImpl::forward(const torch::Tensor& hidden) {
  return down_proj(F::silu(gate_proj(hidden)) * up_proj(hidden));
}

DecoderLayerImpl::DecoderLayerImpl(const DecoderConfig& config) {
  self_attn = register_module("self_attn", Attention(config));
  mlp = register_module("mlp", GatedMlp(config));
  input_layernorm = register_module("input_layernorm", RmsNorm(config.hidden_size, config.rms_norm_eps));
  post_attention_layernorm = register_module("post_attention_layernorm", RmsNorm(config.hidden_size, config.rms_norm_eps));
}

torch::Tensor DecoderLayerImpl::forward(const torch::Tensor& hidden, const RotaryTables& rotary, const torch::Tensor& mask) {
  // Only the input of each sublayer is normalised; the sum takes the hidden state as it is.
  const auto attended = hidden + self_attn(input_layernorm(hidden), rotary, mask);
  return attended + mlp(post_attention_layernorm(attended));
}

DecoderStackImpl::DecoderStackImpl(const DecoderConfig& config) {
  embed_tokens = register_module("embed_tokens", torch::nn::Embedding(config.vocab_size, config.hidden_size));
  layers = register_module("layers", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < config.num_hidden_layers; ++i) layers->push_back(DecoderLayer(config));
  norm = register_module("norm", RmsNorm(config.hidden_size, config.rms_norm_eps));
}

torch::Tensor rotary_inverse_frequencies(const DecoderConfig& config) {
  const auto dim = config.head_dim;
  // With head_dim 8 and rope_theta 10000 this gives 1, 0.1, 0.01 and 0.001, one frequency per pair
  // of elements.
  auto inv_freq = 1.0 / torch::pow(config.rope_theta, torch::arange(0, dim, 2, torch::kLong).to(torch::kFloat) / dim);
  if (!config.rope_scaling) return inv_freq;
  const auto& scaling = *config.rope_scaling;
  const double old_context = static_cast<double>(scaling.original_max_position_embeddings);
  const double low_freq_wavelen = old_context / scaling.low_freq_factor;
  const double high_freq_wavelen = old_context / scaling.high_freq_factor;
  const auto wavelen = 2 * std::numbers::pi / inv_freq;
  // Long wavelengths are slowed by the factor, short ones kept, those between blended smoothly.
  auto scaled = torch::where(wavelen > low_freq_wavelen, inv_freq / scaling.factor, inv_freq);
  // Runs from 0 at the long limit to 1 at the short one. With an old context of 8192 and factors 1
  // and 4 the limits are 8192 and 2048; a wavelength of 4096 gives (2 - 1) / 3 = 1/3. With a
  // scaling factor of 8 that frequency is multiplied by 2/3 / 8 + 1/3 = 5/12. At both limits the
  // blend meets the neighbouring branches, so there is no jump.
  const auto smooth = (old_context / wavelen - scaling.low_freq_factor) / (scaling.high_freq_factor - scaling.low_freq_factor);
  const auto smoothed = (1 - smooth) * scaled / scaling.factor + smooth * scaled;
  const auto medium = (wavelen >= high_freq_wavelen).logical_and(wavelen <= low_freq_wavelen);
  return torch::where(medium, smoothed, scaled);
}

DecoderLmImpl::DecoderLmImpl(const DecoderConfig& config) : config_(config) {
  model = register_module("model", DecoderStack(config));
  if (!config.tie_word_embeddings) {
    lm_head = register_module("lm_head", torch::nn::Linear(torch::nn::LinearOptions(config.hidden_size, config.vocab_size).bias(false)));
  }
  // A plain member, not a registered buffer: it is derived from the configuration and does not
  // appear among the module's saved tensors.
  inv_freq_ = rotary_inverse_frequencies(config);
}

RotaryTables DecoderLmImpl::rotary_tables(std::int64_t length) const {
  // Positions count from column 0 in each row, whatever the attention mask says, which suits
  // padding on the right.
  const auto positions = torch::arange(length, torch::kLong).to(torch::kFloat);
  const auto frequencies = torch::outer(positions, inv_freq_);
  const auto angles = torch::cat({frequencies, frequencies}, -1);
  return {angles.cos(), angles.sin()};
}

torch::Tensor DecoderLmImpl::forward(const torch::Tensor& input_ids, const torch::Tensor& attention_mask) {
  const auto batch = input_ids.size(0);
  const auto length = input_ids.size(1);
  if (length > config_.max_position_embeddings) {
    throw std::invalid_argument("A sequence of " + std::to_string(length) + " tokens exceeds the model's " +
                                std::to_string(config_.max_position_embeddings) + " positions");
  }
  // max and min throw on an empty tensor, so empty input counts as id 0.
  const auto largest = input_ids.numel() > 0 ? input_ids.max().item<std::int64_t>() : 0;
  const auto smallest = input_ids.numel() > 0 ? input_ids.min().item<std::int64_t>() : 0;
  if (smallest < 0 || largest >= config_.vocab_size) {
    throw std::invalid_argument("Token id " + std::to_string(smallest < 0 ? smallest : largest) +
                                " is outside the model's vocabulary of " + std::to_string(config_.vocab_size));
  }
  // Causal, and never towards padding; each position may always see itself, so no row of the
  // softmax is empty.
  auto allowed = torch::ones({length, length}, torch::kBool).tril().view({1, 1, length, length});
  if (attention_mask.defined()) {
    const auto real_keys = attention_mask.to(torch::kBool).view({batch, 1, 1, length});
    // With length 3 and mask 1 1 0, the last row may see columns 0, 1 and, through the identity
    // matrix, itself. A row of nothing but minus infinity would turn into NaN in the softmax.
    allowed = allowed.logical_and(real_keys.logical_or(torch::eye(length, torch::kBool)));
  }
  const auto mask = torch::zeros(allowed.sizes()).masked_fill(allowed.logical_not(), -std::numeric_limits<float>::infinity());

  const auto rotary = rotary_tables(length);
  auto hidden = model->embed_tokens(input_ids);
  for (const auto& layer : *model->layers) {
    if (between_layers) between_layers();
    hidden = layer->as<DecoderLayer>()->forward(hidden, rotary, mask);
    // The callback runs before each layer on the way forward and, through this hook, again when
    // the gradient of the layer's output is known, before the backward pass enters that layer. The
    // hook holds its own copy, so replacing between_layers later does not affect a graph already
    // built.
    if (between_layers && hidden.requires_grad()) {
      hidden.register_hook([check = between_layers](const torch::Tensor&) { check(); });
    }
  }
  hidden = model->norm(hidden);
  // With tied embeddings the embedding matrix, vocabulary by hidden size, serves directly as the
  // output weight.
  return lm_head ? lm_head(hidden) : F::linear(hidden, model->embed_tokens->weight);
}

torch::Tensor causal_lm_loss(const torch::Tensor& logits, const torch::Tensor& labels) {
  const auto length = logits.size(1);
  if (length < 2) throw std::invalid_argument("A training text needs at least two tokens");
  // The logits at position t are scored against the label at t + 1, so labels come in unshifted.
  // With 4 tokens, predictions 0-2 meet labels 1-3; the last prediction has no target. Labels of
  // -100 are left out of the mean.
  const auto predicted = logits.slice(1, 0, length - 1);
  const auto expected = labels.slice(1, 1, length);
  return F::cross_entropy(predicted.reshape({-1, predicted.size(-1)}), expected.reshape({-1}),
                          F::CrossEntropyFuncOptions().ignore_index(-100));
}

}  // namespace ravik::finetuning::stack
