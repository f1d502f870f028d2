/*
 * Turns a model identifier into a checkpoint folder by trying places in a fixed order and stopping
 * at the first that is a directory. find_local_model notes each place before testing it, so a
 * failed search still carries the list that resolve_local_model puts in its error. Only the
 * presence of a folder is tested here; the model files inside are not opened.
 */
#include "ravik/finetuning/model_locator.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/text.h"

namespace ravik::finetuning {
namespace {

// "owner/name" with two plain parts; anything else can only be a folder path.
bool is_repository_name(const std::string& model_id) {
  // Exactly one slash is allowed: "a/b" passes, "a" and "a/b/c" do not. Parts such as ".." or "~x"
  // are refused because both parts are later joined into paths.
  const auto slash = model_id.find('/');
  if (slash == std::string::npos || model_id.find('/', slash + 1) != std::string::npos) return false;
  const auto owner = model_id.substr(0, slash);
  const auto name = model_id.substr(slash + 1);
  const auto plain = [](const std::string& part) { return !part.empty() && part != "." && part != ".." && !part.starts_with('~'); };
  return plain(owner) && plain(name);
}

std::string cache_root() {
  const char* hf_home = std::getenv("HF_HOME");
  return hf_home != nullptr && *hf_home != '\0' ? paths::expanduser(hf_home)
                                                 : paths::join(paths::home_dir(), ".cache", "huggingface");
}

// The snapshot refs/main names, else the only snapshot there is.
std::optional<std::string> cached_snapshot(const std::string& repository) {
  // Reading with >> drops the newline after the revision. One that holds a slash or is ".." is
  // ignored, so the joined path cannot leave snapshots.
  std::ifstream main_ref(paths::join(repository, "refs", "main"));
  std::string revision;
  if (main_ref >> revision && revision.find('/') == std::string::npos && revision != "..") {
    const auto folder = paths::join(repository, "snapshots", revision);
    if (paths::is_directory(folder)) return folder;
  }
  std::vector<std::string> snapshots;
  // With an error code, a missing snapshots folder gives an empty listing instead of an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(paths::join(repository, "snapshots"), error)) {
    if (entry.is_directory()) snapshots.push_back(entry.path().string());
  }
  // Two or more snapshots without a usable ref are ambiguous, so none is chosen.
  if (snapshots.size() == 1) return snapshots.front();
  return std::nullopt;
}

}  // namespace

ModelSearch find_local_model(const std::string& model_id, const std::string& workspace_root) {
  ModelSearch search;
  if (model_id.empty()) return search;
  // A folder of that name under the working directory wins over the cache, even for "owner/name".
  const auto as_path = paths::expanduser(model_id);
  search.looked_in.push_back(paths::abspath(as_path));
  if (paths::is_directory(as_path)) {
    search.folder = as_path;
    return search;
  }
  if (!is_repository_name(model_id)) return search;
  const auto slash = model_id.find('/');
  const auto repository = paths::join(cache_root(), "hub", "models--" + model_id.substr(0, slash) + "--" + model_id.substr(slash + 1));
  search.looked_in.push_back(paths::join(repository, "snapshots"));
  if (const auto snapshot = cached_snapshot(repository)) {
    search.folder = snapshot;
    return search;
  }
  const auto in_workspace = paths::join(paths::expanduser(workspace_root), "models", model_id);
  search.looked_in.push_back(in_workspace);
  if (paths::is_directory(in_workspace)) search.folder = in_workspace;
  return search;
}

std::string resolve_local_model(const std::string& model_id, const std::string& workspace_root) {
  auto search = find_local_model(model_id, workspace_root);
  if (search.folder) return *search.folder;
  throw FileNotFoundError("Model '" + model_id + "' is not available locally (looked in " +
                          text::join(search.looked_in, ", ") + "); downloading is not supported");
}

}  // namespace ravik::finetuning
