#pragma once
// The user's API keys for language models, per provider and per model, kept in the key file,
// and the provider name derived from a model identifier.

#include <optional>
#include <string>
#include <string_view>

#include "ravik/base/json_text.h"
#include "ravik/llm/client/key_binding.h"

namespace ravik::llm {

// The key file path of this run: the KEYS_FILE setting, read once.
const std::string& KEY_FILE();

class CredentialVault {
 public:
  // Reads the key file at once; a missing or unreadable file leaves the vault empty.
  explicit CredentialVault(std::string key_file = KEY_FILE());

  // Replaces the keys with those of the key file; failures are logged and named in one stderr
  // line, never raised.
  void load_keys();

  // Writes the keys set in this run into the key file, over what the file holds by then, so
  // keys that another run saved meanwhile stay. Returns false (after logging why) when the
  // file could not be written, or when what is at the path is no key file (it is left as it is).
  bool save_keys();
  // Why the latest save failed; empty after a save that succeeded.
  const std::string& save_failure() const { return save_failure_; }

  // The key stored for the model itself, else its provider's "default" key.
  std::optional<std::string> get_key(const std::string& model_id) const;
  // The same key, told apart by whether it was stored for the model itself.
  std::optional<client::StoredKey> find_key(const std::string& model_id) const;

  // Store a key and save at once; the result is that of save_keys. Either way the key is
  // in use for the rest of the run.
  bool set_key(const std::string& model_id, const std::string& key);
  bool set_default_key(const std::string& provider, const std::string& key);

  static std::string provider_from_model(std::string_view model_id);

  const std::string& key_file() const { return key_file_; }
  // The key map: provider name to a map from model identifier or "default" to key.
  const Json& keys() const { return keys_; }

 private:
  void store(const std::string& provider, const std::string& entry, const std::string& key);

  std::string key_file_;
  Json keys_ = Json::object();
  Json set_this_run_ = Json::object();
  std::string save_failure_;
};

// The process-wide vault, made on first use with KEY_FILE.
CredentialVault& credential_vault();

}  // namespace ravik::llm
