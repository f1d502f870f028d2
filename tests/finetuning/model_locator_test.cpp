// Where model identifiers lead: folders, the standard local cache and the workspace, and the
// error that names every place tried when none holds the model.

#include "ravik/finetuning/model_locator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ravik/base/errors.h"
#include "tests/support/scratch_dir.h"

namespace ravik::finetuning {
namespace {

using ::testing::HasSubstr;
using testing_support::ScratchDir;

class ModelLocatorTest : public ::testing::Test {
 protected:
  // Each test gets an HF_HOME inside its own scratch folder, so a model cache already on the
  // machine can't change what is found. The old value is copied into a string because the pointer
  // from getenv may stop being valid once setenv runs.
  void SetUp() override {
    const char* previous = std::getenv("HF_HOME");
    if (previous != nullptr) saved_hf_home = previous;
    ::setenv("HF_HOME", (scratch / "hf").c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means the variable was not set at all, which is different from set to
    // empty text, so it is removed again.
    if (saved_hf_home) {
      ::setenv("HF_HOME", saved_hf_home->c_str(), 1);
    } else {
      ::unsetenv("HF_HOME");
    }
  }
  std::string folder(const std::string& relative) {
    std::filesystem::create_directories(scratch / relative);
    return scratch / relative;
  }

  ScratchDir scratch;
  std::optional<std::string> saved_hf_home;
};

TEST_F(ModelLocatorTest, EachKindOfIdentifierFindsItsFolder) {
  const auto workspace = scratch / "ws";
  const auto plain = folder("checkpoints/tiny");
  const auto main_snapshot = folder("hf/hub/models--acme--chat/snapshots/abc123");
  // With two snapshots present, refs/main has to decide. The file ends in a newline, so its text
  // must be trimmed to "abc123" before it can name a folder.
  folder("hf/hub/models--acme--chat/snapshots/older");
  scratch.write("hf/hub/models--acme--chat/refs/main", "abc123\n");
  // This model has no refs/main; its single snapshot leaves no doubt about which to take.
  const auto only_snapshot = folder("hf/hub/models--acme--base/snapshots/def456");
  const auto in_workspace = folder("ws/models/acme/local");
  const auto finetuned = folder("ws/models/finetuned/local-lora-20260101-000000");

  struct Case {
    std::string id;
    std::string expected;
  } cases[] = {
      {plain, plain},
      {"acme/chat", main_snapshot},
      {"acme/base", only_snapshot},
      {"acme/local", in_workspace},
      {"finetuned/local-lora-20260101-000000", finetuned},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_local_model(c.id, workspace), c.expected) << c.id;

  const auto home = std::getenv("HOME");
  // Building a string from a null pointer is undefined, so the test stops here when HOME is unset.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(resolve_local_model("~", workspace), std::string(home));
}

TEST_F(ModelLocatorTest, AModelFoundNowhereIsAnErrorNamingEveryPlaceTried) {
  folder("hf/hub/models--acme--split/snapshots/one");
  folder("hf/hub/models--acme--split/snapshots/two");  // two snapshots and no refs/main: neither is chosen
  try {
    resolve_local_model("acme/split", scratch / "ws");
    ADD_FAILURE() << "a model was found";
  } catch (const FileNotFoundError& error) {
    const std::string message = error.what();
    EXPECT_THAT(message, ::testing::StartsWith("Model 'acme/split' is not available locally (looked in "));
    EXPECT_THAT(message, HasSubstr(scratch / "hf/hub/models--acme--split/snapshots"));
    EXPECT_THAT(message, HasSubstr(scratch / "ws/models/acme/split"));
    EXPECT_THAT(message, ::testing::EndsWith("); downloading is not supported"));
  }
  // A typo in a relative folder is not taken for a name to look up elsewhere.
  EXPECT_FALSE(find_local_model("hfmodle", scratch / "ws").folder);
  // One place looked in shows that the search ended with the relative folder itself and did not go
  // on to the cache or the workspace.
  EXPECT_EQ(find_local_model("hfmodle", scratch / "ws").looked_in.size(), 1u);
  // An empty identifier must not resolve to the workspace root or the current folder.
  EXPECT_THROW(resolve_local_model("", scratch / "ws"), FileNotFoundError);
}

}  // namespace
}  // namespace ravik::finetuning
