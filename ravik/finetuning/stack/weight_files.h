#pragma once
// Which files of a model folder hold its weights: model.safetensors, or the shards that
// model.safetensors.index.json lists. Weights in any other form are refused, never read.

#include <string>
#include <vector>

namespace ravik::finetuning::stack {

// Paths of the safetensors files of `folder` (std::runtime_error when there are none, naming
// the pickle-based files found instead, or when the index is malformed or leaves the folder).
std::vector<std::string> safetensors_files(const std::string& folder);

}  // namespace ravik::finetuning::stack
