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
// choice, not the user's: which keys may go there is settled in key_binding.h. When a
// configuration file of the working directory chose the workspace folder (or set OPENAI_BASE_URL
// or OLLAMA_HOST), the servers it leads to are asked only when the environment names them too.
//
// A default_model that no list holds is asked of the server OPENAI_BASE_URL names in the process
// environment, when it names one other than the provider's own endpoint; otherwise it is looked
// up on the Ollama server.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  std::string ollama_host_set_in;  // the file that set ollama_host; empty as for openai_base_url
  std::string models_file;  // no extra models when empty or missing
  // The configuration file that moved the workspace folder holding models_file; empty when the
  // user's own settings chose it.
  std::string models_file_chosen_in;
  Environment environment;  // where hosted models' key variables are read
  std::chrono::seconds reply_timeout{120};
  // Shows the user one line about a choice they may not expect; each line once per library.
  std::function<void(const std::string&)> notify;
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

// The server that would say whether it serves a model could not be asked: unreachable, no
// reply in time, or no model list in its reply. The message names its address.
class ModelServerError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ModelServerError"; }
};

// The model's server was named through a configuration file of the working directory, and the
// environment does not name it. The message names the server and the files.
class ServerNotChosenError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ServerNotChosenError"; }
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
    // What becomes of models.yaml's default_model when it names none of `models`; nullopt when
    // it names one, or no default_model is named.
    std::optional<std::string> unlisted_default;
  };
  // available_models(), whether Ollama's models could be asked for, and whether the named
  // default_model is among them.
  ModelListing list_models() const;

  // The model with this identifier (an Ollama model also by its name without ":latest").
  // Raises UnknownModelError, naming the Ollama server asked and what it offers;
  // ModelServerError when the model is not known otherwise and the Ollama server could not be
  // asked; NeedsKeyError for a hosted model without a known key when models.yaml names another
  // model as default_model (that one serves in its place), or when its server is not one that
  // OPENAI_BASE_URL names in the process environment (a local server mostly needs no key, so it
  // is asked without one); KeyBindingError for a hosted model with a key whose server a file
  // named (no key of the user's may go there); ServerNotChosenError for a model whose server was
  // named through a configuration file of the working directory and not by the environment.
  // A hosted model that serves with a key although models.yaml names another default_model is
  // told through `notify`.
  Model get_model(const std::string& model_id) const;

  // The model named by models.yaml's default_model, else gpt-4o-mini; fails as get_model, its
  // messages saying why the server was asked.
  Model get_default_model() const;

  // The servers (origins) that the entries of models.yaml name with a base_url, in file order,
  // each once. A models file that cannot be read names none.
  std::vector<std::string> models_file_servers() const;

 private:
  struct ModelsFile {
    std::vector<ModelEntry> entries;
    std::optional<std::string> default_model;
  };

  // Ollama's models, or why the server could not be asked.
  struct OllamaListing {
    std::vector<ModelEntry> entries;
    std::optional<std::string> failure;
    // How the server answered when its reply held no model list; nullopt when it held one.
    std::optional<std::string> no_list;
  };

  // The notices given so far; shared by copies of the library, like the servers.
  struct GivenNotices {
    std::mutex mutex;
    std::set<std::string> lines;
  };

  ModelsFile read_models_file() const;
  // get_model, for an identifier that models.yaml names as default_model when `as_default`.
  Model find_model(const std::string& model_id, const ModelsFile& file, bool as_default) const;
  // Why the Ollama server was asked for a model no list holds, for messages.
  std::string ollama_lookup_reason(bool as_default) const;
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
  // Raises ServerNotChosenError when a configuration file of the working directory led to the
  // entry's server and the environment does not name it.
  void check_server_chosen(const ModelEntry& entry) const;
  // Tells the user, once, that a key lets the entry's hosted model serve in place of the named
  // default.
  void tell_key_serves(const ModelEntry& entry, const std::optional<std::string>& named_default) const;

  ClientSettings settings_;
  StoredKeyProbe has_stored_key_;
  std::vector<std::string> shared_key_origins_;  // the servers the user chose for keys
  // The server OPENAI_BASE_URL names in the process environment, when it is not the provider's
  // own endpoint; empty otherwise.
  std::string keyless_origin_;
  // The servers of OPENAI_BASE_URL and OLLAMA_HOST that no file set: the user's (or the
  // program's) own choice.
  std::vector<std::string> user_origins_;
  std::shared_ptr<ModelServers> servers_;
  std::shared_ptr<GivenNotices> given_notices_;
};

}  // namespace ravik::llm::client
