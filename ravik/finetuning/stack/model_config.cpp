/*
 * Turns a checkpoint's config.json into a checked DecoderConfig and derives from it the sizes and
 * names of the weights. read_decoder_config opens and parses the file, then hands the JSON to
 * decoder_config_from, which fills in defaults and throws std::runtime_error for what it does not
 * support. parameter_count, weight_count and weight_shapes describe the same set of tensors in
 * three ways, so a change to the layer layout or to the bias rules has to be made in all of them.
 */
#include "ravik/finetuning/stack/model_config.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ravik/finetuning/stack/model_json.h"
#include "ravik/finetuning/stack/saturating.h"

namespace ravik::finetuning::stack {
namespace {

// A missing key, null, zero, a negative number and a float such as 4096.0 all end in the same
// error, which starts with `where`.
std::int64_t positive(const nlohmann::json& config, const char* key, const std::string& where) {
  const auto found = config.find(key);
  if (found == config.end() || !found->is_number_integer() || found->get<std::int64_t>() <= 0) {
    throw std::runtime_error(where + ": \"" + key + "\" must be a positive integer");
  }
  return found->get<std::int64_t>();
}

// An explicit null counts as absent. A value of the wrong type makes get throw a JSON exception,
// which decoder_config_from rethrows with the file's name.
template <class T>
T optional_value(const nlohmann::json& config, const char* key, T fallback) {
  const auto found = config.find(key);
  return found == config.end() || found->is_null() ? fallback : found->get<T>();
}

std::optional<Llama3RopeScaling> rope_scaling_of(const nlohmann::json& config, const std::string& where) {
  const auto found = config.find("rope_scaling");
  if (found == config.end() || found->is_null()) return std::nullopt;
  // "rope_type" takes precedence over "type". With neither present the JSON null is dumped as
  // "null" below and refused as an unsupported type.
  const auto type = found->contains("rope_type") ? found->at("rope_type") : found->value("type", nlohmann::json());
  const auto name = type.is_string() ? type.get<std::string>() : type.dump();
  if (name == "default") return std::nullopt;
  if (name != "llama3") throw std::runtime_error(where + ": rope_scaling type " + name + " is not supported (only llama3)");
  Llama3RopeScaling scaling;
  // These four have no fallback here: at() throws on a missing key, so the struct's default values
  // are not used silently.
  scaling.factor = found->at("factor").get<double>();
  scaling.low_freq_factor = found->at("low_freq_factor").get<double>();
  scaling.high_freq_factor = found->at("high_freq_factor").get<double>();
  scaling.original_max_position_embeddings = found->at("original_max_position_embeddings").get<std::int64_t>();
  // The high factor must be strictly above the low one; equal factors are refused too.
  if (scaling.factor <= 0 || scaling.low_freq_factor <= 0 || scaling.high_freq_factor <= scaling.low_freq_factor ||
      scaling.original_max_position_embeddings <= 0) {
    throw std::runtime_error(where + ": unusable llama3 rope_scaling values");
  }
  return scaling;
}

}  // namespace

// Must equal the summed sizes of weight_shapes, but is computed without building the map and with
// saturation, so it can be called on sizes too large to multiply.
std::uint64_t DecoderConfig::parameter_count() const {
  const auto u = [](std::int64_t value) { return static_cast<std::uint64_t>(value); };
  const auto add = saturating_add;
  const auto mul = saturating_mul;
  const auto q_size = mul(u(num_attention_heads), u(head_dim));
  const auto kv_size = mul(u(num_key_value_heads), u(head_dim));
  const auto projections = add(q_size, mul(2, kv_size));
  // q, k and v read hidden_size and o_proj maps q_size back to it. With hidden_size 8, 2 heads of
  // size 4 and 1 key/value head: q_size 8, kv_size 4, so 8 * (8 + 2 * 4) + 8 * 8 = 192.
  auto attention = add(mul(u(hidden_size), projections), mul(q_size, u(hidden_size)));
  if (attention_bias) attention = add(attention, projections);
  auto mlp = mul(3, mul(u(hidden_size), u(intermediate_size)));
  // A bias has one value per output: intermediate_size for gate_proj and up_proj, hidden_size for
  // down_proj.
  if (mlp_bias) mlp = add(mlp, add(mul(2, u(intermediate_size)), u(hidden_size)));
  // The last term is the layer's two norms; the final norm is added once in the return.
  const auto layer = add(add(attention, mlp), mul(2, u(hidden_size)));
  const auto embeddings = mul(mul(u(vocab_size), u(hidden_size)), tie_word_embeddings ? 1 : 2);
  return add(add(mul(u(num_hidden_layers), layer), embeddings), u(hidden_size));
}

std::uint64_t DecoderConfig::weight_count() const {
  // Nine is four attention matrices, three MLP matrices and two norms. Two layers with attention
  // bias and an untied output give 2 * 12 + 3 = 27, the number of entries weight_shapes would
  // list.
  const std::uint64_t per_layer = 9 + (attention_bias ? 3 : 0) + (mlp_bias ? 3 : 0);
  return saturating_add(saturating_mul(static_cast<std::uint64_t>(num_hidden_layers), per_layer),
                        tie_word_embeddings ? 2 : 3);
}

// The products here are plain signed ones and the map grows with the layer count, so the sizes
// must already be known to be reasonable.
std::map<std::string, std::vector<std::int64_t>> DecoderConfig::weight_shapes() const {
  const auto q_size = num_attention_heads * head_dim;
  const auto kv_size = num_key_value_heads * head_dim;
  std::map<std::string, std::vector<std::int64_t>> shapes = {{"model.embed_tokens.weight", {vocab_size, hidden_size}},
                                                             {"model.norm.weight", {hidden_size}}};
  if (!tie_word_embeddings) shapes["lm_head.weight"] = {vocab_size, hidden_size};
  for (std::int64_t layer = 0; layer < num_hidden_layers; ++layer) {
    const auto prefix = "model.layers." + std::to_string(layer) + ".";
    const auto linear = [&](const std::string& name, std::int64_t in, std::int64_t out, bool bias) {
      // Stored as [out, in], the transpose of the reading order, because the layer computes x W^T.
      shapes[prefix + name + ".weight"] = {out, in};
      if (bias) shapes[prefix + name + ".bias"] = {out};
    };
    linear("self_attn.q_proj", hidden_size, q_size, attention_bias);
    linear("self_attn.k_proj", hidden_size, kv_size, attention_bias);
    linear("self_attn.v_proj", hidden_size, kv_size, attention_bias);
    // o_proj has no bias even when attention_bias is set, which is why both counts above add three
    // attention biases rather than four.
    linear("self_attn.o_proj", q_size, hidden_size, false);
    linear("mlp.gate_proj", hidden_size, intermediate_size, mlp_bias);
    linear("mlp.up_proj", hidden_size, intermediate_size, mlp_bias);
    linear("mlp.down_proj", intermediate_size, hidden_size, mlp_bias);
    shapes[prefix + "input_layernorm.weight"] = {hidden_size};
    shapes[prefix + "post_attention_layernorm.weight"] = {hidden_size};
  }
  return shapes;
}

DecoderConfig decoder_config_from(const nlohmann::json& config, const std::string& where) {
  if (!config.is_object()) throw std::runtime_error(where + ": not a JSON object");
  DecoderConfig result;
  // Only JSON exceptions are caught below; the runtime_errors thrown inside already name `where`
  // and pass through unchanged.
  try {
    result.model_type = config.value("model_type", std::string());
    if (result.model_type != "llama" && result.model_type != "qwen2") {
      throw std::runtime_error(where + ": model_type \"" + result.model_type +
                               "\" is not supported (only \"llama\" and \"qwen2\")");
    }
    const auto activation = optional_value<std::string>(config, "hidden_act", "silu");
    if (activation != "silu") throw std::runtime_error(where + ": hidden_act \"" + activation + "\" is not supported (only \"silu\")");
    result.vocab_size = positive(config, "vocab_size", where);
    result.hidden_size = positive(config, "hidden_size", where);
    result.intermediate_size = positive(config, "intermediate_size", where);
    result.num_hidden_layers = positive(config, "num_hidden_layers", where);
    result.num_attention_heads = positive(config, "num_attention_heads", where);
    // Without this key each query head has its own key/value head.
    result.num_key_value_heads = config.contains("num_key_value_heads") && !config.at("num_key_value_heads").is_null()
                                     ? positive(config, "num_key_value_heads", where)
                                     : result.num_attention_heads;
    // An explicit head_dim need not multiply out to hidden_size, so other code has to use
    // num_attention_heads * head_dim for the projection width. The derived value is an integer
    // division: 10 / 4 gives 2 and a width of 8.
    result.head_dim = config.contains("head_dim") && !config.at("head_dim").is_null()
                          ? positive(config, "head_dim", where)
                          : result.hidden_size / result.num_attention_heads;
    result.max_position_embeddings = positive(config, "max_position_embeddings", where);
    result.rms_norm_eps = optional_value<double>(config, "rms_norm_eps", 1e-6);
    result.rope_theta = optional_value<double>(config, "rope_theta", 10000.0);
    result.rope_scaling = rope_scaling_of(config, where);
    result.tie_word_embeddings = optional_value<bool>(config, "tie_word_embeddings", false);
    // For qwen2 the file's attention_bias is not consulted, and neither is mlp_bias on the next
    // line, which stays false.
    result.attention_bias = result.model_type == "qwen2" || optional_value<bool>(config, "attention_bias", false);
    result.mlp_bias = result.model_type == "llama" && optional_value<bool>(config, "mlp_bias", false);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(where + ": " + error.what());
  }
  // Each key/value head serves an equal group of query heads: 12 and 4 make groups of 3, while 12
  // and 5 are refused.
  if (result.num_attention_heads % result.num_key_value_heads != 0) {
    throw std::runtime_error(where + ": num_attention_heads must be a multiple of num_key_value_heads");
  }
  // Rotary positions rotate values in pairs, one from each half of the head, so an odd size would
  // leave one without a partner.
  if (result.head_dim % 2 != 0) throw std::runtime_error(where + ": the head size must be even for rotary positions");
  return result;
}

DecoderConfig read_decoder_config(const std::string& folder) {
  const auto path = (std::filesystem::path(folder) / "config.json").string();
  std::ifstream in(path);
  if (!in) throw std::runtime_error("No config.json in " + folder);
  nlohmann::json config;
  try {
    config = parse_model_json<nlohmann::json>(in, path);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(path + " is not JSON: " + error.what());
  }
  // Called outside the try block, so an unsupported setting is not reported as a file that is not
  // JSON.
  return decoder_config_from(config, path);
}

}  // namespace ravik::finetuning::stack
