/*
 * Builds the process-wide model library from the configuration. Settings are first turned into
 * client settings, together with the file each server choice came from, so the library can tell
 * the user's choices from a file's. The library is then made with a probe into the credential
 * vault, and servers named by a models file in a file-chosen workspace are announced on stderr
 * before the first caller gets it.
 */
#include "ravik/llm/model_access.h"

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/regex.h"
#include "ravik/base/text.h"
#include "ravik/configuration.h"
#include "ravik/console/console.h"
#include "ravik/llm/credential_vault.h"

namespace ravik::llm {
namespace {

// How many servers of a models.yaml the notice names; the file may list thousands.
constexpr std::size_t kAnnouncedServers = 5;

// Accepts an integer or a text of one to six digits, surrounding blanks stripped: " 90 " gives 90
// seconds. Anything else, such as "1.5" or the seven digits "1000000", leaves seconds at 0 and so
// ends in the same error as a zero or negative number. The digit limit also keeps stoll from
// overflowing.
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

// The environment lookup set here captures the settings by reference, so they must outlive the
// returned value and every copy of it.
client::ClientSettings client_settings(const ConfigurationModule& settings) {
  client::ClientSettings client;
  client.openai_base_url = settings.get("OPENAI_BASE_URL").get<std::string>();
  client.openai_base_url_set_in = settings.file_that_set("OPENAI_BASE_URL").value_or("");
  const std::string ollama_host = settings.get("OLLAMA_HOST").get<std::string>();
  client.ollama_host = ollama_host.find("://") == std::string::npos ? "http://" + ollama_host : ollama_host;
  client.ollama_host_set_in = settings.file_that_set("OLLAMA_HOST").value_or("");
  client.models_file = paths::join(settings.get("WORKSPACE_ROOT").get<std::string>(), "models.yaml");
  // An empty string stands for "no file set this", here and in the two fields above.
  client.models_file_chosen_in = settings.file_that_set("WORKSPACE_ROOT").value_or("");
  client.reply_timeout = reply_timeout_setting(settings);
  client.notify = [](const std::string& line) { console::echo(console::printable("ℹ️  " + line), {}, stderr); };
  // The key variables of hosted models are settings too (OPENAI_API_KEY).
  client.environment = [&settings](const std::string& name) -> std::optional<std::string> {
    const Json value = settings.get(name);
    // A setting that is not text counts as an unset variable.
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  };
  return client;
}

// Names the servers that a models.yaml in a workspace folder a configuration file chose leads to,
// as the configuration names the settings such a file sets.
void announce_models_file_servers(const client::ModelLibrary& library, const client::ClientSettings& settings) {
  // A workspace folder that no file chose needs no notice.
  if (settings.models_file_chosen_in.empty()) return;
  const std::vector<std::string> servers = library.models_file_servers();
  if (servers.empty()) return;
  const std::string what = python_repr(paths::abspath(settings.models_file)) + " names the server" +
                           (servers.size() > 1 ? "s " : " ") + repr_list(servers, kAnnouncedServers);
  console::echo(dotenv_notice(what, settings.models_file_chosen_in,
                              " through WORKSPACE_ROOT (no model is asked there unless OPENAI_BASE_URL or "
                              "OLLAMA_HOST in the environment names that server too)"),
                {}, stderr);
}

}  // namespace

const client::ModelLibrary& model_library() {
  // The initialiser runs once, on first use, so the notice appears at most once per process.
  static const client::ModelLibrary library = [] {
    client::ClientSettings settings = client_settings(configuration());
    // The probe asks the vault on each call, so a key stored later in the run is found too.
    // Settings are passed as a copy because the announcement still needs them.
    client::ModelLibrary made(
        settings, [](const std::string& model_id) { return credential_vault().get_key(model_id).has_value(); });
    announce_models_file_servers(made, settings);
    return made;
  }();
  return library;
}

}  // namespace ravik::llm
