#pragma once
// Language models as the gateway uses them: a model sends one prompt (with system text,
// temperature, key and optional token limit) and returns the reply text; a conversation resends
// its earlier exchanges with every prompt.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/json_text.h"

namespace ravik::llm::client {

enum class Protocol {
  OpenAiChat,  // OpenAI-compatible chat completions: <base_url>/chat/completions
  OllamaChat,  // the Ollama chat API: <base_url>/api/chat
};

struct ModelEntry {
  std::string model_id;
  std::optional<std::string> description;
  Protocol protocol = Protocol::OpenAiChat;
  std::string base_url;
  // The environment variable that conventionally holds this hosted model's key. A model that
  // names one is usable only when a key for it is known.
  std::optional<std::string> key_variable;
};

struct CallOptions {
  std::string system;                // left out of the request when empty
  Json temperature;                  // as the task configuration writes it
  std::optional<std::string> key;    // the stored key; the key variable's value when absent
  std::optional<Json> max_tokens;    // sent only when present and not null
};

struct Message {
  std::string role;  // "user" or "assistant"
  std::string content;
};

// The request failed: unreachable server, an error status, or a reply without text. The message
// names the model and, for an error status, the status and the server's message, with any key
// text replaced by "***".
class ModelRequestError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ModelRequestError"; }
};

class Model {
 public:
  // `environment_key` is the value of the entry's key variable at look-up time, if any.
  Model(ModelEntry entry, std::optional<std::string> environment_key);

  const std::string& model_id() const { return entry_.model_id; }
  const std::optional<std::string>& description() const { return entry_.description; }
  const ModelEntry& entry() const { return entry_; }

  // Sends the system text (when not empty), the earlier exchanges and the prompt; returns the
  // reply text. Raises ModelRequestError.
  std::string prompt(const std::string& prompt_text, const CallOptions& options,
                     const std::vector<Message>& history = {}) const;

 private:
  ModelEntry entry_;
  std::optional<std::string> environment_key_;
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
