#include "ravik/finetuning/stack/model_config.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ravik::finetuning::stack {
namespace {

std::int64_t positive(const nlohmann::json& config, const char* key, const std::string& where) {
  const auto found = config.find(key);
  if (found == config.end() || !found->is_number_integer() || found->get<std::int64_t>() <= 0) {
    throw std::runtime_error(where + ": \"" + key + "\" must be a positive integer");
  }
  return found->get<std::int64_t>();
}

template <class T>
T optional_value(const nlohmann::json& config, const char* key, T fallback) {
  const auto found = config.find(key);
  return found == config.end() || found->is_null() ? fallback : found->get<T>();
}

std::optional<Llama3RopeScaling> rope_scaling_of(const nlohmann::json& config, const std::string& where) {
  const auto found = config.find("rope_scaling");
  if (found == config.end() || found->is_null()) return std::nullopt;
  const auto type = found->contains("rope_type") ? found->at("rope_type") : found->value("type", nlohmann::json());
  const auto name = type.is_string() ? type.get<std::string>() : type.dump();
  if (name == "default") return std::nullopt;
  if (name != "llama3") throw std::runtime_error(where + ": rope_scaling type " + name + " is not supported (only llama3)");
  Llama3RopeScaling scaling;
  scaling.factor = found->at("factor").get<double>();
  scaling.low_freq_factor = found->at("low_freq_factor").get<double>();
  scaling.high_freq_factor = found->at("high_freq_factor").get<double>();
  scaling.original_max_position_embeddings = found->at("original_max_position_embeddings").get<std::int64_t>();
  if (scaling.factor <= 0 || scaling.low_freq_factor <= 0 || scaling.high_freq_factor <= scaling.low_freq_factor ||
      scaling.original_max_position_embeddings <= 0) {
    throw std::runtime_error(where + ": unusable llama3 rope_scaling values");
  }
  return scaling;
}

}  // namespace

std::int64_t DecoderConfig::parameter_count() const {
  const auto q_size = num_attention_heads * head_dim;
  const auto kv_size = num_key_value_heads * head_dim;
  const auto attention = hidden_size * (q_size + 2 * kv_size) + q_size * hidden_size +
                         (attention_bias ? q_size + 2 * kv_size : 0);
  const auto mlp = 3 * hidden_size * intermediate_size + (mlp_bias ? 2 * intermediate_size + hidden_size : 0);
  const auto layer = attention + mlp + 2 * hidden_size;
  const auto embeddings = vocab_size * hidden_size * (tie_word_embeddings ? 1 : 2);
  return num_hidden_layers * layer + embeddings + hidden_size;
}

DecoderConfig decoder_config_from(const nlohmann::json& config, const std::string& where) {
  if (!config.is_object()) throw std::runtime_error(where + ": not a JSON object");
  DecoderConfig result;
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
    result.num_key_value_heads = config.contains("num_key_value_heads") && !config.at("num_key_value_heads").is_null()
                                     ? positive(config, "num_key_value_heads", where)
                                     : result.num_attention_heads;
    result.head_dim = config.contains("head_dim") && !config.at("head_dim").is_null()
                          ? positive(config, "head_dim", where)
                          : result.hidden_size / result.num_attention_heads;
    result.max_position_embeddings = positive(config, "max_position_embeddings", where);
    result.rms_norm_eps = optional_value<double>(config, "rms_norm_eps", 1e-6);
    result.rope_theta = optional_value<double>(config, "rope_theta", 10000.0);
    result.rope_scaling = rope_scaling_of(config, where);
    result.tie_word_embeddings = optional_value<bool>(config, "tie_word_embeddings", false);
    result.attention_bias = result.model_type == "qwen2" || optional_value<bool>(config, "attention_bias", false);
    result.mlp_bias = result.model_type == "llama" && optional_value<bool>(config, "mlp_bias", false);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(where + ": " + error.what());
  }
  if (result.num_attention_heads % result.num_key_value_heads != 0) {
    throw std::runtime_error(where + ": num_attention_heads must be a multiple of num_key_value_heads");
  }
  if (result.head_dim % 2 != 0) throw std::runtime_error(where + ": the head size must be even for rotary positions");
  return result;
}

DecoderConfig read_decoder_config(const std::string& folder) {
  const auto path = (std::filesystem::path(folder) / "config.json").string();
  std::ifstream in(path);
  if (!in) throw std::runtime_error("No config.json in " + folder);
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(path + " is not JSON: " + error.what());
  }
  return decoder_config_from(config, path);
}

}  // namespace ravik::finetuning::stack
