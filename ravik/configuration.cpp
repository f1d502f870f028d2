/*
 * Builds the program's settings once and keeps them for the life of the process. default_settings
 * supplies the known names with their defaults, resolve_overrides looks each name up in the
 * environment and then in the dotenv files, and ConfigurationModule answers with the override
 * before the default. Overrides are stored as text even where the default is a number, so a reader
 * of a numeric setting can meet either kind. Settings that came from a file are announced on the
 * error stream.
 */
#include "ravik/configuration.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/regular_file.h"
#include "ravik/base/text.h"
#include "ravik/console/console.h"

namespace ravik {
namespace {

// The value part of a dotenv line (after "=" and leading blanks); nullopt when a quote is
// left open, which makes the whole line unusable.
std::optional<std::string> parse_dotenv_value(std::string_view raw) {
  if (raw.empty()) return std::string();
  if (raw.front() == '\'') {
    // Single quotes take everything literally, backslashes included, and what follows the closing
    // quote is ignored: 'a#b' # note gives a#b.
    const auto close = raw.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(raw.substr(1, close - 1));
  }
  if (raw.front() == '"') {
    std::string value;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '"') return value;
      if (c == '\\' && i + 1 < raw.size()) {
        // Steps over the escaped character, so an escaped quote does not end the value. A
        // backslash that is the last character has nothing to escape, and the line then counts as
        // left open.
        const char next = raw[++i];
        switch (next) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'r': value += '\r'; break;
          case '\\': value += '\\'; break;
          case '"': value += '"'; break;
          // An unknown escape keeps its backslash, so \d stays \d.
          default: value += '\\'; value += next; break;
        }
        continue;
      }
      value += c;
    }
    return std::nullopt;
  }
  std::string_view value = raw;
  // In an unquoted value a '#' opens a comment only after a blank: a#b # note gives a#b. The loop
  // starts at 1 because it looks at the character before, so a value that begins with '#' is kept.
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
      value = value.substr(0, i);
      break;
    }
  }
  return text::rstrip(value);
}

// The keyword needs a blank after it, so a name such as "exported" is left whole. The line must
// already be stripped on the left.
std::string strip_export_keyword(const std::string& line) {
  for (const std::string_view keyword : {"export ", "export\t"}) {
    if (text::starts_with(line, keyword)) return text::lstrip(std::string_view(line).substr(keyword.size()));
  }
  return line;
}

std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Names listed in the environment replace the built-in ones instead of adding to them, and their
// order is the order of precedence. Blank pieces are dropped, so a list of nothing but commas
// falls back to the built-in names.
std::vector<std::string> configuration_file_list(const EnvironmentLookup& environment) {
  std::vector<std::string> names;
  const auto listed = environment(ConfigurationModule::FILE_NAMES_OVERRIDE).value_or("");
  for (const auto& piece : text::split(listed, ",")) {
    auto name = text::strip(piece);
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (names.empty()) {
    for (const auto& name : ConfigurationModule::file_names()) names.push_back(name.get<std::string>());
  }
  return names;
}

}  // namespace

// A missing file gives an empty map, while other read errors pass to the caller. Lines without
// '=', without a name or with an open quote are skipped, and a later line for the same name
// replaces an earlier one.
std::map<std::string, std::string> read_dotenv_file(const std::string& path) {
  std::map<std::string, std::string> values;
  std::string content;
  try {
    content = read_settings_file(path);
  } catch (const FileNotFoundError&) {
    return values;
  }
  for (const auto& raw_line : text::split(content, "\n")) {
    const auto line = strip_export_keyword(text::strip(raw_line));
    if (line.empty() || line.front() == '#') continue;
    // The first '=' divides the line, so OPTS=a=b gives OPTS the value a=b.
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const auto name = text::rstrip(std::string_view(line).substr(0, equals));
    if (name.empty()) continue;
    auto value = parse_dotenv_value(text::lstrip(std::string_view(line).substr(equals + 1)));
    if (value) values[name] = std::move(*value);
  }
  return values;
}

// Turns an unusable file into a notice and an empty map, so the remaining files and the defaults
// still apply. A missing file causes no notice, as read_dotenv_file already handles it.
std::map<std::string, std::string> read_dotenv_file_or_skip(const std::string& path, std::ostream& notices) {
  try {
    return read_dotenv_file(path);
  } catch (const Error& error) {
    notices << console::printable("⚠️  Skipped a settings file: " + std::string(error.what())) << std::endl;
    return {};
  }
}

Json default_settings(const std::string& home_dir, const std::string& base_dir) {
  // The log folder and the keys file below are derived from this default, so overriding
  // WORKSPACE_ROOT alone does not move them.
  const auto workspace_root = paths::join(home_dir, "mostrel");
  Json defaults = Json::object();
  defaults["WORKSPACE_ROOT"] = workspace_root;
  defaults["LOG_DIR"] = paths::join(workspace_root, "logs");
  defaults["RAVIK_ATOM_DETECTORS"] = "LocalRuntimeFinder";
  defaults["RAVIK_LLM_DETECTOR_CONFIDENCE_THRESHOLD"] = 0.5;
  defaults["RAVIK_LLM_DETECTOR_MAX_TOKENS"] = 4000;
  defaults["RAVIK_SYNTHETIC_DATA_DEFAULT_COUNT"] = 10;
  defaults["LOG_LEVEL"] = "INFO";
  defaults["LOG_FORMAT"] = kDefaultLogFormat;
  defaults["LOG_DATE_FORMAT"] = kDefaultLogDateFormat;
  defaults["BASE_DIR"] = base_dir;
  defaults["PROMPT_LIB"] = paths::join(base_dir, "ravik", "llm", "prompt_library");
  defaults["TRAINER_PROVIDER"] = "local";
  defaults["TRAINING_METHOD"] = "lora";
  defaults["BASE_MODEL"] = "qwen/qwen2.5-coder-32b-instruct";
  defaults["KEYS_FILE"] = paths::join(workspace_root, "ravik.keys");
  defaults["OPENAI_BASE_URL"] = "https://api.openai.com/v1";
  defaults["OPENAI_API_KEY"] = "";
  defaults["OLLAMA_HOST"] = "http://127.0.0.1:11434";
  defaults["MODEL_REPLY_TIMEOUT"] = 120;
  defaults["MAX_SOURCE_FILE_BYTES"] = 32 * 1024 * 1024;
  return defaults;
}

// Follows the running executable's link to the data folder beside its own: /opt/r/bin/x with the
// data dir share/r gives /opt/r/share/r. That folder counts only if it holds the prompt library;
// otherwise the source folder is used.
std::string installed_base_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto data_dir = paths::join(paths::dirname(executable.string()), "..", RAVIK_INSTALL_DATADIR);
    if (paths::is_directory(paths::join(data_dir, "ravik", "llm", "prompt_library"))) {
      return paths::normpath(data_dir);
    }
  }
  return RAVIK_SOURCE_DIR;
}

// Looks up just the names in `defaults`, so an unknown name in a file has no effect. If the
// environment lacks a name, the first file sets it to "DEBUG" and the second to "INFO", the result
// is "DEBUG" with the first file recorded as its source.
Overrides resolve_overrides(const Json& defaults, const EnvironmentLookup& environment,
                            const DotenvReader& read_file) {
  const auto file_names = configuration_file_list(environment);
  std::vector<std::map<std::string, std::string>> files;
  for (const auto& name : file_names) files.push_back(read_file(name));

  Overrides overrides;
  std::vector<std::string> missing;
  for (const auto& [name, default_value] : defaults.items()) {
    auto value = environment(name);
    // A variable set to empty text counts as unset, and so does an empty value in a file.
    if (!value || value->empty()) {
      value.reset();
      for (std::size_t i = 0; i < files.size() && !value; ++i) {
        const auto found = files[i].find(name);
        if (found != files[i].end() && !found->second.empty()) {
          value = found->second;
          overrides.files[name] = file_names[i];
        }
      }
    }
    if (value) {
      overrides.values[name] = *value;
    } else if (default_value.is_null()) {
      // A null default marks a setting that must be given. The names are gathered first, so one
      // error lists them all.
      missing.push_back(name);
    }
  }
  if (!missing.empty()) {
    throw InvalidValueError("Configuration variable(s) [" + text::join(missing, ", ") +
                            "] were not found in environment or in configuration file(s) [" +
                            text::join(file_names, ", ") + "]");
  }
  return overrides;
}

Json ConfigurationModule::file_names() { return Json::array({"ravik.local.env", "ravik.env"}); }

ConfigurationModule::ConfigurationModule(Json defaults, Json overrides,
                                         std::map<std::string, std::string> override_files)
    : defaults_(std::move(defaults)), overrides_(std::move(overrides)), override_files_(std::move(override_files)) {}

Json ConfigurationModule::get(const std::string& name) const {
  if (name == "_FILE_NAMES") return file_names();
  if (name == "_FILE_NAMES_OVERRIDE") return FILE_NAMES_OVERRIDE;
  if (const auto found = overrides_.find(name); found != overrides_.end()) return *found;
  if (const auto found = defaults_.find(name); found != defaults_.end()) return *found;
  throw MissingKeyError(name);
}

// Gives nullopt for a value from the environment or the defaults, which is how dotenv_notices
// leaves those out.
std::optional<std::string> ConfigurationModule::file_that_set(const std::string& name) const {
  const auto found = override_files_.find(name);
  if (found == override_files_.end()) return std::nullopt;
  return found->second;
}

// `use` is appended as it stands, so it must be empty or bring its own leading blank.
std::string dotenv_notice(const std::string& what, const std::string& file, const std::string& use) {
  return "ℹ️  " + what + ", set by " + python_repr(paths::abspath(file)) + use;
}

std::vector<std::string> dotenv_notices(const ConfigurationModule& settings) {
  struct Announced {
    const char* name;
    const char* use;  // what the setting steers; empty for a setting no component reads
    // False for the API key, so that its notice says it was given without printing it.
    bool shows_value;
  };
  static const std::vector<Announced> announced = {
      {"WORKSPACE_ROOT", " (the store and models.yaml are read there)", true},
      {"LOG_DIR", " (the log is written there)", true},
      {"BASE_DIR", "", true},
      {"PROMPT_LIB", " (the prompt library is read there)", true},
      {"KEYS_FILE", " (API keys are read from it and saved to it)", true},
      {"BASE_MODEL", " (the checkpoint that fine-tuning loads)", true},
      {"RAVIK_ATOM_DETECTORS", " (the detectors that read the code; SimpleLLMDetector sends whole files to a model)",
       true},
      {"MAX_SOURCE_FILE_BYTES", " (the largest repository file read)", true},
      {"OPENAI_BASE_URL",
       " (no model is asked there unless the environment names that server too)", true},
      {"OLLAMA_HOST", " (no model is asked there unless the environment names that server too)", true},
      {"OPENAI_API_KEY", " (the hosted models are asked with it)", false},
  };
  std::vector<std::string> notices;
  for (const auto& [name, use, shows_value] : announced) {
    const auto file = settings.file_that_set(name);
    if (!file) continue;
    // The value comes from a folder that may not be the user's own: quoted, with control
    // characters escaped.
    const std::string what = shows_value ? std::string(name) + " is " + python_repr(settings.get(name))
                                         : std::string(name) + " is given";
    notices.push_back(dotenv_notice(what, *file, use));
  }
  return notices;
}

const ConfigurationModule& configuration() {
  // A local static is initialised once, even with several threads calling, so later changes to the
  // environment or the files are not seen. If the initialiser throws, the next call tries again.
  static const ConfigurationModule instance = [] {
    auto defaults = default_settings(paths::home_dir(), installed_base_dir());
    const DotenvReader read_file = [](const std::string& name) {
      return read_dotenv_file_or_skip(paths::abspath(name), std::cerr);
    };
    auto overrides = resolve_overrides(defaults, process_environment, read_file);
    ConfigurationModule settings(std::move(defaults), std::move(overrides.values), std::move(overrides.files));
    for (const auto& notice : dotenv_notices(settings)) std::cerr << notice << std::endl;
    return settings;
  }();
  return instance;
}

}  // namespace ravik
