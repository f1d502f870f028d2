/*
 * Sends a prompt to a model's chat server in one of two JSON protocols and returns the reply text.
 * Model::prompt checks that the server was not given up, picks the key, builds the messages and
 * the request, sends it through the shared ModelServers and reads the answer. Transport failures,
 * statuses outside 200 to 299 and replies without text all leave it as ModelRequestError.
 * Conversation adds memory on top by passing its history to Model::prompt and extending it after a
 * success.
 */
#include "ravik/llm/client/model.h"

#include <chrono>

#include "ravik/base/heartbeat.h"
#include "ravik/base/text.h"
#include "ravik/llm/client/http_transport.h"

namespace ravik::llm::client {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr long kServerMessageLength = 500;
constexpr long kUnauthorized = 401;

// The order is system text, earlier messages, new prompt. With a system text and two earlier
// exchanges the list holds 1 + 4 + 1 = 6 messages.
Json message_list(const std::string& system, const std::vector<Message>& history,
                  const std::string& prompt_text) {
  Json messages = Json::array();
  if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
  for (const Message& message : history) {
    messages.push_back({{"role", message.role}, {"content", message.content}});
  }
  // The prompt may hold a whole source file: it is copied once, into a map with room for it.
  Json prompt = map_with_room(2);
  prompt["role"] = "user";
  prompt["content"] = prompt_text;
  messages.push_back(std::move(prompt));
  return messages;
}

// A limit can be missing in two ways, as an absent option or as a JSON null, and both leave it out
// of the request.
bool sends_token_limit(const CallOptions& options) {
  return options.max_tokens.has_value() && !options.max_tokens->is_null();
}

HttpRequest openai_request(const ModelEntry& entry, std::string url, Json messages, const CallOptions& options,
                           const std::optional<std::string>& key, std::chrono::milliseconds reply_timeout) {
  Json body = map_with_room(4);  // the messages may hold a whole source file: never copied
  body["model"] = entry.model_id;
  body["messages"] = std::move(messages);
  body["temperature"] = options.temperature;
  if (sends_token_limit(options)) body["max_tokens"] = *options.max_tokens;
  HttpRequest request{std::move(url), dumps(body), {"Content-Type: application/json"},
                      kConnectTimeout, reply_timeout};
  // An empty key counts as none, so no bare "Bearer " header is sent. The test for sent_no_key in
  // Model::prompt must keep to the same rule.
  if (key && !key->empty()) request.headers.push_back("Authorization: Bearer " + *key);
  return request;
}

HttpRequest ollama_request(const ModelEntry& entry, std::string url, Json messages, const CallOptions& options,
                           std::chrono::milliseconds reply_timeout) {
  // Ollama reads the temperature and the token limit from a nested "options" map, where the limit
  // is called num_predict.
  Json model_options = {{"temperature", options.temperature}};
  if (sends_token_limit(options)) model_options["num_predict"] = *options.max_tokens;
  Json body = map_with_room(4);  // the messages may hold a whole source file: never copied
  body["model"] = entry.model_id;
  body["messages"] = std::move(messages);
  // Without this Ollama streams its answer as a series of JSON objects, which could not be read as
  // the single document that reply_text expects.
  body["stream"] = false;
  body["options"] = std::move(model_options);
  return HttpRequest{std::move(url), dumps(body), {"Content-Type: application/json"},
                     kConnectTimeout, reply_timeout};
}

// The reply's text, or nullopt when the body does not hold one where the protocol puts it.
std::optional<std::string> reply_text(Protocol protocol, const Json& body) {
  // Stays null unless the body has the shape of the protocol. Each lookup comes after a check for
  // it, so a reply of another shape ends as nullopt.
  const Json* message = nullptr;
  if (protocol == Protocol::OllamaChat) {
    if (body.is_object() && body.contains("message")) message = &body["message"];
  } else if (body.is_object() && body.contains("choices") && body["choices"].is_array() &&
             !body["choices"].empty() && body["choices"][0].is_object() &&
             body["choices"][0].contains("message")) {
    message = &body["choices"][0]["message"];
  }
  if (!message || !message->is_object() || !message->contains("content")) return std::nullopt;
  const Json& content = (*message)["content"];
  // A null content is an empty answer, not a missing one: prompt returns "" for it but raises an
  // error for nullopt.
  if (content.is_null()) return std::string();
  if (!content.is_string()) return std::nullopt;
  return content.get<std::string>();
}

// A server's text within the length a message can carry, marked where it was cut.
std::string within_message_length(const std::string& text) {
  // A text of length 500 passes unchanged; one of 501 keeps its first 500 and gains the mark, so
  // the result can be longer than the limit.
  if (static_cast<long>(text::length(text)) <= kServerMessageLength) return text;
  return text::slice(text, std::nullopt, kServerMessageLength) +
         "… [the server's text is cut here]";
}

// What the server says went wrong: the "error" of a JSON body (a text, or an object's
// "message"), else the start of the body.
std::string server_message(const std::string& body) {
  try {
    const Json parsed = loads(body);
    if (parsed.is_object() && parsed.contains("error")) {
      const Json& error = parsed["error"];
      if (error.is_string()) return within_message_length(error.get<std::string>());
      if (error.is_object() && error.contains("message") && error["message"].is_string()) {
        return within_message_length(error["message"].get<std::string>());
      }
      // An "error" of another shape is shown as JSON, so {"error": {"code": 5}} still yields the
      // inner object.
      return within_message_length(dumps(error));
    }
  } catch (const Error&) {
    // Not JSON: the raw text is the message.
  }
  // Also reached by valid JSON that has no "error" member.
  const std::string trimmed = text::strip(body);
  if (!text::is_valid_utf8(trimmed)) return "(unreadable reply)";
  return within_message_length(trimmed);
}

// Why a request that carried no key was refused, and how to give one.
std::string missing_key_cause(const ModelEntry& entry) {
  std::string cause = "; no key was sent, since none is known for model " + entry.model_id +
                      ": store one with 'ravik enroll-credentials'";
  if (entry.key_variable) cause += " or set " + *entry.key_variable;
  return cause;
}

// Replaces every occurrence of the key, since a server or a transport error may echo it. An empty
// key is skipped, as there is nothing to hide.
std::string without_key(std::string message, const std::optional<std::string>& key) {
  if (key && !key->empty()) return text::replace_all(message, *key, "***");
  return message;
}

}  // namespace

Model::Model(ModelEntry entry, std::optional<std::string> environment_key, std::shared_ptr<ModelServers> servers)
    : entry_(std::move(entry)), environment_key_(std::move(environment_key)), servers_(std::move(servers)) {}

// Presence decides, not content: a key given in the options wins over the environment's even when
// it is empty.
std::optional<std::string> Model::call_key(const CallOptions& options) const {
  return options.key ? options.key : environment_key_;
}

// The path is appended as it is, so base_url must not end in a slash; ModelLibrary strips it
// beforehand.
std::string Model::request_url() const {
  return entry_.base_url + (entry_.protocol == Protocol::OllamaChat ? "/api/chat" : "/chat/completions");
}

void Model::refuse_if_given_up(const CallOptions& options) const {
  try {
    servers_->refuse_if_given_up(request_url());
  } catch (const TransportError& e) {
    throw ModelRequestError(
        without_key("Request to model " + entry_.model_id + " failed: " + e.what(), call_key(options)));
  }
}

std::string Model::prompt(const std::string& prompt_text, const CallOptions& options,
                          const std::vector<Message>& history) const {
  // Comes first so that a possibly large history and prompt are not copied for a server that is
  // already given up.
  refuse_if_given_up(options);
  const std::optional<std::string> key = call_key(options);
  Json messages = message_list(options.system, history, prompt_text);
  const auto reply_timeout = servers_->reply_timeout();
  const HttpRequest request =
      entry_.protocol == Protocol::OllamaChat
          ? ollama_request(entry_, request_url(), std::move(messages), options, reply_timeout)
          : openai_request(entry_, request_url(), std::move(messages), options, key, reply_timeout);
  HttpResponse response;
  try {
    // Lives only as long as the call: leaving the try block ends it, whether perform returns or
    // throws.
    const heartbeat::PendingCall pending;
    response = servers_->perform(request);
  } catch (const TransportError& e) {
    throw ModelRequestError(without_key("Request to model " + entry_.model_id + " failed: " + e.what(), key));
  }
  // Only 2xx counts as success, so a redirect such as 301 that reaches this point is reported as a
  // failure.
  if (response.status < 200 || response.status >= 300) {
    // Ollama requests never carry a key, so the advice to store one is given only for the OpenAI
    // protocol: a 401 without a key gets it, a 401 with a key does not.
    const bool sent_no_key = entry_.protocol == Protocol::OpenAiChat && (!key || key->empty());
    throw ModelRequestError(without_key(
        "Request to model " + entry_.model_id + " failed with HTTP status " +
            std::to_string(response.status) + ": " + server_message(response.body) +
            (response.status == kUnauthorized && sent_no_key ? missing_key_cause(entry_) : "") +
            (entry_.unlisted_because.empty() ? "" : "; " + entry_.unlisted_because),
        key));
  }
  std::optional<std::string> reply;
  try {
    reply = reply_text(entry_.protocol, loads(response.body));
  } catch (const Error&) {
    // A body that is not JSON holds no reply text either.
  }
  if (!reply) throw ModelRequestError("Unexpected reply from model " + entry_.model_id + ": no reply text");
  return *reply;
}

// The history grows only after the model has answered. If the call throws, it is unchanged and the
// same prompt can be tried again. The system text is not kept in it, so the options must supply it
// on each call.
std::string Conversation::prompt(const std::string& prompt_text, const CallOptions& options) {
  std::string reply = model_.prompt(prompt_text, options, history_);
  history_.push_back({"user", prompt_text});
  history_.push_back({"assistant", reply});
  return reply;
}

}  // namespace ravik::llm::client
