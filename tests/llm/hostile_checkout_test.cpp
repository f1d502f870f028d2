// A repository under analysis that brings its own settings files: `ravik init .` inside it must
// never send the user's keys to the server those files name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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
  EXPECT_NE(log.find("Key for model gpt-4o-mini withheld from " + capture.base_url()), std::string::npos) << log;
  for (const char* sentinel : {kSharedSentinel, kModelSentinel, kEnvironmentSentinel}) {
    EXPECT_EQ((result.stdout_text + result.stderr_text + log).find(sentinel), std::string::npos);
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

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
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
