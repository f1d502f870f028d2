#include "ravik/llm/model_access.h"

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/regex.h"
#include "ravik/base/text.h"
#include "ravik/configuration.h"
#include "ravik/llm/credential_vault.h"

namespace ravik::llm {
namespace {

std::chrono::seconds reply_timeout_setting(const ConfigurationModule& settings) {
  const Json value = settings.get("MODEL_REPLY_TIMEOUT");
  static const Regex whole_number("[0-9]{1,6}");
  std::int64_t seconds = 0;
  if (value.is_number_integer()) {
    seconds = value.get<std::int64_t>();
  } else if (value.is_string() && whole_number.full_match(text::strip(value.get<std::string>()))) {
    seconds = std::stoll(text::strip(value.get<std::string>()));
  }
  if (seconds <= 0) {
    throw InvalidValueError("MODEL_REPLY_TIMEOUT must be a whole number of seconds above 0, not " +
                            python_repr(value));
  }
  return std::chrono::seconds(seconds);
}

client::ClientSettings client_settings(const ConfigurationModule& settings) {
  client::ClientSettings client;
  client.openai_base_url = settings.get("OPENAI_BASE_URL").get<std::string>();
  client.openai_base_url_set_in = settings.file_that_set("OPENAI_BASE_URL").value_or("");
  const std::string ollama_host = settings.get("OLLAMA_HOST").get<std::string>();
  client.ollama_host = ollama_host.find("://") == std::string::npos ? "http://" + ollama_host : ollama_host;
  client.models_file = paths::join(settings.get("WORKSPACE_ROOT").get<std::string>(), "models.yaml");
  client.reply_timeout = reply_timeout_setting(settings);
  // The key variables of hosted models are settings too (OPENAI_API_KEY).
  client.environment = [&settings](const std::string& name) -> std::optional<std::string> {
    const Json value = settings.get(name);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  };
  return client;
}

}  // namespace

const client::ModelLibrary& model_library() {
  static const client::ModelLibrary library(
      client_settings(configuration()),
      [](const std::string& model_id) { return credential_vault().get_key(model_id).has_value(); });
  return library;
}

}  // namespace ravik::llm
