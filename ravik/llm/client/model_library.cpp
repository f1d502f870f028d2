#include "ravik/llm/client/model_library.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/llm/client/http_transport.h"
#include "ravik/llm/yaml_document.h"
#include "ravik/log.h"

namespace ravik::llm::client {
namespace {

constexpr const char* kDefaultModel = "gpt-4o-mini";
constexpr const char* kOpenAiKeyVariable = "OPENAI_API_KEY";
constexpr std::chrono::milliseconds kOllamaConnectTimeout{1'000};
constexpr std::chrono::milliseconds kOllamaListTimeout{3'000};

const char* const kWellKnownOpenAiModels[] = {
    "gpt-4o", "gpt-4o-mini", "gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "gpt-4-turbo", "gpt-3.5-turbo",
};

const log::Logger& logger() {
  static const auto instance = log::getLogger("ravik.llm.client");
  return *instance;
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

[[noreturn]] void malformed(const std::string& path, const std::string& reason) {
  throw InvalidValueError("Invalid models file " + path + ": " + reason);
}

std::optional<std::string> optional_text(const Json& entry, const char* name, const std::string& path) {
  if (!entry.contains(name) || entry[name].is_null()) return std::nullopt;
  if (!entry[name].is_string()) malformed(path, std::string("'") + name + "' must be text");
  return entry[name].get<std::string>();
}

std::string ollama_description(const Json& listed) {
  if (!listed.contains("details") || !listed["details"].is_object()) return "Ollama";
  const Json& details = listed["details"];
  if (details.contains("parameter_size") && details["parameter_size"].is_string()) {
    return "Ollama, " + details["parameter_size"].get<std::string>();
  }
  return "Ollama";
}

}  // namespace

ClientSettings ClientSettings::from_environment(const std::string& workspace_root) {
  ClientSettings settings;
  if (auto base = process_environment("OPENAI_BASE_URL"); base && !base->empty()) {
    settings.openai_base_url = *base;
  }
  if (auto host = process_environment("OLLAMA_HOST"); host && !host->empty()) {
    settings.ollama_host = host->find("://") == std::string::npos ? "http://" + *host : *host;
  }
  settings.models_file = paths::join(workspace_root, "models.yaml");
  settings.environment = process_environment;
  return settings;
}

ModelLibrary::ModelLibrary(ClientSettings settings, StoredKeyProbe has_stored_key)
    : settings_(std::move(settings)), has_stored_key_(std::move(has_stored_key)) {
  settings_.openai_base_url = without_trailing_slash(settings_.openai_base_url);
  settings_.ollama_host = without_trailing_slash(settings_.ollama_host);
}

ModelLibrary::ModelsFile ModelLibrary::read_models_file() const {
  const std::string& path = settings_.models_file;
  if (path.empty() || !paths::exists(path)) return {};
  Json document;
  try {
    document = yaml::load(text::read_text_file(path));
  } catch (const Error& e) {
    malformed(path, e.what());
  }
  if (document.is_null()) return {};
  if (!document.is_object()) malformed(path, "the document must be a map");

  ModelsFile file;
  file.default_model = optional_text(document, "default_model", path);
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
    entry.base_url = without_trailing_slash(base_url.value_or(
        entry.protocol == Protocol::OllamaChat ? settings_.ollama_host : settings_.openai_base_url));
    file.entries.push_back(std::move(entry));
  }
  return file;
}

std::vector<ModelEntry> ModelLibrary::configured_entries(const ModelsFile& file) const {
  std::vector<ModelEntry> entries;
  for (const char* id : kWellKnownOpenAiModels) {
    entries.push_back({id, std::nullopt, Protocol::OpenAiChat, settings_.openai_base_url, kOpenAiKeyVariable});
  }
  for (const ModelEntry& extra : file.entries) {
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const ModelEntry& known) { return known.model_id == extra.model_id; });
    if (same != entries.end()) {
      *same = extra;
    } else {
      entries.push_back(extra);
    }
  }
  return entries;
}

std::vector<ModelEntry> ModelLibrary::ollama_entries() const {
  std::vector<ModelEntry> entries;
  try {
    const HttpResponse response = http_perform(
        {settings_.ollama_host + "/api/tags", std::nullopt, {}, kOllamaConnectTimeout, kOllamaListTimeout});
    if (response.status != 200) {
      logger().debug("Ollama server at %s answered %d", url_for_messages(settings_.ollama_host), response.status);
      return entries;
    }
    const Json listing = loads(response.body);
    const Json models = listing.is_object() ? listing.value("models", Json::array()) : Json::array();
    if (!models.is_array()) return entries;
    for (const Json& listed : models) {
      if (!listed.is_object() || !listed.contains("name") || !listed["name"].is_string()) continue;
      entries.push_back({listed["name"].get<std::string>(), ollama_description(listed),
                         Protocol::OllamaChat, settings_.ollama_host, std::nullopt});
    }
  } catch (const Error& e) {
    logger().debug("Ollama models not listed: %s", e.what());
  }
  return entries;
}

std::optional<std::string> ModelLibrary::environment_key(const ModelEntry& entry) const {
  if (!entry.key_variable || !settings_.environment) return std::nullopt;
  auto value = settings_.environment(*entry.key_variable);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::vector<Model> ModelLibrary::available_models() const {
  std::vector<ModelEntry> entries = configured_entries(read_models_file());
  for (ModelEntry& local : ollama_entries()) {
    const bool listed = std::any_of(entries.begin(), entries.end(),
                                    [&](const ModelEntry& known) { return known.model_id == local.model_id; });
    if (!listed) entries.push_back(std::move(local));
  }
  std::vector<Model> models;
  models.reserve(entries.size());
  for (ModelEntry& entry : entries) {
    auto key = environment_key(entry);
    models.emplace_back(std::move(entry), std::move(key));
  }
  return models;
}

Model ModelLibrary::usable(ModelEntry entry) const {
  auto key = environment_key(entry);
  if (entry.key_variable && !key && !(has_stored_key_ && has_stored_key_(entry.model_id))) {
    throw NeedsKeyError("No key known for model " + entry.model_id +
                        ": store one with 'ravik enroll-credentials' or set " + *entry.key_variable);
  }
  return Model(std::move(entry), std::move(key));
}

Model ModelLibrary::get_model(const std::string& model_id) const {
  for (ModelEntry& entry : configured_entries(read_models_file())) {
    if (entry.model_id == model_id) return usable(std::move(entry));
  }
  for (ModelEntry& entry : ollama_entries()) {
    if (entry.model_id == model_id || entry.model_id == model_id + ":latest") return usable(std::move(entry));
  }
  throw UnknownModelError("Unknown model: " + model_id);
}

Model ModelLibrary::get_default_model() const {
  return get_model(read_models_file().default_model.value_or(kDefaultModel));
}

}  // namespace ravik::llm::client
