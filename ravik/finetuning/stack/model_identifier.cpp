/*
 * Sorts a model identifier into an existing folder or a bare name, and hashes a name into a seed.
 */
#include "ravik/finetuning/stack/model_identifier.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ravik::finetuning::stack {

std::optional<std::string> local_model_folder(const std::string& model_id) {
  if (model_id.empty()) throw std::invalid_argument("The model identifier is empty");
  std::error_code error;
  // The error_code overload makes a failed lookup read as no folder instead of throwing, so the
  // path test below decides.
  if (std::filesystem::is_directory(model_id, error)) return model_id;
  const bool written_as_path = model_id.starts_with('/') || model_id.starts_with("./") ||
                               model_id.starts_with("../") || model_id.starts_with('~');
  if (written_as_path) throw std::runtime_error("No model folder at " + model_id);
  return std::nullopt;
}

unsigned long long seed_for(const std::string& model_id) {
  // FNV-1a: the same name gives the same model on every machine and in every run.
  unsigned long long hash = 14695981039346656037ULL;
  // Bytes are taken unsigned: a sign-extended 0x80 would flip the upper hash bits.
  for (const unsigned char c : model_id) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace ravik::finetuning::stack
