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
// An entry with the id of a well-known model replaces it. A base_url given here is a file's
// choice, not the user's: which keys may go there is settled in key_binding.h.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/llm/client/model.h"
#include "ravik/llm/client/model_servers.h"

namespace ravik::llm::client {

// The provider's own endpoint for the well-known hosted models.
inline constexpr const char* kOpenAiEndpoint = "https://api.openai.com/v1";

// Looks up an environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

struct ClientSettings {
  std::string openai_base_url = kOpenAiEndpoint;
  // The file that set openai_base_url; empty when the process environment or the default did.
  // A base URL from a file never receives a provider's shared key (see key_binding.h).
  std::string openai_base_url_set_in;
  std::string ollama_host = "http://127.0.0.1:11434";
  std::string models_file;  // no extra models when empty or missing
  Environment environment;  // where hosted models' key variables are read
  std::chrono::seconds reply_timeout{120};
};

// True when a key is stored for the model identifier, its own or its provider's shared one.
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

// The server that would say whether it serves a model could not be asked: unreachable, or no
// reply in time. The message names its address.
class ModelServerError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ModelServerError"; }
};

class ModelLibrary {
 public:
  ModelLibrary(ClientSettings settings, StoredKeyProbe has_stored_key);

  // Every model, usable or not: well-known ones, then those of models.yaml, then Ollama's.
  // An unreachable Ollama server adds nothing. A malformed models.yaml raises InvalidValueError.
  std::vector<Model> available_models() const;

  struct ModelListing {
    std::vector<Model> models;
    // Why the Ollama server could not be reached; nullopt when it answered.
    std::optional<std::string> ollama_unreachable;
  };
  // available_models(), and whether Ollama's models could be asked for.
  ModelListing list_models() const;

  // The model with this identifier (an Ollama model also by its name without ":latest").
  // Raises UnknownModelError; ModelServerError when the model is not known otherwise and the
  // Ollama server could not be asked; NeedsKeyError for a hosted model without a known key
  // when models.yaml names another model as default_model (that one serves in its place), or
  // when its server is not one that OPENAI_BASE_URL names in the process environment (a local
  // server mostly needs no key, so it is asked without one); KeyBindingError for a hosted model
  // with a key whose server a file named (no key of the user's may go there).
  Model get_model(const std::string& model_id) const;

  // The model named by models.yaml's default_model, else gpt-4o-mini; fails as get_model.
  Model get_default_model() const;

 private:
  struct ModelsFile {
    std::vector<ModelEntry> entries;
    std::optional<std::string> default_model;
  };

  // Ollama's models, or why the server could not be asked.
  struct OllamaListing {
    std::vector<ModelEntry> entries;
    std::optional<std::string> failure;
  };

  ModelsFile read_models_file() const;
  std::vector<ModelEntry> configured_entries(const ModelsFile& file) const;
  OllamaListing ollama_entries() const;
  // Sets which of the user's keys may go to the entry's server.
  ModelEntry scoped(ModelEntry entry, bool well_known_id) const;
  // The value of the entry's key variable when its server may have it.
  std::optional<std::string> environment_key(const ModelEntry& entry) const;
  // The entry as a model this run can call; raises as get_model does.
  Model usable(ModelEntry entry, const std::optional<std::string>& named_default) const;
  // Whether the user has a key for the entry's model at all, stored or in its key variable,
  // wherever that key may go.
  bool has_any_key(const ModelEntry& entry) const;
  // Returns when the entry, a hosted model without a key, may be called without one; raises
  // NeedsKeyError, saying what to do, otherwise.
  void check_keyless_call(const ModelEntry& entry,
                          const std::optional<std::string>& named_default) const;

  ClientSettings settings_;
  StoredKeyProbe has_stored_key_;
  std::vector<std::string> shared_key_origins_;  // the servers the user chose for keys
  // The server OPENAI_BASE_URL names in the process environment, when it is not the provider's
  // own endpoint; empty otherwise.
  std::string keyless_origin_;
  std::shared_ptr<ModelServers> servers_;
};

}  // namespace ravik::llm::client
