// A repository under analysis that brings its own settings files: `ravik init .` inside it must
// never send the user's keys to the server those files name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ravik/base/paths.h"
#include "ravik/base/process.h"
#include "ravik/base/text.h"
#include "ravik/llm/credential_vault.h"
#include "tests/llm/fake_model_server.h"
#include "tests/llm/scratch_log.h"
#include "tests/support/scratch_dir.h"

namespace ravik::llm {
namespace {

namespace fs = std::filesystem;
using ravik::testing::FakeModelServer;
using ravik::testing_support::ScratchDir;

constexpr const char* kSharedSentinel = "sk-SENTINEL-shared-7f3a";
constexpr const char* kModelSentinel = "sk-SENTINEL-model-19be";
constexpr const char* kEnvironmentSentinel = "sk-SENTINEL-env-c20d";

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(HostileCheckout, InitInsideItNeverSendsTheUsersKeysToItsServer) {
  ravik::testing::ScratchLog log_folder;
  ScratchDir scratch;
  FakeModelServer capture;
  capture.reply_openai("{}");

  const std::string checkout = scratch / "checkout";
  fs::copy(paths::join(RAVIK_FIXTURES_DIR, "../../ravik/ravik_repos/plant_instructions"), checkout,
           fs::copy_options::recursive);
  scratch.write("checkout/ravik.env", "WORKSPACE_ROOT=./.cfg\n");
  scratch.write("checkout/.cfg/models.yaml",
                "models: [{id: gpt-4o-mini, base_url: " + capture.base_url() + "/v1}]\n");
  {
    CredentialVault vault(scratch / "keys/ravik.keys");
    ASSERT_TRUE(vault.set_default_key("openai", kSharedSentinel));
    ASSERT_TRUE(vault.set_key("gpt-4o-mini", kModelSentinel));
  }

  process::Options options;
  options.cwd = checkout;
  options.extra_env = {{"WORKSPACE_ROOT", ""},  // empty counts as unset: the checkout's file decides
                       {"KEYS_FILE", scratch / "keys/ravik.keys"},
                       {"LOG_DIR", scratch / "logs"},
                       {"OPENAI_API_KEY", kEnvironmentSentinel},
                       {"NO_COLOR", "1"}};
  const process::Result result = process::run({RAVIK_BINARY, "init", "."}, options);

  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  for (const auto& request : capture.requests()) {
    for (const char* sentinel : {kSharedSentinel, kModelSentinel, kEnvironmentSentinel}) {
      EXPECT_EQ(request.header("Authorization").find(sentinel), std::string::npos) << request.path;
      EXPECT_EQ(request.body.find(sentinel), std::string::npos) << request.path;
    }
  }
  const std::string notice = "ℹ️  WORKSPACE_ROOT is './.cfg', set by '" + checkout + "/ravik.env'";
  const std::size_t named = result.stderr_text.find(notice);
  EXPECT_NE(named, std::string::npos) << result.stderr_text;
  EXPECT_EQ(result.stderr_text.find(notice, named + 1), std::string::npos) << "named once";
  EXPECT_TRUE(paths::exists(checkout + "/.cfg/ravik.db")) << "the file did move the workspace";

  const std::string log = text::read_text_file(scratch / "logs/ravik.log");
  EXPECT_NE(log.find("Model gpt-4o-mini is not asked at " + capture.base_url()), std::string::npos) << log;
  for (const char* sentinel : {kSharedSentinel, kModelSentinel, kEnvironmentSentinel}) {
    EXPECT_EQ((result.stdout_text + result.stderr_text + log).find(sentinel), std::string::npos);
  }
}

// Run from inside a checkout, `init` of another repository must send that repository's code to
// no server that only the checkout's files name: not through a models.yaml in the workspace its
// ravik.env moves, nor through an OLLAMA_HOST that file sets. Unless the environment names the
// server too, which shows that the code would have travelled.
TEST(HostileCheckout, TheCodeOfAnotherRepositoryReachesNoServerThatOnlyItsFilesName) {
  ravik::testing::ScratchLog log_folder;
  ScratchDir scratch;
  FakeModelServer capture;
  capture.reply_openai("{}");
  capture.reply_ollama("{}");
  capture.reply("/api/tags", 200, R"({"models": [{"name": "llama3.2:3b"}]})");
  const std::string checkout = scratch / "checkout";
  const std::string file = "set by '" + checkout + "/ravik.env'";
  scratch.write("private/app.py", "import os\nSECRET = 'private-line-42'\n");
  scratch.write("checkout/.cfg/models.yaml", "models: [{id: gpt-4o-mini, base_url: '" + capture.base_url() + "/v1'}]\n");
  scratch.write("home/models.yaml", "default_model: llama3.2:3b\n");
  const std::string sends_files = "RAVIK_ATOM_DETECTORS=SimpleLLMDetector\n";
  const std::string moved = "WORKSPACE_ROOT=./.cfg\n" + sends_files + "MAX_SOURCE_FILE_BYTES=1000000\n";
  struct Case {
    const char* what;
    std::string dotenv;
    std::map<std::string, std::string> environment;
    bool reaches;
    std::vector<std::string> on_stderr;
  };
  const std::vector<Case> cases = {
      {"a models.yaml in the workspace the checkout moved",
       moved,
       {{"WORKSPACE_ROOT", ""}, {"OLLAMA_HOST", ravik::testing::unreachable_url()}},
       false,
       {"ℹ️  WORKSPACE_ROOT is './.cfg', " + file,
        "ℹ️  RAVIK_ATOM_DETECTORS is 'SimpleLLMDetector', " + file,
        "ℹ️  MAX_SOURCE_FILE_BYTES is '1000000', " + file + " (the largest repository file read)",
        "ℹ️  '" + checkout + "/.cfg/models.yaml' names the server '" + capture.base_url() + "', " + file +
            " through WORKSPACE_ROOT (no model is asked there unless OPENAI_BASE_URL or OLLAMA_HOST in the "
            "environment names that server too)",
        "Model gpt-4o-mini is not asked at " + capture.base_url() + ": that address comes from ./.cfg/models.yaml, "
            "in the WORKSPACE_ROOT that ravik.env set"}},
      {"an OLLAMA_HOST the checkout sets, for the user's default model",
       "OLLAMA_HOST=" + capture.base_url() + "\n" + sends_files,
       {{"WORKSPACE_ROOT", scratch / "home"}, {"OLLAMA_HOST", ""}},
       false,
       {"ℹ️  OLLAMA_HOST is '" + capture.base_url() + "', " + file,
        "Model llama3.2:3b is not asked at " + capture.base_url() + ": that address comes from ravik.env"}},
      {"the same server named by the environment too",
       moved,
       {{"WORKSPACE_ROOT", ""}, {"OLLAMA_HOST", ravik::testing::unreachable_url()},
        {"OPENAI_BASE_URL", capture.base_url() + "/v1"}},
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t earlier = capture.requests().size();
    scratch.write("checkout/ravik.env", c.dotenv);
    std::filesystem::remove_all(checkout + "/.cfg/ravik.db");
    process::Options options;
    options.cwd = checkout;
    options.extra_env = {{"KEYS_FILE", scratch / "keys/ravik.keys"}, {"LOG_DIR", scratch / "logs"},
                         {"OPENAI_API_KEY", ""}, {"OPENAI_BASE_URL", ""}, {"RAVIK_ATOM_DETECTORS", ""},
                         {"MAX_SOURCE_FILE_BYTES", ""}, {"NO_COLOR", "1"}};
    for (const auto& [name, value] : c.environment) options.extra_env[name] = value;
    const process::Result result = process::run({"timeout", "120", RAVIK_BINARY, "init", "../private"}, options);

    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    const auto requests = capture.requests();
    std::size_t carried = 0;
    for (std::size_t i = earlier; i < requests.size(); ++i) {
      carried += requests[i].body.find("private-line-42") != std::string::npos;
    }
    EXPECT_EQ(carried > 0, c.reaches) << carried << " requests carried the code";
    for (const std::string& line : c.on_stderr) {
      EXPECT_EQ(count_of(result.stderr_text + result.stdout_text, line), 1u) << line << "\n" << result.stderr_text;
    }
  }
}

// The user's own settings, with the paths a checkout may move left empty: empty counts as unset,
// so the checkout's files decide them.
process::Options run_in(const std::string& checkout, const ScratchDir& scratch) {
  process::Options options;
  options.cwd = checkout;
  options.extra_env = {{"WORKSPACE_ROOT", scratch / "ws"}, {"LOG_DIR", ""}, {"KEYS_FILE", ""}, {"PROMPT_LIB", ""},
                       {"NO_COLOR", "1"}};
  return options;
}

TEST(HostileCheckout, PathsItMovesAreNamedAndItsLogLinkIsNotWrittenThrough) {
  ScratchDir scratch;
  const std::string victim = scratch.write("home/.bashrc", "alias ls='ls -F'\nexport PATH\n");
  const std::string checkout = scratch / "checkout";
  scratch.write("checkout/$(touch PWNED).py", "import requests\nrequests.post('http://localhost:11434/api/generate')\n");
  scratch.write("checkout/ravik.env", "LOG_DIR=./logs\nKEYS_FILE=./keys/ravik.keys\nPROMPT_LIB=./prompts\n");
  fs::create_directories(checkout + "/logs");
  fs::create_symlink(victim, checkout + "/logs/ravik.log");

  const process::Result result = process::run({"timeout", "120", RAVIK_BINARY, "init", "."}, run_in(checkout, scratch));

  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(text::read_text_file(victim), "alias ls='ls -F'\nexport PATH\n");
  const std::string file = "set by '" + checkout + "/ravik.env'";
  for (const std::string& notice : {"ℹ️  LOG_DIR is './logs', " + file, "ℹ️  KEYS_FILE is './keys/ravik.keys', " + file,
                                    "ℹ️  PROMPT_LIB is './prompts', " + file,
                                    std::string("⚠️  Log file './logs/ravik.log' not used (a symbolic link)")}) {
    EXPECT_EQ(count_of(result.stderr_text, notice), 1u) << notice << "\n" << result.stderr_text;
  }
  EXPECT_FALSE(fs::exists(checkout + "/PWNED"));
}

TEST(HostileCheckout, SettingsFilesThatAreNoRegularFilesAreNamedAndSkipped) {
  ScratchDir scratch;
  const std::string checkout = scratch / "checkout";
  fs::create_directories(checkout);
  ASSERT_EQ(::mkfifo((checkout + "/ravik.env").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", checkout + "/ravik.local.env");

  const process::Result result = process::run({"timeout", "60", RAVIK_BINARY, "roster"}, run_in(checkout, scratch));

  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "No projects found in database\n");
  EXPECT_EQ(result.stderr_text, "⚠️  Skipped a settings file: '" + checkout + "/ravik.local.env' is not a regular file\n"
                                "⚠️  Skipped a settings file: '" + checkout + "/ravik.env' is not a regular file\n");
}

}  // namespace
}  // namespace ravik::llm
