/*
 * Finds the safetensors files of a model folder and compares the tensors in them with what the
 * configuration expects. safetensors_files settles on one file or on the shards of an index, and
 * check_weight_layout takes paths of that form, merges the tensors of all of them into one table
 * and tests it by count, then name, then shape. The two share no state, and what they refuse is
 * reported as std::runtime_error with the folder, file or tensor in the message.
 */
#include "ravik/finetuning/stack/weight_files.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <utility>
#include <stdexcept>

#include "ravik/finetuning/stack/safetensors.h"

namespace ravik::finetuning::stack {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> shards_of(const fs::path& index_path) {
  std::ifstream in(index_path);
  nlohmann::json index;
  try {
    // A stream that could not be opened reads as empty input, which the parser rejects, so an
    // unreadable index ends in the same error as a malformed one.
    index = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(index_path.string() + " is not JSON: " + error.what());
  }
  const auto map = index.find("weight_map");
  // find also returns end() when the top level is not an object, so an index that is a list or a
  // number is refused here too.
  if (map == index.end() || !map->is_object() || map->empty()) {
    throw std::runtime_error(index_path.string() + " has no weight_map");
  }
  // Many tensors share a shard, so the set keeps one entry per file in sorted order: a in x-2, b
  // in x-1 and c in x-2 give x-1, x-2.
  std::set<std::string> names;
  for (const auto& [tensor, file] : map->items()) {
    // A value that is not a string becomes an empty name, so the test below refuses it along with
    // the real empty ones.
    const auto name = file.is_string() ? file.get<std::string>() : std::string();
    // A shard is a file beside the index: no folder part, so an index cannot point elsewhere.
    if (name.empty() || name != fs::path(name).filename().string() || name == "." || name == "..") {
      throw std::runtime_error(index_path.string() + ": tensor " + tensor + " names an unusable shard file");
    }
    names.insert(name);
  }
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back((index_path.parent_path() / name).string());
  return paths;
}

}  // namespace

std::vector<std::string> safetensors_files(const std::string& folder) {
  const fs::path root(folder);
  // The single file wins when a folder holds both it and an index.
  if (fs::is_regular_file(root / "model.safetensors")) return {(root / "model.safetensors").string()};
  if (fs::is_regular_file(root / "model.safetensors.index.json")) return shards_of(root / "model.safetensors.index.json");
  std::vector<std::string> refused;
  std::error_code error;
  // With the error code passed in, a folder that cannot be opened gives an empty walk and reaches
  // the final "No model weights" error.
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const auto extension = entry.path().extension().string();
    if (extension == ".bin" || extension == ".pt" || extension == ".pth" || extension == ".ckpt") {
      refused.push_back(entry.path().filename().string());
    }
  }
  if (!refused.empty()) {
    std::string names;
    for (const auto& name : refused) names += (names.empty() ? "" : ", ") + name;
    throw std::runtime_error("The weights in " + folder + " (" + names +
                             ") are in a format that can carry code; only safetensors weights are loaded "
                             "(model.safetensors or model.safetensors.index.json)");
  }
  throw std::runtime_error("No model weights in " + folder + " (model.safetensors or model.safetensors.index.json missing)");
}

void check_weight_layout(const std::vector<std::string>& files, const DecoderConfig& config) {
  std::map<std::string, std::pair<std::vector<std::int64_t>, std::string>> found;  // name -> shape, file
  for (const auto& path : files) {
    const SafetensorsFile file(path);
    for (const auto& [name, entry] : file.tensors()) {
      // A tied checkpoint may still carry its output matrix; it equals the embedding.
      if (name == "lm_head.weight" && config.tie_word_embeddings) continue;
      found.emplace(name, std::make_pair(entry.shape, path));
    }
  }
  // Used in messages only; it is taken from the first path, and an empty list leaves it blank.
  const auto folder = files.empty() ? std::string() : fs::path(files.front()).parent_path().string();
  // Counted before listing, so that a configuration claiming absurdly many layers is refused
  // without enumerating them.
  if (found.size() != config.weight_count()) {
    throw std::runtime_error("The weights in " + folder + " hold " + std::to_string(found.size()) +
                             " tensors; its config.json describes " + std::to_string(config.weight_count()));
  }
  // Since the counts already agree, finding each expected name also rules out extra tensors: with
  // a and b expected and a and c present, both count 2 and b is reported missing.
  for (const auto& [name, shape] : config.weight_shapes()) {
    const auto tensor = found.find(name);
    if (tensor == found.end()) throw std::runtime_error("Tensor " + name + " is missing from the weights in " + folder);
    if (tensor->second.first != shape) {
      const auto text = [](const std::vector<std::int64_t>& dimensions) {
        std::string result = "[";
        // A length above 1 means a dimension already follows the bracket, so 64 and 32 print as
        // [64, 32].
        for (const auto dimension : dimensions) result += (result.size() > 1 ? ", " : "") + std::to_string(dimension);
        return result + "]";
      };
      throw std::runtime_error("Tensor " + name + " in " + tensor->second.second + " has shape " +
                               text(tensor->second.first) + ", the model expects " + text(shape));
    }
  }
}

}  // namespace ravik::finetuning::stack
