#pragma once
// Which files of a model folder hold its weights: model.safetensors, or the shards that
// model.safetensors.index.json lists. Weights in any other form are refused, never read.

#include <string>
#include <vector>

#include "ravik/finetuning/stack/model_config.h"

namespace ravik::finetuning::stack {

// Paths of the safetensors files of `folder` (std::runtime_error when there are none, naming
// the pickle-based files found instead, or when the index is malformed or leaves the folder).
std::vector<std::string> safetensors_files(const std::string& folder);

// Refuses (std::runtime_error naming the tensor and file) weights in `files` whose names and
// shapes are not exactly those `config` calls for, reading only the files' headers, so that a
// configuration that does not describe its weights is refused before anything is allocated.
void check_weight_layout(const std::vector<std::string>& files, const DecoderConfig& config);

}  // namespace ravik::finetuning::stack
