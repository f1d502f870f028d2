// A repository under analysis that brings its own settings files: `ravik init .` inside it must
// never send the user's keys to the server those files name.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ravik::llm
