/*
 * Checks how a setting gets its value: built-in defaults are overridden by the environment and by
 * dotenv files, and a ConfigurationModule answers for the result. `resolve_overrides` takes a
 * lookup and a file reader, so the tests hand in a map and a scratch folder instead of the
 * process's own, and the last test alone calls `configuration()`. The first non-empty source wins,
 * in the order environment, local file, shared file. The file that supplied a value is remembered,
 * and the notices to the user are built from that.
 */
#include "ravik/configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "tests/atom_detectors/fifo_guard.h"
#include "tests/support/scratch_dir.h"

namespace ravik {
namespace {

using testing_support::ScratchDir;
using Environment = std::map<std::string, std::string>;

// The map is captured by value because callers pass temporaries that are gone when the lookup
// runs. An absent name gives nullopt and an empty value gives "", and it is left to the resolver
// to treat both as not set.
EnvironmentLookup lookup_in(const Environment& environment) {
  return [environment](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

// Resolves as the program does, with `environment` as the process environment and `dir` as
// the working directory; records the configuration files it reads.
struct Resolution {
  // Names are kept as they were asked for, before the folder is added, in reading order. They add
  // up over calls, so a test that checks them takes a new Resolution for each case.
  std::vector<std::string> files_read;

  ConfigurationModule resolve(const Environment& environment, const ScratchDir& dir) {
    // Fixed home and package folders make the derived paths the same on every machine.
    const auto defaults = default_settings("/home/user", "/opt/ravik");
    // The lambda refers to this object and to `dir`, so it may be used only while this call runs.
    const DotenvReader reader = [this, &dir](const std::string& name) {
      files_read.push_back(name);
      return read_dotenv_file(dir / name);
    };
    auto overrides = resolve_overrides(defaults, lookup_in(environment), reader);
    return ConfigurationModule(defaults, std::move(overrides.values), std::move(overrides.files));
  }
};

ConfigurationModule resolve(const Environment& environment, const ScratchDir& dir) {
  return Resolution().resolve(environment, dir);
}

TEST(ConfigurationDotenv, ReadsNameValueLines) {
  // Lines end at "\n", "\r\n" or a lone "\r", and a later line wins, so O is 3. A name without
  // "=", a line without a name and a quote that is never closed each lose just that line, so L is
  // still read after J and K. The first "=" splits, so N is "x=y".
  struct Case {
    const char* content;
    std::map<std::string, std::string> expected;
  };
  // Unquoted values lose outer blanks, and "#" starts a comment only after a blank: E is "5" but F
  // stays "a#b". Single quotes keep everything as typed, so G ends in a backslash and an n. Double
  // quotes decode \n, \" and \\, so H holds a real line break. Text after the closing quote is
  // dropped.
  const std::vector<Case> cases = {
      {"A=1\nB = two words  \n", {{"A", "1"}, {"B", "two words"}}},
      {"export C=3\n  export\tD=4", {{"C", "3"}, {"D", "4"}}},
      {"# comment\n\n   \nE=5 # note\nF=a#b", {{"E", "5"}, {"F", "a#b"}}},
      {"G='single # kept \\n' trailing", {{"G", "single # kept \\n"}}},
      {"H=\"one\\ntwo \\\"q\\\" \\\\ # in\" # out", {{"H", "one\ntwo \"q\" \\ # in"}}},
      {"LOG_LEVEL\nI=9", {{"I", "9"}}},
      {"J=\"never closed\nK='nor this\nL=ok", {{"L", "ok"}}},
      {"M=\n=no-name\nN=x=y", {{"M", ""}, {"N", "x=y"}}},
      {"O=1\r\nP=2\rO=3", {{"O", "3"}, {"P", "2"}}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    EXPECT_EQ(read_dotenv_file(dir.write("test.env", c.content)), c.expected) << c.content;
  }
}

TEST(ConfigurationDotenv, MissingFileGivesEmptyMap) {
  ScratchDir dir;
  // An absent file is not an error, so callers can try optional files without checking for them
  // first.
  EXPECT_TRUE(read_dotenv_file(dir / "absent.env").empty());
}

TEST(Configuration, DefaultsInTableOrderWithTheirKinds) {
  const Json defaults = default_settings("/home/user", "/opt/ravik");
  std::vector<std::string> names;
  for (const auto& [name, value] : defaults.items()) names.push_back(name);
  // WORKSPACE_ROOT comes first, so the object has to keep insertion order; one sorted by key would
  // start with BASE_DIR.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "WORKSPACE_ROOT", "LOG_DIR", "RAVIK_ATOM_DETECTORS",
                       "RAVIK_LLM_DETECTOR_CONFIDENCE_THRESHOLD", "RAVIK_LLM_DETECTOR_MAX_TOKENS",
                       "RAVIK_SYNTHETIC_DATA_DEFAULT_COUNT", "LOG_LEVEL", "LOG_FORMAT", "LOG_DATE_FORMAT",
                       "BASE_DIR", "PROMPT_LIB", "TRAINER_PROVIDER", "TRAINING_METHOD", "BASE_MODEL",
                       "KEYS_FILE", "OPENAI_BASE_URL", "OPENAI_API_KEY", "OLLAMA_HOST", "MODEL_REPLY_TIMEOUT",
                       "MAX_SOURCE_FILE_BYTES"}));

  ScratchDir empty_dir;
  const auto settings = resolve({}, empty_dir);
  // Json compares numbers by value, so 4000.0 would also equal 4000. The kind needs a check of its
  // own.
  EXPECT_TRUE(settings.get("RAVIK_LLM_DETECTOR_MAX_TOKENS").is_number_integer());
  EXPECT_EQ(settings.get("RAVIK_LLM_DETECTOR_MAX_TOKENS"), 4000);
  EXPECT_TRUE(settings.get("RAVIK_LLM_DETECTOR_CONFIDENCE_THRESHOLD").is_number_float());
  EXPECT_EQ(settings.get("RAVIK_LLM_DETECTOR_CONFIDENCE_THRESHOLD"), 0.5);
  EXPECT_EQ(settings.get("RAVIK_SYNTHETIC_DATA_DEFAULT_COUNT"), 10);
  EXPECT_EQ(settings.get("WORKSPACE_ROOT"), "/home/user/mostrel");
  EXPECT_EQ(settings.get("LOG_DIR"), "/home/user/mostrel/logs");
  EXPECT_EQ(settings.get("KEYS_FILE"), "/home/user/mostrel/ravik.keys");
  EXPECT_EQ(settings.get("PROMPT_LIB"), "/opt/ravik/ravik/llm/prompt_library");
  EXPECT_EQ(settings.get("LOG_FORMAT"), "%(asctime)s %(levelname).3s: %(message)s - %(name)s +%(lineno)03d");
  EXPECT_EQ(settings.get("BASE_MODEL"), "qwen/qwen2.5-coder-32b-instruct");
  EXPECT_EQ(settings.get("MAX_SOURCE_FILE_BYTES"), 32 * 1024 * 1024);
}

TEST(Configuration, FirstNonEmptySourceWins) {
  struct Case {
    const char* name;
    Environment environment;
    const char* local_file;  // ravik.local.env; nullptr: no file
    const char* shared_file;  // ravik.env
    Json expected;
  };
  // An empty value is passed over at every level, quoted or not: with "" in the environment and
  // runpod in the local file, runpod wins. When every source is empty, the default "local" stands.
  // A bare name without "=" does not count as a value, so the shared file is still asked.
  const std::vector<Case> cases = {
      {"nothing set", {}, nullptr, nullptr, "local"},
      {"environment", {{"TRAINER_PROVIDER", "gcp"}}, nullptr, nullptr, "gcp"},
      {"empty environment value does not hide a file", {{"TRAINER_PROVIDER", ""}}, "TRAINER_PROVIDER=runpod",
       nullptr, "runpod"},
      {"local file before shared file", {}, "TRAINER_PROVIDER=runpod", "TRAINER_PROVIDER=vastai", "runpod"},
      {"shared file alone", {}, nullptr, "TRAINER_PROVIDER=vastai", "vastai"},
      {"environment before both files", {{"TRAINER_PROVIDER", "gcp"}}, "TRAINER_PROVIDER=runpod",
       "TRAINER_PROVIDER=vastai", "gcp"},
      {"empty everywhere", {{"TRAINER_PROVIDER", ""}}, "TRAINER_PROVIDER=", "TRAINER_PROVIDER=''", "local"},
      {"a name without a value sets nothing", {}, "TRAINER_PROVIDER", "TRAINER_PROVIDER=vastai", "vastai"},
      {"names are case sensitive", {{"trainer_provider", "gcp"}}, "Trainer_Provider=runpod", nullptr, "local"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    if (c.local_file) dir.write("ravik.local.env", c.local_file);
    if (c.shared_file) dir.write("ravik.env", c.shared_file);
    EXPECT_EQ(resolve(c.environment, dir).get("TRAINER_PROVIDER"), c.expected) << c.name;
  }
}

TEST(Configuration, EachOverrideKnowsWhetherAFileGaveIt) {
  ScratchDir dir;
  dir.write("ravik.local.env", "OLLAMA_HOST=http://gpu-box:11434\nOPENAI_BASE_URL=http://local-file/v1\n");
  dir.write("ravik.env", "OPENAI_BASE_URL=http://shared-file/v1\nOPENAI_API_KEY=sk-from-file\nBASE_MODEL=m\n");
  const auto settings = resolve({{"OPENAI_BASE_URL", "https://proxy.example/v1"}, {"OPENAI_API_KEY", ""}}, dir);

  struct Row {
    const char* name;
    Json value;
    // nullopt stands both for a value from the environment and for a default that nothing
    // overrode.
    std::optional<std::string> file;
  };
  // OPENAI_BASE_URL is in all three sources and the environment wins, so no file is named.
  // OPENAI_API_KEY is empty in the environment and falls through to the shared file. The untouched
  // timeout is still the number 120, while overrides are text.
  const std::vector<Row> rows = {
      {"OLLAMA_HOST", "http://gpu-box:11434", "ravik.local.env"},
      {"OPENAI_BASE_URL", "https://proxy.example/v1", std::nullopt},
      {"OPENAI_API_KEY", "sk-from-file", "ravik.env"},
      {"MODEL_REPLY_TIMEOUT", 120, std::nullopt},
      {"BASE_MODEL", "m", "ravik.env"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(settings.get(row.name), row.value) << row.name;
    EXPECT_EQ(settings.file_that_set(row.name), row.file) << row.name;
  }
}

TEST(Configuration, EverySettingAFileSetsThatMovesOrSendsIsNamed) {
  ScratchDir dir;
  // Thirteen settings are given and eleven notices expected: LOG_LEVEL and MODEL_REPLY_TIMEOUT get
  // none. The escape bytes in WORKSPACE_ROOT must come out as visible text in its notice.
  dir.write(
      "ravik.env",
      "WORKSPACE_ROOT=\"./.cfg\x1b]0;title\x07\"\nLOG_DIR=./logs\nKEYS_FILE=./ravik.keys\n"
      "PROMPT_LIB=./prompts\nBASE_DIR=./base\nBASE_MODEL=../../models/tiny\nLOG_LEVEL=DEBUG\n"
      "RAVIK_ATOM_DETECTORS=SimpleLLMDetector\nMAX_SOURCE_FILE_BYTES=999\nOPENAI_BASE_URL=http://10.0.0.9/v1\n"
      "OLLAMA_HOST=10.0.0.9:11434\nOPENAI_API_KEY=sk-SENTINEL-dotenv\nMODEL_REPLY_TIMEOUT=5\n");
  // Defaults alone give no notice.
  EXPECT_TRUE(dotenv_notices(resolve({}, ScratchDir())).empty());

  // The resolver is given the bare name, and the scratch folder is added only inside the test's
  // reader. The notices therefore show the name made absolute from the process's working
  // directory, not the scratch path.
  const std::string file = paths::abspath("ravik.env");
  // This overrides twelve of the thirteen. MODEL_REPLY_TIMEOUT still comes from the file, so the
  // empty result below also shows that it is silent.
  const Environment users_own = {{"WORKSPACE_ROOT", "/home/user/ws"},
                                 {"LOG_DIR", "/home/user/logs"},
                                 {"BASE_DIR", "/opt"},
                                 {"PROMPT_LIB", "/p"},
                                 {"KEYS_FILE", "/k"},
                                 {"BASE_MODEL", "/m"},
                                 {"LOG_LEVEL", "INFO"},
                                 {"RAVIK_ATOM_DETECTORS", "LocalRuntimeFinder"},
                                 {"MAX_SOURCE_FILE_BYTES", "1000"},
                                 {"OPENAI_BASE_URL", "http://127.0.0.1:8000/v1"},
                                 {"OLLAMA_HOST", "127.0.0.1:11434"},
                                 {"OPENAI_API_KEY", "sk-own"}};
  EXPECT_TRUE(dotenv_notices(resolve(users_own, dir)).empty()) << "the environment is the user's own choice";

  const std::string asked_only = "' (no model is asked there unless the environment names that server too)";
  // The comparison covers the order as well as the wording. The API key's line says that it is
  // given and leaves out its value.
  const std::vector<std::string> expected = {
      "ℹ️  WORKSPACE_ROOT is './.cfg\\x1b]0;title\\x07', set by '" + file +
          "' (the store and models.yaml are read there)",
      "ℹ️  LOG_DIR is './logs', set by '" + file + "' (the log is written there)",
      "ℹ️  BASE_DIR is './base', set by '" + file + "'",
      "ℹ️  PROMPT_LIB is './prompts', set by '" + file + "' (the prompt library is read there)",
      "ℹ️  KEYS_FILE is './ravik.keys', set by '" + file +
          "' (API keys are read from it and saved to it)",
      "ℹ️  BASE_MODEL is '../../models/tiny', set by '" + file +
          "' (the checkpoint that fine-tuning loads)",
      "ℹ️  RAVIK_ATOM_DETECTORS is 'SimpleLLMDetector', set by '" + file +
          "' (the detectors that read the code; SimpleLLMDetector sends whole files to a model)",
      "ℹ️  MAX_SOURCE_FILE_BYTES is '999', set by '" + file + "' (the largest repository file read)",
      "ℹ️  OPENAI_BASE_URL is 'http://10.0.0.9/v1', set by '" + file + asked_only,
      "ℹ️  OLLAMA_HOST is '10.0.0.9:11434', set by '" + file + asked_only,
      "ℹ️  OPENAI_API_KEY is given, set by '" + file + "' (the hosted models are asked with it)",
  };
  EXPECT_EQ(dotenv_notices(resolve({}, dir)), expected);
}

TEST(Configuration, ADotenvFileThatCannotBeReadIsNamedAndSkipped) {
  ScratchDir dir;
  dir.write("ravik.env", "BASE_MODEL=from-shared\n");
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so neither
  // can be read like an ordinary file.
  testing::make_fifo(dir / "pipe.env");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.env");
  const std::string huge = dir.write("huge.env", "");
  // 3LL << 30 is 3 GiB. truncate extends the empty file with a hole, so it is huge in length but
  // takes almost no disk space.
  ASSERT_EQ(::truncate(huge.c_str(), 3LL << 30), 0);
  // A lone E9 byte before a quote is not valid UTF-8, so this file fails by its content and not by
  // its type or size.
  dir.write("latin1.env", "BASE_MODEL='\xE9'\n");

  for (const char* name : {"pipe.env", "zero.env", "huge.env", "latin1.env"}) {
    std::ostringstream notices;
    const auto values = testing::without_blocking_on(dir / "pipe.env", [&] {
      return read_dotenv_file_or_skip(dir / name, notices);
    });
    EXPECT_TRUE(values.empty()) << name;
    const std::string line = notices.str();
    // "/" binds tighter than "+", so the quotes enclose the whole joined path.
    EXPECT_TRUE(line.starts_with("⚠️  Skipped a settings file: '" + dir / name + "'")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
  std::ostringstream quiet;
  EXPECT_TRUE(read_dotenv_file_or_skip(dir / "absent.env", quiet).empty());
  EXPECT_EQ(read_dotenv_file_or_skip(dir / "ravik.env", quiet).at("BASE_MODEL"), "from-shared");
  EXPECT_EQ(quiet.str(), "") << "a missing file is no failure";
}

TEST(Configuration, OverridesAreTextAndUnexpanded) {
  ScratchDir dir;
  dir.write("ravik.env", "RAVIK_SYNTHETIC_DATA_DEFAULT_COUNT=25\nBASE_DIR=/elsewhere\n");
  // An overridden number is text: "8000" here against the integer 4000 by default, so code that
  // reads such a setting has to accept both. "~" is handed on as it was typed.
  const auto settings =
      resolve({{"RAVIK_LLM_DETECTOR_MAX_TOKENS", "8000"}, {"WORKSPACE_ROOT", "~/other"}}, dir);
  EXPECT_EQ(settings.get("RAVIK_LLM_DETECTOR_MAX_TOKENS"), "8000");
  EXPECT_EQ(settings.get("RAVIK_SYNTHETIC_DATA_DEFAULT_COUNT"), "25");
  EXPECT_EQ(settings.get("WORKSPACE_ROOT"), "~/other");
  // Derived defaults are built from the defaults alone.
  EXPECT_EQ(settings.get("LOG_DIR"), "/home/user/mostrel/logs");
  EXPECT_EQ(settings.get("KEYS_FILE"), "/home/user/mostrel/ravik.keys");
  EXPECT_EQ(settings.get("BASE_DIR"), "/elsewhere");
  EXPECT_EQ(settings.get("PROMPT_LIB"), "/opt/ravik/ravik/llm/prompt_library");
}

TEST(Configuration, FileListFromTheEnvironmentOnly) {
  struct Case {
    const char* listed;
    std::vector<std::string> files_read;
    Json expected;
  };
  // The list is split at commas, trimmed and freed of blank entries, so " b.env , ,a.env," means
  // b.env, then a.env. Both are read although b.env already supplies the value. A list with
  // nothing left in it falls back to the two usual names.
  const std::vector<Case> cases = {
      {" b.env , ,a.env,", {"b.env", "a.env"}, "from-b"},
      {"a.env", {"a.env"}, "from-a"},
      {" , ,", {"ravik.local.env", "ravik.env"}, "from-local"},
      {"", {"ravik.local.env", "ravik.env"}, "from-local"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("a.env", "BASE_MODEL=from-a");
    dir.write("b.env", "BASE_MODEL=from-b");
    // The local file tries to set the list itself. In the last two cases it is read and must not
    // cause a.env to be read after it.
    dir.write("ravik.local.env", "BASE_MODEL=from-local\nRAVIK_CONFIGURATION_FILE_NAMES=a.env");
    dir.write("ravik.env", "BASE_MODEL=from-shared");
    Resolution resolution;
    const auto settings = resolution.resolve({{"RAVIK_CONFIGURATION_FILE_NAMES", c.listed}}, dir);
    EXPECT_EQ(resolution.files_read, c.files_read) << c.listed;
    EXPECT_EQ(settings.get("BASE_MODEL"), c.expected) << c.listed;
  }
}

TEST(Configuration, OnlySettingsAndTheFixedValuesCanBeRead) {
  ScratchDir dir;
  dir.write("ravik.env", "NOT_A_SETTING=1\n");
  const auto settings = resolve({{"ALSO_NOT_A_SETTING", "1"}}, dir);
  // Names that are not settings are dropped even when a source gives them, and the case has to
  // match. A leading underscore alone does not make a name readable.
  for (const char* name : {"NOT_A_SETTING", "ALSO_NOT_A_SETTING", "log_level", "_CONFIGURATION"}) {
    try {
      settings.get(name);
      ADD_FAILURE() << name << ": no error";
    } catch (const MissingKeyError& error) {
      EXPECT_EQ(error.key(), name);
    }
  }
  // Two plain strings in braces make a Json array, not a name and value pair.
  EXPECT_EQ(settings.get("_FILE_NAMES"), Json({"ravik.local.env", "ravik.env"}));
  EXPECT_EQ(settings.get("_FILE_NAMES_OVERRIDE"), "RAVIK_CONFIGURATION_FILE_NAMES");
}

TEST(Configuration, RequiredSettingWithoutValueFailsLoading) {
  // A null default marks a setting that must be given. FIRST is "" in the environment, which
  // counts as missing, and both missing names are reported in one error.
  const Json defaults = {{"FIRST", nullptr}, {"SECOND", "given"}, {"THIRD", nullptr}};
  const DotenvReader no_files = [](const std::string&) { return std::map<std::string, std::string>(); };
  try {
    resolve_overrides(defaults, lookup_in({{"FIRST", ""}}), no_files);
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Configuration variable(s) [FIRST, THIRD] were not found in environment or in "
                 "configuration file(s) [ravik.local.env, ravik.env]");
  }
  const auto overrides =
      resolve_overrides(defaults, lookup_in({{"FIRST", "1"}, {"THIRD", "3"}}), no_files);
  // Here every element is a pair that starts with a string, so Json builds an object. SECOND is
  // absent because `values` holds overrides only, not defaults.
  EXPECT_EQ(overrides.values, Json({{"FIRST", "1"}, {"THIRD", "3"}}));
}

TEST(Configuration, ProcessConfigurationFindsThePackageFolder) {
  const auto& settings = configuration();
  // Equal addresses show that one object is built and shared for the whole process.
  EXPECT_EQ(&settings, &configuration());
  const auto base_dir = settings.get("BASE_DIR").get<std::string>();
  // BASE_DIR can be overridden like other settings, so this holds only where neither the
  // environment nor a settings file of the test run gives it.
  EXPECT_EQ(base_dir, installed_base_dir());
  EXPECT_TRUE(paths::is_regular_file(paths::join(base_dir, "ravik", "configuration.h"))) << base_dir;
}

}  // namespace
}  // namespace ravik
