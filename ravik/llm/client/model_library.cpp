/*
 * Finds the models a run can use and decides which server and which key each may have. Candidates
 * come from a built-in list, the models file, which is read again for each lookup, and the Ollama
 * server's own listing. The constructor sorts the server origins by who chose them; scoped derives
 * the key scope from that, and usable applies the key and server checks before find_model hands
 * out a Model. Listing skips those checks. The models built here share one ModelServers, so what
 * it knows of a server holds for all of them.
 */
#include "ravik/llm/client/model_library.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/regular_file.h"
#include "ravik/base/text.h"
#include "ravik/llm/client/http_transport.h"
#include "ravik/llm/client/key_binding.h"
#include "ravik/llm/yaml_document.h"
#include "ravik/log.h"

namespace ravik::llm::client {
namespace {

// Used when the models file names no default. It is also in the list below, so find_model resolves
// it without asking Ollama.
constexpr const char* kDefaultModel = "gpt-4o-mini";
constexpr const char* kOpenAiKeyVariable = "OPENAI_API_KEY";
// Listing models is a side step of a lookup, so it waits far less than a prompt does: 1 second to
// connect, against 10 in model.cpp.
constexpr std::chrono::milliseconds kOllamaConnectTimeout{1'000};
constexpr std::chrono::milliseconds kOllamaListTimeout{3'000};
// How many of a server's models a message names; a server may offer thousands.
constexpr std::size_t kOfferedNamesShown = 10;

const char* const kWellKnownOpenAiModels[] = {
    "gpt-4o", "gpt-4o-mini", "gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "gpt-4-turbo", "gpt-3.5-turbo",
};

const auto LOGGER = log::getLogger("ravik.llm.client");

// Removes all trailing slashes, so "host/v1//" becomes "host/v1". Request paths are appended with
// their own leading slash.
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Never returns, which lets callers use a value right after the check that guards it.
[[noreturn]] void malformed(const std::string& path, const std::string& reason) {
  throw InvalidValueError("Invalid models file " + path + ": " + reason);
}

// A missing member and an explicit null mean the same. Another type rejects the file, while an
// empty text is returned as it is.
std::optional<std::string> optional_text(const Json& entry, const char* name, const std::string& path) {
  if (!entry.contains(name) || entry[name].is_null()) return std::nullopt;
  if (!entry[name].is_string()) malformed(path, std::string("'") + name + "' must be text");
  return entry[name].get<std::string>();
}

// A server's address as messages show it: its origin, or the URL without user information.
std::string shown_server(const std::string& url) {
  const std::string origin = url_origin(url);
  return origin.empty() ? url_for_messages(url) : origin;
}

// What a server listed, for a message; a server chooses the names and may list thousands.
std::string offered(const std::vector<ModelEntry>& entries) {
  if (entries.empty()) return "offers no models";
  std::vector<std::string> names;
  for (const ModelEntry& entry : entries) names.push_back(entry.model_id);
  return "offers " + repr_list(names, kOfferedNamesShown);
}

// A listed parameter size of "7B" gives "Ollama, 7B"; without a usable size the description is
// plain "Ollama".
std::string ollama_description(const Json& listed) {
  if (!listed.contains("details") || !listed["details"].is_object()) return "Ollama";
  const Json& details = listed["details"];
  if (details.contains("parameter_size") && details["parameter_size"].is_string()) {
    return "Ollama, " + details["parameter_size"].get<std::string>();
  }
  return "Ollama";
}

}  // namespace

// servers_ is built from settings_, not from the moved-from parameter, so settings_ must be
// declared before it: members are initialised in declaration order.
ModelLibrary::ModelLibrary(ClientSettings settings, StoredKeyProbe has_stored_key)
    : settings_(std::move(settings)),
      has_stored_key_(std::move(has_stored_key)),
      servers_(std::make_shared<ModelServers>(settings_.reply_timeout)) {
  // Both addresses are trimmed before use, because the entries copy them and append request paths
  // to them.
  settings_.openai_base_url = without_trailing_slash(settings_.openai_base_url);
  settings_.ollama_host = without_trailing_slash(settings_.ollama_host);
  // The provider's own endpoint must stay the first element, since the comparison below reads it
  // through front().
  shared_key_origins_.push_back(url_origin(kOpenAiEndpoint));
  // An empty "set in" means that no file supplied the address. Only then may the server receive
  // shared keys and count as chosen by the user.
  if (settings_.openai_base_url_set_in.empty()) {
    shared_key_origins_.push_back(url_origin(settings_.openai_base_url));
    // An address other than the provider's own also becomes the server that may be called without
    // a key. If its origin cannot be determined, keyless_origin_ stays empty, which means there is
    // none.
    if (shared_key_origins_.back() != shared_key_origins_.front())
      keyless_origin_ = shared_key_origins_.back();
    user_origins_.push_back(url_origin(settings_.openai_base_url));
  }
  // The Ollama host joins only user_origins_: it may be asked, but this gives it no claim to a
  // shared key.
  if (settings_.ollama_host_set_in.empty()) user_origins_.push_back(url_origin(settings_.ollama_host));
  given_notices_ = std::make_shared<GivenNotices>();
}

// Compares origins rather than whole addresses, so a different path on the same server gets the
// same scope. A match wins even when a file named the address. Otherwise a well-known id or an
// address that a working directory file led to gets NoKeys, and a model of the user's own models
// file gets OwnKeyOnly.
ModelEntry ModelLibrary::scoped(ModelEntry entry, bool well_known_id) const {
  // An empty origin must not match, because the list itself can hold an empty one when the
  // configured address has none.
  const std::string origin = url_origin(entry.base_url);
  const bool chosen_by_user = !origin.empty() && std::find(shared_key_origins_.begin(), shared_key_origins_.end(),
                                                           origin) != shared_key_origins_.end();
  // A key the user stored for a model id goes nowhere a checkout's file chose for that id.
  const bool from_checkout = !entry.dotenv_file.empty();
  entry.key_scope = chosen_by_user                  ? KeyScope::SharedKeys
                    : well_known_id || from_checkout ? KeyScope::NoKeys
                                                     : KeyScope::OwnKeyOnly;
  return entry;
}

// No path, no file and an empty document all give an empty result. Anything malformed raises an
// error naming the path, and one bad entry rejects the whole file.
ModelLibrary::ModelsFile ModelLibrary::read_models_file() const {
  const std::string& path = settings_.models_file;
  if (path.empty() || !paths::exists(path)) return {};
  Json document;
  try {
    // Read and YAML errors are reworded as an invalid models file, so callers such as
    // models_file_servers have one error type to catch.
    document = yaml::load(read_settings_file(path));
  } catch (const Error& e) {
    malformed(path, e.what());
  }
  if (document.is_null()) return {};
  if (!document.is_object()) malformed(path, "the document must be a map");

  ModelsFile file;
  file.default_model = optional_text(document, "default_model", path);
  // A file may name just a default_model; that is kept when the list is missing or null.
  const Json models = document.value("models", Json());
  if (models.is_null()) return file;
  if (!models.is_array()) malformed(path, "'models' must be a list");
  for (const Json& item : models) {
    if (!item.is_object()) malformed(path, "every entry of 'models' must be a map");
    ModelEntry entry;
    const auto id = optional_text(item, "id", path);
    if (!id || id->empty()) malformed(path, "every entry of 'models' needs an 'id'");
    entry.model_id = *id;
    entry.description = optional_text(item, "description", path);
    const std::string protocol = optional_text(item, "protocol", path).value_or("openai");
    if (protocol == "openai") {
      entry.protocol = Protocol::OpenAiChat;
    } else if (protocol == "ollama") {
      entry.protocol = Protocol::OllamaChat;
    } else {
      malformed(path, "unknown protocol '" + protocol + "' (use openai or ollama)");
    }
    const auto base_url = optional_text(item, "base_url", path);
    const bool ollama = entry.protocol == Protocol::OllamaChat;
    // An entry without its own address takes the configured server of its protocol.
    entry.base_url = without_trailing_slash(base_url.value_or(ollama ? settings_.ollama_host : settings_.openai_base_url));
    const std::string& default_set_in = ollama ? settings_.ollama_host_set_in : settings_.openai_base_url_set_in;
    // The origin of the address follows the same choice. An address written in the entry is traced
    // to this file, and to whatever file selected this file; an inherited one is traced to the
    // file that set the server, or to none.
    entry.base_url_set_in = base_url ? path : default_set_in;
    entry.dotenv_file = base_url ? settings_.models_file_chosen_in : default_set_in;
    file.entries.push_back(std::move(entry));
  }
  return file;
}

// Well-known models come first and file entries are laid over them, so an id occurs once in the
// result.
std::vector<ModelEntry> ModelLibrary::configured_entries(const ModelsFile& file) const {
  std::vector<ModelEntry> entries;
  for (const char* id : kWellKnownOpenAiModels) {
    ModelEntry entry;
    entry.model_id = id;
    entry.base_url = settings_.openai_base_url;
    entry.key_variable = kOpenAiKeyVariable;
    entry.base_url_set_in = settings_.openai_base_url_set_in;
    entry.dotenv_file = settings_.openai_base_url_set_in;
    entries.push_back(scoped(std::move(entry), true));
  }
  for (const ModelEntry& extra : file.entries) {
    // An entry with a known id takes the earlier one's place, so the last one wins. A file's
    // version of "gpt-4o" carries no key_variable, since read_models_file sets none; the
    // environment key is therefore not used for it.
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const ModelEntry& known) { return known.model_id == extra.model_id; });
    if (same != entries.end()) {
      *same = scoped(extra, true);
    } else {
      entries.push_back(scoped(extra, false));
    }
  }
  return entries;
}

// Reports trouble in the result instead of throwing: failure when the server could not be reached,
// no_list when it answered without a usable list. The entries keep the default scope NoKeys, which
// costs nothing as their protocol sends no key.
ModelLibrary::OllamaListing ModelLibrary::ollama_entries() const {
  OllamaListing listing;
  std::vector<ModelEntry>& entries = listing.entries;
  try {
    const HttpResponse response = servers_->perform(
        {settings_.ollama_host + "/api/tags", std::nullopt, {}, kOllamaConnectTimeout, kOllamaListTimeout});
    if (response.status != 200) {
      listing.no_list = "answered HTTP status " + std::to_string(response.status) + " when asked for its models";
      LOGGER->debug("Ollama server at %s %s", url_for_messages(settings_.ollama_host), *listing.no_list);
      return listing;
    }
    const Json body = loads(response.body);
    // A missing list becomes null, fails the array check and ends in the general handler below as
    // no_list.
    const Json models = body.is_object() ? body.value("models", Json()) : Json();
    if (!models.is_array()) throw InvalidValueError("no model list");
    for (const Json& listed : models) {
      // An item without a text name is passed over; the rest of the list still counts.
      if (!listed.is_object() || !listed.contains("name") || !listed["name"].is_string()) continue;
      ModelEntry entry;
      entry.model_id = listed["name"].get<std::string>();
      entry.description = ollama_description(listed);
      entry.protocol = Protocol::OllamaChat;
      entry.base_url = settings_.ollama_host;
      entry.base_url_set_in = settings_.ollama_host_set_in;
      entry.dotenv_file = settings_.ollama_host_set_in;
      entries.push_back(std::move(entry));
    }
  } catch (const TransportError& e) {
    LOGGER->debug("Ollama models not listed: %s", e.what());
    // Kept apart from no_list because find_model reports it as a failed lookup, not as an unknown
    // model.
    listing.failure = e.what();
  } catch (const Error& e) {
    LOGGER->debug("Ollama models not listed: %s", e.what());
    // Names gathered before the error are dropped, so a listing never holds both entries and a
    // reason for having none.
    entries.clear();
    listing.no_list = "answered without a model list when asked for its models";
  }
  return listing;
}

std::optional<std::string> ModelLibrary::environment_key(const ModelEntry& entry) const {
  // The key variable holds the provider's shared key.
  if (!entry.key_variable || !settings_.environment || entry.key_scope != KeyScope::SharedKeys) return std::nullopt;
  auto value = settings_.environment(*entry.key_variable);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::vector<Model> ModelLibrary::available_models() const { return list_models().models; }

// Applies none of the checks in usable, so a model listed here can still be refused when it is
// looked up.
ModelLibrary::ModelListing ModelLibrary::list_models() const {
  const ModelsFile file = read_models_file();
  std::vector<ModelEntry> entries = configured_entries(file);
  std::unordered_set<std::string> listed;
  for (const ModelEntry& entry : entries) listed.insert(entry.model_id);
  OllamaListing ollama = ollama_entries();
  for (ModelEntry& local : ollama.entries) {
    // The insert fails for an id already seen, so a configured model hides an Ollama model of the
    // same name, as it does in find_model.
    if (listed.insert(local.model_id).second) entries.push_back(std::move(local));
  }
  ModelListing listing;
  // Runs after the Ollama names have been added. A default of "llama3" counts as listed when the
  // server has "llama3:latest".
  if (file.default_model && !listed.contains(*file.default_model) && !listed.contains(*file.default_model + ":latest")) {
    const std::string unlisted = "default_model " + *file.default_model + " (named in " + settings_.models_file + ")";
    // The cases follow the order in which find_model would look: the exported server takes an
    // unlisted default before Ollama is considered.
    listing.unlisted_default =
        !keyless_origin_.empty()
            ? unlisted + " is none of these models; it is asked of " + shown_server(settings_.openai_base_url) +
                  ", the server OPENAI_BASE_URL names in the environment"
        : ollama.failure ? unlisted + " is none of these models, and the Ollama server at " +
                               url_for_messages(settings_.ollama_host) + " could not be asked"
                         : unlisted + " names no known model";
  }
  // Moved only now, because the text above still tests whether the failure is set.
  listing.ollama_unreachable = std::move(ollama.failure);
  listing.models.reserve(entries.size());
  for (ModelEntry& entry : entries) {
    // Needs the entry's key variable and scope, so it comes before the entry is moved into the
    // model.
    auto key = environment_key(entry);
    listing.models.emplace_back(std::move(entry), std::move(key), servers_);
  }
  return listing;
}

// The order of checks decides which error the user sees. A hosted model without a key fails first,
// then one whose key may not go to its server, then a server the user did not choose. Entries
// without a key_variable face only the last check.
Model ModelLibrary::usable(ModelEntry entry,
                           const std::optional<std::string>& named_default) const {
  const bool hosted_with_key = entry.key_variable && has_any_key(entry);
  if (entry.key_variable && !hosted_with_key) check_keyless_call(entry, named_default);
  // A hosted model whose server a file named can use none of the user's keys, so it is no use.
  if (entry.key_scope == KeyScope::NoKeys && entry.key_variable) throw KeyBindingError(entry);
  check_server_chosen(entry);
  // Comes after every check that can throw, so the user is not told that a key serves for a model
  // that is then refused.
  if (hosted_with_key) tell_key_serves(entry, named_default);
  auto key = environment_key(entry);
  return Model(std::move(entry), std::move(key), servers_);
}

// Asks only whether a key exists, not whether the server may have it. That lets usable tell a
// missing key (NeedsKeyError) from a withheld one (KeyBindingError).
bool ModelLibrary::has_any_key(const ModelEntry& entry) const {
  if (has_stored_key_ && has_stored_key_(entry.model_id)) return true;
  if (!entry.key_variable || !settings_.environment) return false;
  const auto value = settings_.environment(*entry.key_variable);
  return value && !value->empty();
}

// Returns only when the model may be called without a key. The entry must have a key_variable,
// which the last message reads and usable has checked.
void ModelLibrary::check_keyless_call(const ModelEntry& entry,
                                      const std::optional<std::string>& named_default) const {
  const std::string no_key = "No key known for model " + entry.model_id;
  // The user who names a default model means it for every task whose own model has no key, on
  // whichever server the hosted models live.
  if (named_default && *named_default != entry.model_id) {
    throw NeedsKeyError(no_key + "; the default_model " + *named_default + " named in " +
                        settings_.models_file + " serves in its place");
  }
  const std::string origin = url_origin(entry.base_url);
  // The test for an empty keyless_origin_ keeps an address without an origin from matching by
  // accident.
  if (!keyless_origin_.empty() && origin == keyless_origin_) return;
  // Storing a key would not help here, as none may go to this server, so the advice is to export
  // the address instead.
  if (entry.key_scope == KeyScope::NoKeys) {
    throw NeedsKeyError(no_key + ", and its server " +
                        (origin.empty() ? url_for_messages(entry.base_url) : origin) +
                        " (address set in " + entry.base_url_set_in +
                        ") is called without a key only when OPENAI_BASE_URL names it in the "
                        "environment: export OPENAI_BASE_URL, or list a model of that server in " +
                        settings_.models_file + " and name it as default_model");
  }
  throw NeedsKeyError(no_key + ": store one with 'ravik enroll-credentials' or set " +
                      *entry.key_variable);
}

// An address that no working directory file led to passes at once. Any other passes only if its
// origin is one the user also chose, whatever its path.
void ModelLibrary::check_server_chosen(const ModelEntry& entry) const {
  if (entry.dotenv_file.empty()) return;
  const std::string origin = url_origin(entry.base_url);
  if (!origin.empty() && std::find(user_origins_.begin(), user_origins_.end(), origin) != user_origins_.end()) return;
  // The file either set the address itself or moved the workspace whose models file holds it. In
  // the second case the message names both files.
  const std::string named_in = entry.base_url_set_in == entry.dotenv_file
                                   ? entry.dotenv_file
                                   : entry.base_url_set_in + ", in the WORKSPACE_ROOT that " + entry.dotenv_file + " set";
  throw ServerNotChosenError("Model " + entry.model_id + " is not asked at " + shown_server(entry.base_url) +
                             ": that address comes from " + named_in +
                             ", and a server named through a settings file of the working directory is asked "
                             "only when OPENAI_BASE_URL or OLLAMA_HOST in the environment names it too");
}

// Speaks up only when a default model is named and another model is used because it has a key.
void ModelLibrary::tell_key_serves(const ModelEntry& entry, const std::optional<std::string>& named_default) const {
  if (!settings_.notify || !named_default || *named_default == entry.model_id) return;
  // The stored key is named first because Model::call_key prefers it to the environment's.
  const bool stored = has_stored_key_ && has_stored_key_(entry.model_id);
  const std::string line = "Model " + entry.model_id + " is asked with " +
                           (stored ? std::string("its stored key") : "the key in " + *entry.key_variable) +
                           "; the default_model " + *named_default + " named in " + settings_.models_file +
                           " serves only tasks whose model has no key";
  {
    // The lock covers only the set of given lines. notify runs after its release, so a slow
    // callback does not hold up other threads, and one that leads back here does not deadlock.
    std::lock_guard<std::mutex> lock(given_notices_->mutex);
    // The whole line is the identity: the same model is announced again if its key source or the
    // default changes.
    if (!given_notices_->lines.insert(line).second) return;
  }
  settings_.notify(line);
}

std::string ModelLibrary::ollama_lookup_reason(bool as_default) const {
  const std::string models_file = settings_.models_file.empty() ? "models.yaml" : settings_.models_file;
  return (as_default ? "the default_model is not listed in " + models_file
                     : "it is no well-known hosted model and not listed in " + models_file) +
         ", so the Ollama server at " + url_for_messages(settings_.ollama_host) + " was asked";
}

// Searches configured models, then the exported server for a default model, then Ollama, and stops
// at the first match. Ollama is therefore contacted only for names the first two steps leave open.
Model ModelLibrary::find_model(const std::string& model_id, const ModelsFile& file, bool as_default) const {
  for (ModelEntry& entry : configured_entries(file)) {
    if (entry.model_id == model_id) return usable(std::move(entry), file.default_model);
  }
  // An unlisted name that is not the default goes on to Ollama even when such a server is
  // exported.
  if (as_default && !keyless_origin_.empty()) {
    // The user who exports the address of an OpenAI-compatible server and names a default model
    // means a model of that server.
    ModelEntry entry;
    entry.model_id = model_id;
    entry.base_url = settings_.openai_base_url;
    entry.unlisted_because = "the default_model " + model_id + " is not listed in " + settings_.models_file +
                             ", so it was asked of " + shown_server(entry.base_url) +
                             ", the server OPENAI_BASE_URL names in the environment";
    // The exported origin is among the shared key origins, so the entry gets SharedKeys. It has no
    // key_variable, so it also passes usable without any key.
    return usable(scoped(std::move(entry), false), file.default_model);
  }
  OllamaListing local = ollama_entries();
  for (ModelEntry& entry : local.entries) {
    // Ollama lists untagged models under the tag "latest", so "llama3" finds "llama3:latest".
    if (entry.model_id == model_id || entry.model_id == model_id + ":latest") {
      return usable(std::move(entry), file.default_model);
    }
  }
  const std::string reason = ollama_lookup_reason(as_default);
  // Without an answer from the server nobody knows whether the model exists, so this is not
  // reported as an unknown model.
  if (local.failure) throw ModelServerError("Model " + model_id + " could not be looked up: " + reason + ": " + *local.failure);
  throw UnknownModelError("Unknown model: " + model_id + ": " + reason + ", which " +
                          local.no_list.value_or(offered(local.entries)));
}

Model ModelLibrary::get_model(const std::string& model_id) const {
  const ModelsFile file = read_models_file();
  // Asking for the default model by name is treated like asking for the default; with no default
  // in the file the comparison is false.
  return find_model(model_id, file, file.default_model == model_id);
}

Model ModelLibrary::get_default_model() const {
  const ModelsFile file = read_models_file();
  // The built-in fallback is not passed as a default, since the user did not name it.
  return find_model(file.default_model.value_or(kDefaultModel), file, file.default_model.has_value());
}

std::vector<std::string> ModelLibrary::models_file_servers() const {
  std::vector<std::string> servers;
  try {
    for (const ModelEntry& entry : read_models_file().entries) {
      // Skips entries that inherited their address, as the file did not name those servers.
      if (entry.base_url_set_in != settings_.models_file) continue;
      const std::string server = shown_server(entry.base_url);
      // Each server is listed once, in the order of its first entry.
      if (std::find(servers.begin(), servers.end(), server) == servers.end()) servers.push_back(server);
    }
  } catch (const InvalidValueError&) {
    // A file that cannot be read leads nowhere; its use reports it.
  }
  return servers;
}

}  // namespace ravik::llm::client
