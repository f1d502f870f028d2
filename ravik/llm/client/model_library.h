#pragma once
// The models this run can use: well-known hosted models, the entries of `models.yaml` in the
// workspace folder, and the models a reachable Ollama server offers.
//
// models.yaml:
//   default_model: llama3.2:3b          # the default model; "gpt-4o-mini" when not given
//   models:
//     - id: my-model                    # required
//       protocol: openai                # "openai" (chat completions, the default) or "ollama"
//       base_url: http://host:8000/v1   # default: OPENAI_BASE_URL or OLLAMA_HOST
//       description: Served by the lab  # optional
// An entry with the id of a well-known model replaces it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/llm/client/model.h"

namespace ravik::llm::client {

// Looks up an environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

struct ClientSettings {
  std::string openai_base_url = "https://api.openai.com/v1";
  std::string ollama_host = "http://127.0.0.1:11434";
  std::string models_file;  // no extra models when empty or missing
  Environment environment;  // where hosted models' key variables are read

  // OPENAI_BASE_URL and OLLAMA_HOST when set (an OLLAMA_HOST without a scheme is taken as
  // http), models.yaml in `workspace_root`, and the process environment.
  static ClientSettings from_environment(const std::string& workspace_root);
};

// True when a key is stored for the model identifier.
using StoredKeyProbe = std::function<bool(const std::string& model_id)>;

class UnknownModelError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "UnknownModelError"; }
};

// A hosted model for which no key is known.
class NeedsKeyError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "NeedsKeyError"; }
};

class ModelLibrary {
 public:
  ModelLibrary(ClientSettings settings, StoredKeyProbe has_stored_key);

  // Every model, usable or not: well-known ones, then those of models.yaml, then Ollama's.
  // An unreachable Ollama server adds nothing. A malformed models.yaml raises InvalidValueError.
  std::vector<Model> available_models() const;

  // The model with this identifier (an Ollama model also by its name without ":latest").
  // Raises UnknownModelError, or NeedsKeyError for a hosted model without a known key.
  Model get_model(const std::string& model_id) const;

  // The model named by models.yaml's default_model, else gpt-4o-mini; fails as get_model.
  Model get_default_model() const;

 private:
  struct ModelsFile {
    std::vector<ModelEntry> entries;
    std::optional<std::string> default_model;
  };

  ModelsFile read_models_file() const;
  std::vector<ModelEntry> configured_entries(const ModelsFile& file) const;
  std::vector<ModelEntry> ollama_entries() const;
  std::optional<std::string> environment_key(const ModelEntry& entry) const;
  Model usable(ModelEntry entry) const;

  ClientSettings settings_;
  StoredKeyProbe has_stored_key_;
};

}  // namespace ravik::llm::client
