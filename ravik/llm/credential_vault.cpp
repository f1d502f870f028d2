/*
 * Holds the API keys in memory as a two-level map and keeps it in step with the key file. Setting
 * a key records it both in the full map and in a map of this run's changes; saving lays just those
 * changes over what the file holds at that moment. Lookups derive the provider from the model
 * identifier, then try the model's own entry before the shared one.
 */
#include "ravik/llm/credential_vault.h"

#include "ravik/base/errors.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"
#include "ravik/configuration.h"
#include "ravik/console/console.h"
#include "ravik/llm/key_file.h"
#include "ravik/log.h"

namespace ravik::llm {
namespace {

const auto LOGGER = log::getLogger("ravik.llm.credential_vault");

constexpr const char* kDefaultEntry = "default";

}  // namespace

CredentialVault::CredentialVault(std::string key_file) : key_file_(std::move(key_file)) { load_keys(); }

void CredentialVault::load_keys() {
  try {
    keys_ = key_file::read_key_map(key_file_);
    LOGGER->info("Loaded keys from %s", key_file_);
  } catch (const FileNotFoundError&) {
    // A missing file is an ordinary first start, so it is logged without a line to the user.
    LOGGER->info("Keys file %s does not exist yet", key_file_);
  } catch (const std::exception& e) {
    LOGGER->error_exc("Error loading keys: %s", e.what());
    // Every stored key is missing from this run on: the user has to hear why.
    console::echo(console::printable("⚠️  Keys file " + python_repr(Json(key_file_)) +
                                     " could not be read: " + e.what()),
                  {console::Colour::Yellow}, stderr);
  }
}

bool CredentialVault::save_keys() {
  try {
    // Runs inside replace_key_map under the file's lock. Starting from the file's current map
    // keeps other runs' keys; for an entry set on both sides, this run's key wins.
    const auto lay_over = [this](Json current) {
      for (const auto& [provider, entries] : set_this_run_.items()) {
        for (const auto& [entry, key] : entries.items()) current[provider][entry] = key;
      }
      return current;
    };
    // Taking over the written map also brings in keys other runs saved. If this throws, keys_
    // stays unchanged and still holds the key just set.
    keys_ = key_file::replace_key_map(key_file_, lay_over);
    LOGGER->info("Saved keys to %s", key_file_);
    save_failure_.clear();
    return true;
  } catch (const std::exception& e) {
    LOGGER->error_exc("Error saving keys: %s", e.what());
    save_failure_ = e.what();
    return false;
  }
}

std::optional<std::string> CredentialVault::get_key(const std::string& model_id) const {
  auto found = find_key(model_id);
  if (!found) return std::nullopt;
  return std::move(found->key);
}

std::optional<client::StoredKey> CredentialVault::find_key(const std::string& model_id) const {
  const auto provider = keys_.find(provider_from_model(model_id));
  if (provider == keys_.end()) return std::nullopt;
  if (const auto own = provider->find(model_id); own != provider->end()) {
    return client::StoredKey{own->get<std::string>(), true};
  }
  if (const auto shared = provider->find(kDefaultEntry); shared != provider->end()) {
    // The flag false marks a key shared by the provider's models, which callers may have to treat
    // more strictly than a model's own.
    return client::StoredKey{shared->get<std::string>(), false};
  }
  return std::nullopt;
}

void CredentialVault::store(const std::string& provider, const std::string& entry, const std::string& key) {
  keys_[provider][entry] = key;
  // Kept apart from keys_ so that a save does not write back old values merely loaded from the
  // file.
  set_this_run_[provider][entry] = key;
}

bool CredentialVault::set_key(const std::string& model_id, const std::string& key) {
  store(provider_from_model(model_id), model_id, key);
  return save_keys();
}

bool CredentialVault::set_default_key(const std::string& provider, const std::string& key) {
  store(provider, kDefaultEntry, key);
  return save_keys();
}

std::string CredentialVault::provider_from_model(std::string_view model_id) {
  if (text::starts_with(model_id, "gpt-") || text::starts_with(model_id, "text-embedding-ada")) return "openai";
  if (text::starts_with(model_id, "claude")) return "anthropic";
  if (text::starts_with(model_id, "llama")) return "llama";
  if (text::starts_with(model_id, "gemini")) return "google";
  // Otherwise the text before the first hyphen, in lower case, is the provider: "Mistral-large"
  // gives "mistral". Without a hyphen, find returns npos and the whole identifier is used.
  return text::lower(model_id.substr(0, model_id.find('-')));
}

const std::string& KEY_FILE() {
  static const std::string path = configuration().get("KEYS_FILE").get<std::string>();
  return path;
}

CredentialVault& credential_vault() {
  static CredentialVault vault(KEY_FILE());
  return vault;
}

}  // namespace ravik::llm
