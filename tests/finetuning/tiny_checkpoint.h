/*
 * Builds a small model folder on disk for tests that need one to load. The options become a
 * config, that config alone decides the tensor names and shapes, a fill function gives the tensors
 * values, and the writer packs them into one file or several. Since shapes are read after
 * extra_config is merged in, a test can resize the model there and the weights follow. Nothing is
 * kept between calls, so equal options in one build give equal files.
 */
#pragma once
// Tiny checkpoints in the published folder layout, written by the tests themselves: config.json,
// safetensors weights (F32 or BF16, one file or shards with an index), tokenizer.json (byte-level
// BPE over the 256 byte symbols and a few merges) and tokenizer_config.json. The weights are
// random; nothing here stands in for a real model outside the tests.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik::testing_support {

struct TinyCheckpointOptions {
  std::string model_type = "llama";  // or "qwen2"
  std::string dtype = "F32";         // or "BF16"
  int shards = 1;                    // more than one: model-0000N-of-0000M.safetensors with an index
  std::uint32_t seed = 7;
  double scale = 0.08;               // standard deviation of the matrices
  bool closed_form = false;          // weights from closed_form_value instead of the random generator
  Json extra_config = Json::object();  // merged into config.json
};

// Ids 0 to 255 are bytes, 256 to 258 the merged tokens and 259 ends a text, so 260 to 263 have an
// embedding row but no token.
inline constexpr std::int64_t kTinyVocab = 264;
inline constexpr const char* kTinyEndOfText = "<|endoftext|>";
inline constexpr std::int64_t kTinyEndOfTextId = 259;

// The printable stand-ins that byte-level BPE uses for the 256 byte values.
inline std::string byte_symbol(int byte) {
  int code = byte;
  const bool printable = (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) || (byte >= 0xAE && byte <= 0xFF);
  // A byte outside the printable ranges gets 256 plus the number of such bytes below it. For the
  // space, 32, all 32 lower bytes count, so its code is 288, the Ġ seen in the merges.
  if (!printable) {
    int shifted = 0;
    for (int b = 0; b < byte; ++b) {
      if (!((b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF))) ++shifted;
    }
    code = 256 + shifted;
  }
  std::string utf8;
  if (code < 0x80) {
    utf8 += static_cast<char>(code);
  } else {
    // Two UTF-8 bytes are enough, since the largest code is 323, for byte 0xAD. The code 288
    // becomes 0xC4 0xA0.
    utf8 += static_cast<char>(0xC0 | (code >> 6));
    utf8 += static_cast<char>(0x80 | (code & 0x3F));
  }
  return utf8;
}

inline Json tiny_tokenizer_json() {
  Json vocab = Json::object();
  for (int byte = 0; byte < 256; ++byte) vocab[byte_symbol(byte)] = byte;
  // Each merge result needs an id here. A merge listed earlier wins: in " ab" the pair a b joins
  // first, which leaves Ġ and ab, ids 32 and 256.
  vocab["ab"] = 256;
  vocab["Ġa"] = 257;
  vocab["Ġab"] = 258;
  return {
      {"version", "1.0"},
      {"added_tokens", Json::array({{{"id", kTinyEndOfTextId}, {"content", kTinyEndOfText}, {"single_word", false},
                                     {"lstrip", false}, {"rstrip", false}, {"normalized", false}, {"special", true}}})},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model", {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"continuing_subword_prefix", ""},
                 {"end_of_word_suffix", ""}, {"fuse_unk", false}, {"byte_fallback", false}, {"vocab", vocab},
                 {"merges", Json::array({"a b", "Ġ a", "Ġa b"})}}},
  };
}

inline Json tiny_config(const TinyCheckpointOptions& options) {
  Json config = {{"model_type", options.model_type}, {"architectures", Json::array({"TinyForCausalLM"})},
                 {"vocab_size", kTinyVocab}, {"hidden_size", 32}, {"intermediate_size", 64},
                 {"num_hidden_layers", 2}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                 {"max_position_embeddings", 1024}, {"rms_norm_eps", 1e-6}, {"rope_theta", 10000.0},
                 {"hidden_act", "silu"}, {"tie_word_embeddings", options.model_type == "qwen2"},
                 {"torch_dtype", options.dtype == "BF16" ? "bfloat16" : "float32"}};
  // Runs last so that a test's own keys replace the defaults. The weight bytes still follow
  // options.dtype, so a torch_dtype given here changes only what config.json says.
  config.update(options.extra_config);
  return config;
}

// Names and shapes of every weight the configuration calls for, in checkpoint order.
inline std::vector<std::pair<std::string, std::vector<std::int64_t>>> tiny_weight_shapes(const Json& config) {
  const std::int64_t hidden = config["hidden_size"], inter = config["intermediate_size"], vocab = config["vocab_size"];
  const std::int64_t heads = config["num_attention_heads"], kv_heads = config["num_key_value_heads"];
  // Whole-number division, so hidden_size has to be a multiple of the head count. With the
  // defaults head_dim is 32 / 4 = 8, which makes q_proj 32 x 32 and k_proj and v_proj 16 x 32.
  const std::int64_t head_dim = hidden / heads;
  const bool qwen2 = config["model_type"] == "qwen2";
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes = {{"model.embed_tokens.weight", {vocab, hidden}}};
  for (int layer = 0; layer < config["num_hidden_layers"].get<int>(); ++layer) {
    const auto prefix = "model.layers." + std::to_string(layer) + ".";
    shapes.push_back({prefix + "self_attn.q_proj.weight", {heads * head_dim, hidden}});
    shapes.push_back({prefix + "self_attn.k_proj.weight", {kv_heads * head_dim, hidden}});
    shapes.push_back({prefix + "self_attn.v_proj.weight", {kv_heads * head_dim, hidden}});
    if (qwen2) {
      shapes.push_back({prefix + "self_attn.q_proj.bias", {heads * head_dim}});
      shapes.push_back({prefix + "self_attn.k_proj.bias", {kv_heads * head_dim}});
      shapes.push_back({prefix + "self_attn.v_proj.bias", {kv_heads * head_dim}});
    }
    shapes.push_back({prefix + "self_attn.o_proj.weight", {hidden, heads * head_dim}});
    shapes.push_back({prefix + "mlp.gate_proj.weight", {inter, hidden}});
    shapes.push_back({prefix + "mlp.up_proj.weight", {inter, hidden}});
    shapes.push_back({prefix + "mlp.down_proj.weight", {hidden, inter}});
    shapes.push_back({prefix + "input_layernorm.weight", {hidden}});
    shapes.push_back({prefix + "post_attention_layernorm.weight", {hidden}});
  }
  shapes.push_back({"model.norm.weight", {hidden}});
  // A tied model reuses the embedding matrix for its output. With the default two layers this
  // gives 21 tensors for llama and 26 for qwen2.
  if (!config["tie_word_embeddings"].get<bool>()) shapes.push_back({"lm_head.weight", {vocab, hidden}});
  return shapes;
}

// The values are flat, and their count must equal the product of shape: the writer takes the byte
// range from values and does not compare the two.
struct NamedValues {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// BF16 keeps the upper half of a float, rounded to nearest even.
inline std::uint16_t to_bf16(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Adding 0x7FFF carries into the upper half only when the lower half is above 0x8000. The extra
  // bit, the lowest one of the upper half, makes an exact tie carry when that half is odd. So
  // 0x3F808000 gives 0x3F80, while 0x3F818000 gives 0x3F82.
  return static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

inline void write_test_safetensors(const std::string& path, const std::vector<NamedValues>& tensors, const std::string& dtype) {
  Json header = Json::object();
  std::string data;
  for (const auto& tensor : tensors) {
    // Offsets count from the start of the data part, not of the file, and the end is exclusive. An
    // F32 embedding of 264 x 32 values takes [0, 33792], and the next tensor begins at 33792.
    const auto begin = data.size();
    for (const float value : tensor.values) {
      if (dtype == "BF16") {
        const auto half = to_bf16(value);
        data.append(reinterpret_cast<const char*>(&half), 2);
      } else {
        data.append(reinterpret_cast<const char*>(&value), 4);
      }
    }
    header[tensor.name] = {{"dtype", dtype}, {"shape", tensor.shape}, {"data_offsets", {begin, data.size()}}};
  }
  const auto text = header.dump();
  const std::uint64_t length = text.size();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&length), 8);
  out << text << data;
}

inline std::vector<NamedValues> tiny_weights(const Json& config, std::uint32_t seed, double scale) {
  // One generator runs through all tensors in list order, so adding or resizing one changes the
  // values of those after it. The standard does not fix the distribution's algorithm, so another
  // standard library can give other numbers for the same seed.
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, static_cast<float>(scale));
  std::vector<NamedValues> weights;
  for (const auto& [name, shape] : tiny_weight_shapes(config)) {
    std::int64_t count = 1;
    for (const auto dimension : shape) count *= dimension;
    std::vector<float> values(static_cast<std::size_t>(count));
    // Matches both layer norms of each block and the final model.norm. They multiply the
    // activations, so values near zero would all but erase them.
    const bool norm = name.ends_with("norm.weight");
    for (auto& value : values) value = norm ? 1.0f + normal(generator) : normal(generator);
    weights.push_back({name, shape, std::move(values)});
  }
  return weights;
}

// A weight any other program can compute without this file's random generator:
// offset + scale * sin(1 + 0.7548776662 (index + 1) + phase / 10), the phase a sum over the name's
// bytes, so tensors of one shape differ. The operations run in this order, in doubles, and round
// to float once, so the values match an outside computation bit for bit.
inline float closed_form_value(const std::string& name, std::size_t index, double scale, double offset = 0.0) {
  long phase = 0;
  // Weighting each byte by its position makes names with the same letters in another order differ.
  // For "ab" the phase is 1 * 97 + 2 * 98 = 293 and the shift 29.3; the remainder by 997 keeps the
  // shift below 100.
  for (std::size_t k = 0; k < name.size(); ++k) phase += static_cast<long>(k + 1) * static_cast<unsigned char>(name[k]);
  const double shift = static_cast<double>(phase % 997) / 10.0;
  return static_cast<float>(offset + scale * std::sin(1.0 + 0.7548776662 * static_cast<double>(index + 1) + shift));
}

inline std::vector<float> closed_form_values(const std::string& name, std::int64_t count, double scale, double offset = 0.0) {
  std::vector<float> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = closed_form_value(name, i, scale, offset);
  return values;
}

// Norm weights lie around one, as trained ones do.
inline std::vector<NamedValues> closed_form_weights(const Json& config, double scale) {
  std::vector<NamedValues> weights;
  for (const auto& [name, shape] : tiny_weight_shapes(config)) {
    std::int64_t count = 1;
    for (const auto dimension : shape) count *= dimension;
    const bool norm = name.ends_with("norm.weight");
    // Norms swing by 0.1 around one whatever scale is, unlike in tiny_weights, where scale applies
    // to them too.
    weights.push_back({name, shape, closed_form_values(name, count, norm ? 0.1 : scale, norm ? 1.0 : 0.0)});
  }
  return weights;
}

// The temporary stream closes at the end of the statement, so the file can be read as soon as the
// function returns.
inline void write_json_file(const std::filesystem::path& path, const Json& value) { std::ofstream(path) << value.dump(2); }

// Writes a complete tiny checkpoint into `folder` (created) and returns the folder.
inline std::string write_tiny_checkpoint(const std::string& folder, const TinyCheckpointOptions& options = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const auto config = tiny_config(options);
  write_json_file(fs::path(folder) / "config.json", config);
  write_json_file(fs::path(folder) / "tokenizer.json", tiny_tokenizer_json());
  write_json_file(fs::path(folder) / "tokenizer_config.json", {{"eos_token", kTinyEndOfText}, {"pad_token", nullptr},
                                                               {"model_max_length", 1024}});
  const auto weights =
      options.closed_form ? closed_form_weights(config, options.scale) : tiny_weights(config, options.seed, options.scale);
  if (options.shards <= 1) {
    write_test_safetensors((fs::path(folder) / "model.safetensors").string(), weights, options.dtype);
    return folder;
  }
  Json weight_map = Json::object();
  // Rounds up so that no tensor is left over: 21 tensors in 4 shards are split as 6, 6, 6 and 3.
  // With 10 shards of 3 the last three hold no tensors but are still written.
  const auto per_shard = (weights.size() + options.shards - 1) / options.shards;
  for (int shard = 0; shard < options.shards; ++shard) {
    char name[64];
    std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", shard + 1, options.shards);
    std::vector<NamedValues> part;
    for (std::size_t i = shard * per_shard; i < std::min(weights.size(), (shard + 1) * per_shard); ++i) {
      part.push_back(weights[i]);
      weight_map[weights[i].name] = name;
    }
    write_test_safetensors((fs::path(folder) / name).string(), part, options.dtype);
  }
  write_json_file(fs::path(folder) / "model.safetensors.index.json", {{"metadata", Json::object()}, {"weight_map", weight_map}});
  return folder;
}

}  // namespace ravik::testing_support
