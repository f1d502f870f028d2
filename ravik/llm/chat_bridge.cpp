/*
 * Turns a task name, or a prompt and config pair, into a model's reply. The template is checked
 * against the parameters, the config picks the model and its key, and only after the last check is
 * the prompt filled and sent. The inner steps throw, and the public calls turn what they throw
 * into reply text, except that load_task answers with null documents. The functions at the end
 * work on one process-wide bridge unless ScopedChatBridge has put another in its place. Loaded
 * tasks are kept under a mutex, so a task that loaded is read from disk once per bridge.
 */
#include "ravik/llm/chat_bridge.h"

#include <memory>

#include "ravik/base/errors.h"
#include "ravik/base/failure_causes.h"
#include "ravik/base/json_members.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/regular_file.h"
#include "ravik/base/text.h"
#include "ravik/configuration.h"
#include "ravik/llm/client/key_binding.h"
#include "ravik/llm/client/model.h"
#include "ravik/llm/model_access.h"
#include "ravik/llm/prompt_template.h"
#include "ravik/llm/yaml_document.h"
#include "ravik/log.h"

namespace ravik::llm {
namespace {

// Has only its opening words in common with kErrorPrefix, so a test for a failed call must look
// for "An error occurred" without the colon.
constexpr const char* kLoadFailure = "An error occurred loading the task configuration or prompt.";
constexpr const char* kErrorPrefix = "An error occurred: ";

const auto LOGGER = log::getLogger("ravik.llm.chat_bridge");

// The names of a parameter map, as a list for the log.
Json names_of(const Json& parameters) {
  if (!parameters.is_object()) throw WrongTypeError("parameters must be a map");
  Json names = Json::array();
  for (const auto& entry : parameters.items()) names.push_back(entry.key());
  return names;
}

// map[key] of a map the user wrote; when it is no map, the error names it by `what`.
const Json& require_key_in(const Json& map, const char* key, const char* what) {
  if (!map.is_object()) throw WrongTypeError(std::string(what) + " must be a map");
  return require_key(map, key);
}

// A missing key gives the empty text, but a key that is present with null or a number throws. The
// caller has already made sure that prompt_data is a map.
std::string optional_text(const Json& prompt_data, const char* key) {
  const auto found = prompt_data.find(key);
  if (found == prompt_data.end()) return "";
  if (!found->is_string()) throw WrongTypeError(std::string("'") + key + "' of the prompt document must be text");
  return found->get<std::string>();
}

// The parameter map from the prompt document's defaults: each declaration that is a map holding
// "default" gives its value.
Json default_parameters(const Json& defaults) {
  if (!defaults.is_object()) throw WrongTypeError("'parameters' of the prompt document must be a map");
  Json parameters = Json::object();
  for (const auto& [name, declared] : defaults.items()) {
    // A name without a default stays out of the map instead of becoming null: {"a": {"default":
    // 3}, "b": {"type": "text"}, "c": 5} gives {"a": 3}.
    if (!declared.is_object() || !declared.contains("default")) continue;
    parameters[name] = declared["default"];
    LOGGER->debug("🔧 Using default for %s: %s", name, declared["default"]);
  }
  return parameters;
}

// Checks the template against the parameters or, given `filled`, fills it into that; a failure
// raises InvalidValueError with the reason the caller gets back.
void substitute(const std::string& template_text, const Json& parameters, std::string* filled) {
  // Handlers are tried in order, so MissingKeyError stands ahead of the general Error to keep its
  // own wording. Anything that matches neither passes through unchanged.
  try {
    if (filled) {
      *filled = fill_template(template_text, parameters);
    } else {
      check_template(template_text, parameters);
    }
  } catch (const MissingKeyError& e) {
    LOGGER->error("❌ Missing required parameter for prompt substitution: %s", e.what());
    LOGGER->error("📋 Available parameters: %s", names_of(parameters));
    throw InvalidValueError(std::string("Missing required parameter: ") + e.what());
  } catch (const Error& e) {
    LOGGER->error("❌ Error substituting parameters in the prompt: %s", e.what());
    LOGGER->error("📋 Parameters being used: %s", parameters);
    throw InvalidValueError(std::string("Parameter substitution failed: ") + e.what());
  }
}

// Lets a config document give a model name that reads as a number: 4 becomes the text "4".
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : python_str(value); }

// Null while the process-wide bridge is in use. The pointer neither owns the bridge nor has a
// lock, so change it only while no other thread is calling the functions below.
ChatBridge* installed_bridge = nullptr;

ChatBridge& process_bridge() {
  // Tested ahead of the static, so while a bridge is installed a call neither builds the
  // process-wide one nor reads the settings it needs.
  if (installed_bridge) return *installed_bridge;
  // Built by the first call that gets here, even if several threads arrive together. If building
  // it throws, the next call tries again.
  static ChatBridge bridge(PROMPT_LIB(), credential_vault(), model_library());
  return bridge;
}

}  // namespace

// The vault and the library are held by reference and must outlive the bridge; only the path is
// its own.
ChatBridge::ChatBridge(std::string prompt_lib, const CredentialVault& vault, const client::ModelLibrary& library)
    : prompt_lib_(std::move(prompt_lib)), vault_(vault), library_(library) {}

std::string ChatBridge::interact_with_llm(const LlmRequest& request) {
  try {
    // Only exceptions derived from std::exception become reply text; any other type goes on to the
    // caller.
    return interact(request);
  } catch (const std::exception& e) {
    return failure_reply(e);
  }
}

std::optional<std::string> ChatBridge::refusal(const std::string& task_name) {
  const TaskDocuments documents = load_task(task_name);
  std::string model_name;
  try {
    // A task that could not be loaded has null documents, so this throws and the answer is
    // nullopt.
    model_name = model_name_of(documents.config_data);
  } catch (const std::exception&) {
    return std::nullopt;  // the task's own fault, which interact_with_llm reports
  }
  // A second try block, because failures from here on mean the opposite of those above: they are
  // the refusal itself. That includes task_model failing on the default model too.
  try {
    const TaskModel chosen = task_model(model_name);
    // Only the key is filled in, since no prompt goes out from here.
    client::CallOptions options;
    options.key = chosen.key;
    chosen.model.refuse_if_given_up(options);
    return std::nullopt;
  } catch (const std::exception& e) {
    return failure_reply(e);
  }
}

// The one place where a thrown failure of a model call is logged, noted and worded, so refusal and
// interact_with_llm give the same text for the same fault. "Conversation with ID 7 does not
// exist." becomes "An error occurred: Conversation with ID 7 does not exist."
std::string ChatBridge::failure_reply(const std::exception& failure) const {
  LOGGER->error_exc("An error occurred in interact_with_llm: %s", failure.what());
  note_failure(failure.what());
  return kErrorPrefix + std::string(failure.what());
}

std::string ChatBridge::model_name_of(const Json& config_data) {
  const Json& model_settings = require_key_in(config_data, "model", "the config document");
  return text_of(require_key_in(model_settings, "name", "'model' of the config document"));
}

ChatBridge::TaskModel ChatBridge::task_model(const std::string& model_name) const {
  try {
    LOGGER->debug("Initializing model: %s", model_name);
    client::Model model = library_.get_model(model_name);
    // Reads the model's entry before the return statement moves the model away; the key is looked
    // up under the name the config gave.
    std::optional<std::string> key = client::key_for_server(model.entry(), vault_.find_key(model_name));
    LOGGER->debug("API key retrieved for model: %s", model_name);
    return {std::move(model), std::move(key)};
  } catch (const std::exception& e) {
    // Any failure above leads here, one from the key lookup included. An exception thrown inside
    // this handler is not caught again and reaches the caller.
    LOGGER->error("Error getting model %s: %s", model_name, e.what());
    LOGGER->info("Falling back to default model");
    client::Model model = library_.get_default_model();
    // Looked up under the default model's own identifier, not model_name, so a key stored for the
    // model that failed is not paired with another one.
    std::optional<std::string> key = client::key_for_server(model.entry(), vault_.find_key(model.model_id()));
    return {std::move(model), std::move(key)};
  }
}

// The order of the steps decides which fault is reported: a template that lacks a parameter fails
// before a model is chosen, and an unknown conversation before the prompt is filled.
std::string ChatBridge::interact(const LlmRequest& request) {
  // Serves the log wording only. An empty name is logged as ad-hoc, yet without both documents it
  // still goes to load_task.
  const bool named_task = request.task_name && !request.task_name->empty();
  if (named_task) {
    LOGGER->info("🚀 Starting LLM interaction for task: %s", *request.task_name);
  } else {
    LOGGER->info("🚀 Starting LLM interaction for ad-hoc task");
  }
  const bool caller_parameters = truthy(request.parameters);
  if (caller_parameters) {
    // More than a log line: names_of throws when the parameters are not a map, so a list such as
    // [1, 2] is rejected here, before any task is loaded.
    LOGGER->info("📋 Task parameters provided: %s", names_of(request.parameters));
    LOGGER->debug("📋 Full parameters: %s", request.parameters);
  }

  TaskDocuments documents;
  // A complete pair wins over task_name. With only one of the two documents given, that one is
  // ignored and the named task is loaded instead.
  if (truthy(request.prompt_data) && truthy(request.config_data)) {
    LOGGER->info("📝 Using ad-hoc task with provided prompt and configuration");
    documents = {request.prompt_data, request.config_data};
  } else if (!request.task_name) {
    LOGGER->error(" Neither task_name nor prompt_data/config_data provided");
    throw InvalidValueError("Either task_name or both prompt_data and config_data must be provided.");
  } else {
    LOGGER->info(" Loading task configuration for: %s", *request.task_name);
    documents = load_task(*request.task_name);
    if (documents.prompt_data.is_null() || documents.config_data.is_null()) {
      LOGGER->error(" Failed to load task configuration for: %s", *request.task_name);
      // This failure is returned, not thrown, so it never passes through failure_reply and has to
      // be noted here.
      note_failure("the prompt-library task " + *request.task_name + " could not be loaded");
      return kLoadFailure;
    }
  }
  const Json& prompt_data = documents.prompt_data;
  const Json& config_data = documents.config_data;

  if (!prompt_data.is_object()) throw WrongTypeError("the prompt document must be a map");
  const std::string template_text = optional_text(prompt_data, "prompt");
  const std::string system_text = optional_text(prompt_data, "system");
  LOGGER->debug("📄 System message length: %d", text::length(system_text));
  LOGGER->debug("📄 Prompt template length: %d", text::length(template_text));

  // The caller's parameters may hold a whole source file: they are used in place, not copied.
  Json defaults;
  if (caller_parameters) {
    LOGGER->debug("🔧 Using provided parameters: %s", names_of(request.parameters));
  } else {
    // A document without "parameters" gives an empty map, not an error.
    defaults = default_parameters(prompt_data.value("parameters", Json::object()));
  }
  // Both operands are lvalues, so the reference binds to one of them without a copy. That is why
  // defaults is declared outside the branch: it must live until the second substitute call.
  const Json& task_parameters = caller_parameters ? request.parameters : defaults;
  LOGGER->info("🎯 Final parameters for substitution: %s", names_of(task_parameters));
  LOGGER->debug("🎯 Final parameter values: %s", task_parameters);
  // The prompt is filled only once the call is known to go out: a model without a key, or whose
  // server gave up earlier in this run, fails without a copy of the parameters being made.
  LOGGER->debug("🔄 Substituting parameters into prompt template");
  substitute(template_text, task_parameters, nullptr);
  LOGGER->info("✅ Successfully substituted parameters into prompt");

  const std::string model_name = model_name_of(config_data);
  // Needs no check of its own, because model_name_of has just thrown if "model" were absent or not
  // a map.
  const Json& model_settings = config_data["model"];
  LOGGER->info("🤖 Interacting with model: %s for task: %s", model_name,
               named_task ? *request.task_name : std::string("ad-hoc"));
  TaskModel chosen = task_model(model_name);
  const client::Model& model = chosen.model;
  // A reference into chosen, so the conversation branch below can replace the key that goes into
  // the options.
  std::optional<std::string>& key = chosen.key;

  // With a conversation, its own model receives the prompt, and the task's config supplies only
  // the call settings. If the config names X and the conversation is held with Y, the prompt goes
  // to Y with Y's key and X's temperature.
  std::shared_ptr<client::Conversation> conversation;
  if (request.conversation_id && !request.conversation_id->empty()) {
    const std::string& conversation_id = *request.conversation_id;
    LOGGER->info("Continuing conversation with ID: %s", conversation_id);
    conversation = dialogue_registry_.get_conversation(conversation_id);
    if (!conversation) {
      LOGGER->error("Conversation not found: %s", conversation_id);
      throw InvalidValueError("Conversation with ID " + conversation_id + " does not exist.");
    }
    // The conversation's server may be another than the task model's: the key must suit it.
    const client::Model& partner = conversation->model();
    key = client::key_for_server(partner.entry(), vault_.find_key(partner.model_id()));
  } else {
    LOGGER->info("Starting new prompt (no conversation ID provided)");
  }

  client::CallOptions options;
  options.system = system_text;
  // Temperature is required and its absence ends the call, whereas a missing max_tokens leaves the
  // option at its initial value.
  options.temperature =
      require_key_in(model_settings, "temperature", "'model' of the config document");
  options.key = key;
  if (model_settings.contains("max_tokens")) options.max_tokens = model_settings["max_tokens"];

  LOGGER->info("Sending prompt to model: %s", model_name);
  (conversation ? conversation->model() : model).refuse_if_given_up(options);
  std::string prompt_text;
  // The second pass over the same template and parameters; the first passed null and built no
  // text.
  substitute(template_text, task_parameters, &prompt_text);
  const std::string reply = conversation ? conversation->prompt(prompt_text, options)
                                         : model.prompt(prompt_text, options);
  LOGGER->info("Received response from model: %s", model_name);
  LOGGER->debug("Response length: %d", text::length(reply));
  return reply;
}

std::string ChatBridge::start_conversation(const std::string& model_name) {
  try {
    LOGGER->info("Starting a new conversation with model: %s", model_name);
    // Takes the model straight from the library, without task_model's fallback, so a name the
    // library rejects gives error text and not a conversation with the default model. No key is
    // looked up here; interact finds it at each turn.
    auto conversation = std::make_shared<client::Conversation>(library_.get_model(model_name));
    const std::string conversation_id = dialogue_registry_.start_conversation(std::move(conversation));
    LOGGER->info("New conversation started with ID: %s", conversation_id);
    return conversation_id;
  } catch (const std::exception& e) {
    LOGGER->error_exc("An error occurred while starting a new conversation: %s", e.what());
    return kErrorPrefix + std::string(e.what());
  }
}

TaskDocuments ChatBridge::load_task(const std::string& task_name) const {
  // Held while the files are read, so threads that ask for the same task at once cause one read,
  // and a request for another task waits as well. The returned copy is made before the lock is
  // released.
  const std::lock_guard<std::mutex> lock(loaded_tasks_mutex_);
  if (const auto found = loaded_tasks_.find(task_name); found != loaded_tasks_.end()) return found->second;
  std::optional<TaskDocuments> documents = read_task(task_name);
  // Nothing is stored for a failed read, which is what lets the next call try again.
  if (!documents) return {};
  return loaded_tasks_.emplace(task_name, std::move(*documents)).first->second;
}

std::optional<TaskDocuments> ChatBridge::read_task(const std::string& task_name) const {
  // For the library "lib" and the task "llm_detection" this is
  // lib/llm_detection/llm_detection-prompt.yaml.
  const std::string prompt_path = paths::join(prompt_lib_, task_name, task_name + "-prompt.yaml");
  const std::string config_path = paths::join(prompt_lib_, task_name, task_name + "-config.yaml");
  try {
    // Checked before reading so that the error names the task. With both files missing only the
    // prompt is reported, as the config is not looked at until the prompt has parsed.
    if (!paths::exists(prompt_path)) throw FileNotFoundError("Prompt file not found for task: " + task_name);
    Json prompt_data = yaml::load(read_settings_file(prompt_path));
    if (!paths::exists(config_path)) throw FileNotFoundError("Config file not found for task: " + task_name);
    Json config_data = yaml::load(read_settings_file(config_path));
    LOGGER->info("Successfully loaded prompt and configuration for task: %s", task_name);
    // Reached only when both files have parsed, so half a task is never handed out.
    return TaskDocuments{std::move(prompt_data), std::move(config_data)};
  } catch (const FileNotFoundError& e) {
    LOGGER->error("File not found error: %s", e.what());
  } catch (const yaml::YamlError& e) {
    LOGGER->error("YAML parsing error for task: %s: %s", task_name, e.what());
  } catch (const std::exception& e) {
    LOGGER->error("An error occurred while loading task: %s: %s ", task_name, e.what());
  }
  return std::nullopt;
}

std::string interact_with_llm(const LlmRequest& request) { return process_bridge().interact_with_llm(request); }

std::optional<std::string> refusal(const std::string& task_name) { return process_bridge().refusal(task_name); }

std::string start_conversation(const std::string& model_name) {
  return process_bridge().start_conversation(model_name);
}

TaskDocuments load_task(const std::string& task_name) { return process_bridge().load_task(task_name); }

const std::string& PROMPT_LIB() {
  // If reading the setting throws, the static stays unset and the next call reads it again.
  static const std::string prompt_lib = configuration().get("PROMPT_LIB").get<std::string>();
  return prompt_lib;
}

// The registry belongs to the bridge in use, so an identifier started before a ScopedChatBridge is
// not looked up in the same registry while that object lives.
DialogueRegistry& DIALOGUE_REGISTRY() { return process_bridge().dialogue_registry(); }

// Remembers the bridge it replaces, so scopes can nest: with B installed inside A, the end of B
// restores A and the end of A restores what came before. They must end in reverse order, and each
// bridge must outlive its scope.
ScopedChatBridge::ScopedChatBridge(ChatBridge& bridge) : previous_(installed_bridge) { installed_bridge = &bridge; }

ScopedChatBridge::~ScopedChatBridge() { installed_bridge = previous_; }

}  // namespace ravik::llm
