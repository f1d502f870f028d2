#pragma once
// The program's settings: defaults, overridden by the environment and then by the dotenv files
// in the working directory. Resolved once per process, on first use, and kept for the run.

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik {

// A dotenv file as a map from name to value; a file that does not exist gives an empty map.
// The file is read as a settings file (regular files only, never blocking, under a size cap);
// one that cannot be read raises its error.
// Lines are `NAME=value`, optionally after `export `; blank lines and `#` comments are skipped;
// a value may be single-quoted (taken literally) or double-quoted (\n, \t, \r, \\ and \"
// escapes); an unquoted value ends at a " #" comment. A line without "=" (or with an
// unterminated quote) sets nothing.
std::map<std::string, std::string> read_dotenv_file(const std::string& path);

// read_dotenv_file for the resolution at start: a file that cannot be read is named in one
// line on `notices` and gives no settings.
std::map<std::string, std::string> read_dotenv_file_or_skip(const std::string& path, std::ostream& notices);

// Looks up an environment variable; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// Reads one configuration file by the name it has in the file list.
using DotenvReader = std::function<std::map<std::string, std::string>(const std::string& file_name)>;

// The defaults of LOG_FORMAT and LOG_DATE_FORMAT, which the log falls back on when a layout or
// date format is refused.
inline constexpr const char* kDefaultLogFormat =
    "%(asctime)s %(levelname).3s: %(message)s - %(name)s +%(lineno)03d";
inline constexpr const char* kDefaultLogDateFormat = "%Y-%m-%d %H:%M:%S";

// The settings in definition order with their defaults; a derived default is built on the
// default of the setting before it. A null default would mark a required setting.
Json default_settings(const std::string& home_dir, const std::string& base_dir);

// The folder that holds the package folder `ravik`: the installed data folder beside the
// executable when it ships the prompt library, else the source tree the program was built from.
std::string installed_base_dir();

struct Overrides {
  Json values = Json::object();  // setting name -> the value as its source gave it
  // setting name -> the configuration file (as the file list names it) that gave its value;
  // a setting given by the process environment is not listed.
  std::map<std::string, std::string> files;
};

// The overrides of `defaults` found in the environment and the configuration files (each
// setting takes the first non-empty value, environment first, then the files in list order).
// A required setting that no source sets raises InvalidValueError.
Overrides resolve_overrides(const Json& defaults, const EnvironmentLookup& environment,
                            const DotenvReader& read_file);

class ConfigurationModule {
 public:
  static constexpr const char* FILE_NAMES_OVERRIDE = "RAVIK_CONFIGURATION_FILE_NAMES";
  static Json file_names();  // ["ravik.local.env", "ravik.env"], highest precedence first

  ConfigurationModule(Json defaults, Json overrides, std::map<std::string, std::string> override_files = {});

  // The override when there is one, else the default; "_FILE_NAMES" and
  // "_FILE_NAMES_OVERRIDE" give their fixed values. Any other name raises MissingKeyError.
  Json get(const std::string& name) const;

  // The configuration file that gave the setting its value; nullopt when the process
  // environment did, or the default holds. A value from a file in the working directory belongs
  // to whoever made that folder, which need not be the user.
  std::optional<std::string> file_that_set(const std::string& name) const;

 private:
  Json defaults_;
  Json overrides_;
  std::map<std::string, std::string> override_files_;
};

// One line for the terminal per setting that a configuration file sets and that moves where the
// program reads and writes (WORKSPACE_ROOT, LOG_DIR, BASE_DIR, PROMPT_LIB, KEYS_FILE, and
// BASE_MODEL, a model identifier or a folder) or changes what is read and sent (the detectors,
// the largest file read, the model servers, the hosted models' key), naming the value (never the
// key's) and the file: such a file belongs to whoever made the working directory.
std::vector<std::string> dotenv_notices(const ConfigurationModule& settings);

// One such line about `what`, which the configuration file `file` decided: "ℹ️  <what>, set by
// '<file as an absolute path>'<use>". `what` and `use` must show text from the file escaped.
std::string dotenv_notice(const std::string& what, const std::string& file, const std::string& use);

// The process-wide configuration, resolved from the process environment and working directory
// at the first call, which also writes the dotenv notices and the names of skipped configuration
// files to stderr.
const ConfigurationModule& configuration();

}  // namespace ravik
