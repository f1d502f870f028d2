/*
 * Decides whether a stored key may go along with a call to a model's server, and words the refusal
 * when it may not. key_for_server turns the entry's key scope into the key, an empty result or a
 * KeyBindingError, whose text withheld_message builds from the entry alone, without seeing the
 * key.
 */
#include "ravik/llm/client/key_binding.h"

#include "ravik/llm/client/http_transport.h"

namespace ravik::llm::client {
namespace {

std::string withheld_message(const ModelEntry& entry) {
  const std::string origin = url_origin(entry.base_url);
  std::string message = "Key for model " + entry.model_id + " withheld from " +
                        (origin.empty() ? url_for_messages(entry.base_url) : origin);
  if (!entry.base_url_set_in.empty()) message += " (address set in " + entry.base_url_set_in + ")";
  // SharedKeys needs no text of its own here, because key_for_server returns the key for that
  // scope before it can throw.
  if (entry.key_scope == KeyScope::NoKeys) {
    return message + ": the keys of a well-known hosted model go only to its provider's endpoint or to an "
                     "OPENAI_BASE_URL set in the environment";
  }
  return message + ": a provider's shared key goes only to its own endpoint or to an OPENAI_BASE_URL set in "
                   "the environment; store a key for " + entry.model_id +
         " itself with 'ravik enroll-credentials' to use this server";
}

}  // namespace

KeyBindingError::KeyBindingError(const ModelEntry& entry) : Error(withheld_message(entry)) {}

std::optional<std::string> key_for_server(const ModelEntry& entry, const std::optional<StoredKey>& stored) {
  // The Ollama chat API carries no key, so no key can go astray there.
  if (!stored || entry.protocol == Protocol::OllamaChat) return std::nullopt;
  switch (entry.key_scope) {
    case KeyScope::SharedKeys:
      return stored->key;
    case KeyScope::OwnKeyOnly:
      if (stored->for_model_itself) return stored->key;
      break;
    case KeyScope::NoKeys:
      break;
  }
  // Reached for NoKeys, and for OwnKeyOnly when the stored key is the provider's shared one.
  throw KeyBindingError(entry);
}

}  // namespace ravik::llm::client
