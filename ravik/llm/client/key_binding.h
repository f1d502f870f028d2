#pragma once
// Which key may travel to a model's server. The user's keys go to the servers the user chose:
// the provider's own endpoint, or an address set in the process environment. A server whose
// address a file named (models.yaml, a dotenv file in the working directory) gets only a key
// stored for a model that the file itself defines, never a provider's shared key and never a
// key of a well-known hosted model (that key was entered for the provider). So a checkout under
// analysis that brings its own settings files cannot route the user's keys to a server of its
// choosing.

#include <optional>
#include <string>

#include "ravik/base/errors.h"
#include "ravik/llm/client/model.h"

namespace ravik::llm::client {

// A key as the key file holds it for a model identifier.
struct StoredKey {
  std::string key;
  bool for_model_itself = false;  // else it is the provider's shared "default" key
};

// A key was about to go to a server that may not have it. The message names the server and the
// file that named it, never the key.
class KeyBindingError : public Error {
 public:
  explicit KeyBindingError(const ModelEntry& entry);
  const char* kind() const noexcept override { return "KeyBindingError"; }
};

// The key that goes with a call to the entry's server: the stored key when the entry's key scope
// admits it; nullopt when none is stored or the protocol sends no key. Raises KeyBindingError
// when a key is stored that the server may not have.
std::optional<std::string> key_for_server(const ModelEntry& entry, const std::optional<StoredKey>& stored);

}  // namespace ravik::llm::client
