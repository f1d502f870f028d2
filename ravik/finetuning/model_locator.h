#pragma once
// Where a model identifier's checkpoint lies on this machine. Nothing is downloaded: an
// identifier is a folder path ("~" expanded, relative paths from the working directory), or
// "owner/name" found in the standard local cache ($HF_HOME/hub/models--owner--name/snapshots/
// <revision>, HF_HOME defaulting to ~/.cache/huggingface, the revision named by refs/main or
// else the only snapshot) or in WORKSPACE_ROOT/models/owner/name.

#include <optional>
#include <string>
#include <vector>

namespace ravik::finetuning {

struct ModelSearch {
  std::optional<std::string> folder;     // the checkpoint folder, when found
  std::vector<std::string> looked_in;    // every place tried, in order
};

ModelSearch find_local_model(const std::string& model_id, const std::string& workspace_root);

// The folder of `model_id`; FileNotFoundError "Model '<id>' is not available locally (looked in
// ...); downloading is not supported" when there is none.
std::string resolve_local_model(const std::string& model_id, const std::string& workspace_root);

}  // namespace ravik::finetuning
