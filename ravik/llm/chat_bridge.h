#pragma once
// The only road to a language model: a prompt-library task (or an ad-hoc prompt/config pair) is
// filled with the caller's parameters, sent to the task's model with the key stored for it, and
// the reply comes back as text. A failed call never raises: its result begins "An error occurred".

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ravik/base/json_text.h"
#include "ravik/llm/client/model_library.h"
#include "ravik/llm/credential_vault.h"
#include "ravik/llm/dialogue_registry.h"

namespace ravik::llm {

// The arguments of interact_with_llm; callers name the ones they pass:
//   interact_with_llm({.task_name = "llm_detection", .parameters = {{"code_snippet", code}}})
struct LlmRequest {
  std::optional<std::string> task_name = std::nullopt;
  Json prompt_data = nullptr;  // an ad-hoc prompt document, used only together with config_data
  Json config_data = nullptr;
  std::optional<std::string> conversation_id = std::nullopt;
  Json parameters = nullptr;  // a map; when null or empty the prompt document's defaults apply
};

// A task's prompt and config documents; both null when the task cannot be loaded.
struct TaskDocuments {
  Json prompt_data;
  Json config_data;
};

class ChatBridge {
 public:
  ChatBridge(std::string prompt_lib, const CredentialVault& vault, const client::ModelLibrary& library);

  std::string interact_with_llm(const LlmRequest& request);
  // The reply interact_with_llm gives for the task at once, nothing sent, when the task's model
  // cannot be called in this run: no key is known for it, or its server was given up (found
  // unreachable, or timed out). The failure is logged and noted as interact_with_llm notes it.
  // Nullopt when the call may go out, or fails for a reason of the task's own, which
  // interact_with_llm then reports. A caller whose parameters hold a whole file asks first, so
  // a call that cannot be made costs nothing in the size of its file.
  std::optional<std::string> refusal(const std::string& task_name);
  // The new conversation's identifier, or "An error occurred: " and the reason.
  std::string start_conversation(const std::string& model_name);
  // Reads both task files at the first call for the task and keeps what they held for the
  // bridge's life, one run, as the settings and the key store are kept. Failures are logged and
  // give null documents; a task that failed is read again at its next call.
  TaskDocuments load_task(const std::string& task_name) const;

  const std::string& prompt_lib() const { return prompt_lib_; }
  DialogueRegistry& dialogue_registry() { return dialogue_registry_; }

 private:
  // The model a task's config names, else the default model, with the key that may go to it.
  struct TaskModel {
    client::Model model;
    std::optional<std::string> key;
  };

  std::string interact(const LlmRequest& request);
  // Logs and notes the failure; the error text interact_with_llm answers with.
  std::string failure_reply(const std::exception& failure) const;
  static std::string model_name_of(const Json& config_data);
  TaskModel task_model(const std::string& model_name) const;

  // Reads both task files; a failure is logged and gives nullopt.
  std::optional<TaskDocuments> read_task(const std::string& task_name) const;

  std::string prompt_lib_;
  mutable std::mutex loaded_tasks_mutex_;  // detectors may ask from several threads
  mutable std::map<std::string, TaskDocuments> loaded_tasks_;
  const CredentialVault& vault_;
  const client::ModelLibrary& library_;
  DialogueRegistry dialogue_registry_;
};

// The process-wide gateway: the PROMPT_LIB setting copied at first use, the process-wide vault
// and model library, and the registry of this run's conversations.
std::string interact_with_llm(const LlmRequest& request);
std::optional<std::string> refusal(const std::string& task_name);
std::string start_conversation(const std::string& model_name);
TaskDocuments load_task(const std::string& task_name);
const std::string& PROMPT_LIB();
DialogueRegistry& DIALOGUE_REGISTRY();

// Makes the process-wide functions use `bridge` while the object lives; for tests of callers.
class ScopedChatBridge {
 public:
  explicit ScopedChatBridge(ChatBridge& bridge);
  ~ScopedChatBridge();
  ScopedChatBridge(const ScopedChatBridge&) = delete;
  ScopedChatBridge& operator=(const ScopedChatBridge&) = delete;

 private:
  ChatBridge* previous_;
};

}  // namespace ravik::llm
