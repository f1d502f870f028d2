#pragma once
// Language models as the gateway uses them: a model sends one prompt (with system text,
// temperature, key and optional token limit) and returns the reply text; a conversation resends
// its earlier exchanges with every prompt.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/json_text.h"
#include "ravik/llm/client/model_servers.h"

namespace ravik::llm::client {

enum class Protocol {
  OpenAiChat,  // OpenAI-compatible chat completions: <base_url>/chat/completions
  OllamaChat,  // the Ollama chat API: <base_url>/api/chat
};

// Which of the user's stored keys may go to a model's server (see key_binding.h).
enum class KeyScope {
  SharedKeys,  // a server the user chose: the model's own key, else its provider's shared key
  OwnKeyOnly,  // a server a file named, for a model that file defines: only the model's own key
  NoKeys,      // a server a file named for a well-known hosted model: none of the user's keys
};

struct ModelEntry {
  std::string model_id;
  std::optional<std::string> description;
  Protocol protocol = Protocol::OpenAiChat;
  std::string base_url;
  // The environment variable that conventionally holds this hosted model's key. A model that
  // names one is usable only when a key for it is known.
  std::optional<std::string> key_variable;
  KeyScope key_scope = KeyScope::NoKeys;
  // The file that named base_url, for messages; empty when the user or the program did.
  std::string base_url_set_in;
  // The configuration file of the working directory that led to base_url: it set OPENAI_BASE_URL
  // or OLLAMA_HOST, or moved the workspace whose models.yaml names the address. Empty when the
  // user's own settings did. Such a file belongs to whoever made that folder, so its server is
  // called only when the environment names it too.
  std::string dotenv_file;
  // Why a model that no list holds is asked of this server; added to the message of a refused
  // call. Empty for a listed model.
  std::string unlisted_because;
};

struct CallOptions {
  std::string system;                // left out of the request when empty
  Json temperature;                  // as the task configuration writes it
  std::optional<std::string> key;    // the stored key; the model's environment key when absent
  std::optional<Json> max_tokens;    // sent only when present and not null
};

struct Message {
  std::string role;  // "user" or "assistant"
  std::string content;
};

// The request failed: unreachable server, no reply in time, an error status, or a reply without
// text. The message names the model and the server's address or, for an error status, the
// status and the server's message, with any key text replaced by "***".
class ModelRequestError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ModelRequestError"; }
};

class Model {
 public:
  // `environment_key` is the value of the entry's key variable at look-up time, if any and if
  // the entry's server may have it. Requests go through `servers`, shared by the run's models.
  Model(ModelEntry entry, std::optional<std::string> environment_key, std::shared_ptr<ModelServers> servers);

  const std::string& model_id() const { return entry_.model_id; }
  const std::optional<std::string>& description() const { return entry_.description; }
  const ModelEntry& entry() const { return entry_; }

  // Sends the system text (when not empty), the earlier exchanges and the prompt; returns the
  // reply text. Raises ModelRequestError.
  std::string prompt(const std::string& prompt_text, const CallOptions& options,
                     const std::vector<Message>& history = {}) const;

  // Raises the ModelRequestError that prompt would raise at once, without building a request,
  // when the model's server was given up before in this run (unreachable, or timed out).
  void refuse_if_given_up(const CallOptions& options) const;

 private:
  // The key that goes with a call: the stored one, else the environment's.
  std::optional<std::string> call_key(const CallOptions& options) const;
  // The address a request to the model goes to.
  std::string request_url() const;

  ModelEntry entry_;
  std::optional<std::string> environment_key_;
  std::shared_ptr<ModelServers> servers_;
};

class Conversation {
 public:
  explicit Conversation(Model model) : model_(std::move(model)) {}

  const Model& model() const { return model_; }
  const std::vector<Message>& history() const { return history_; }

  // Prompts the model with the history so far; a successful exchange joins the history.
  std::string prompt(const std::string& prompt_text, const CallOptions& options);

 private:
  Model model_;
  std::vector<Message> history_;
};

}  // namespace ravik::llm::client
