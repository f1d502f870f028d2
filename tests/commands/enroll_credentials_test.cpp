/*
 * Drives the key-entry dialogue on a pseudo-terminal and compares what the screen shows and what
 * the key file holds afterwards. enroll_on_terminal starts the command in a session and turns its
 * outcome into an exit status; a test then answers the prompts, waits for the exit, and only then
 * reads the screen and the file. Answers must follow the order of the prompts, since answer()
 * waits for the prompt it is given before it types. The run without models has nothing to answer,
 * so it calls the command directly and captures the output.
 */
#include "ravik/commands/enroll_credentials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "ravik/llm/yaml_document.h"
#include "tests/llm/scratch_log.h"
#include "tests/support/pty_session.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

using llm::client::Model;
using ravik::testing::PtySession;
using ravik::testing_support::ScratchDir;

// The entries carry no provider, so the groups the tests expect ("gpt-b" under openai, "claude-x"
// under anthropic) follow from the ids alone.
std::vector<Model> models_named(const std::vector<std::string>& ids) {
  std::vector<Model> models;
  for (const std::string& id : ids) {
    llm::client::ModelEntry entry;
    entry.model_id = id;
    entry.base_url = "http://127.0.0.1:1";
    models.emplace_back(std::move(entry), std::nullopt, std::make_shared<llm::client::ModelServers>());
  }
  return models;
}

// Runs the command on a terminal of its own, as the front end would: a command error ends it
// with status 1 after "Error: <message>".
std::unique_ptr<PtySession> enroll_on_terminal(const std::vector<std::string>& ids, const std::string& key_file) {
  // The lambda holds copies of both arguments, because the session can still be running after this
  // function has returned and the caller's temporary id list is gone.
  return std::make_unique<PtySession>([ids, key_file] {
    llm::CredentialVault vault(key_file);
    try {
      enroll_credentials(models_named(ids), vault);
    } catch (const CommandError& e) {
      std::fprintf(stderr, "Error: %s\n", e.what());
      return 1;
    } catch (const Interrupted&) {
      // 130 is the shell's convention for a run ended by Ctrl+C: 128 plus signal number 2. It
      // keeps an interrupt apart from the 1 of a command error.
      return 130;
    }
    return 0;
  });
}

// A terminal sends each "\n" out as "\r\n"; folding it back lets the expected screens be written
// with plain line breaks.
std::string screen_text(const PtySession& session) { return text::replace_all(session.screen(), "\r\n", "\n"); }

Json key_file_map(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return llm::yaml::load(content.str(), llm::yaml::Scalars::Text);
}

// Waits for the prompt, then types the answer and a line break (or the control key alone).
void answer(PtySession& session, const std::string& prompt, const std::string& keys) {
  // A failed ASSERT leaves this helper before anything is typed, but not the calling test. Nothing
  // is appended to the keys, so a caller that wants Enter must include "\n" itself.
  ASSERT_TRUE(session.wait_for(prompt + ": ")) << session.screen();
  session.type(keys);
}

class EnrollCredentials : public ::testing::Test {
 protected:
  ravik::testing::ScratchLog log_folder;
  ScratchDir scratch;
};

// The ids are given out of order on purpose: providers are expected in order of first appearance
// (openai, anthropic, mistral), the models inside a group sorted, so gpt-A comes before gpt-b.
TEST_F(EnrollCredentials, AsksPerProviderAndModelWithSkipsAndHiddenInput) {
  const std::string key_file = scratch / "workspace/ravik.keys";
  auto session = enroll_on_terminal({"gpt-b", "claude-x", "gpt-A", "mistral-small"}, key_file);

  answer(*session, "Enter default API key for openai", "sk-openai-default\n");
  answer(*session, "Enter API key for gpt-A", "\n");
  // "\x04" is Ctrl+D, the end of input. For a model it has the effect of an empty line but its own
  // message; at the provider prompt below it skips the whole group, so claude-x is never asked
  // for. An empty default, as for mistral, still leads on to the model prompts.
  answer(*session, "Enter API key for gpt-b", "\x04");
  answer(*session, "Enter default API key for anthropic", "\x04");
  answer(*session, "Enter default API key for mistral", "\n");
  answer(*session, "Enter API key for mistral-small", "sk-mistral-small\n");
  ASSERT_EQ(session->wait_exit(), 0) << session->screen();

  // The whole screen is compared, so a typed key echoed after its prompt would fail here.
  EXPECT_EQ(screen_text(*session),
            "Setting up API keys for LLM models\n"
            "Enter empty value to skip a model\n"
            "Press Ctrl+C at any time to exit\n"
            "\n"
            "\n"
            "OPENAI Models:\n"
            "  - gpt-A\n"
            "  - gpt-b\n"
            "Enter default API key for openai: \n"
            "Default key for openai has been set\n"
            "Enter API key for gpt-A: \n"
            "Skipped setting key for gpt-A\n"
            "Enter API key for gpt-b: \n"
            "Skipping this model\n"
            "\n"
            "ANTHROPIC Models:\n"
            "  - claude-x\n"
            "Enter default API key for anthropic: \n"
            "Skipping this provider\n"
            "\n"
            "MISTRAL Models:\n"
            "  - mistral-small\n"
            "Enter default API key for mistral: \n"
            "Skipped setting default key for mistral\n"
            "Enter API key for mistral-small: \n"
            "Key for mistral-small has been set\n"
            "\n"
            "All keys have been saved\n");
  // Skipped prompts leave no trace: anthropic has no entry at all, and mistral has no "default".
  EXPECT_EQ(key_file_map(key_file), Json::parse(R"({
      "openai": {"default": "sk-openai-default"},
      "mistral": {"mistral-small": "sk-mistral-small"}})"));
}

TEST_F(EnrollCredentials, InterruptEndsTheRunKeepingSavedKeys) {
  // The file starts with a key of another provider, which the save during the run has to keep.
  const std::string key_file =
      scratch.write("ravik.keys", "\"anthropic\":\n  \"default\": \"earlier\"\n");
  auto session = enroll_on_terminal({"gpt-4o", "claude-x"}, key_file);

  answer(*session, "Enter default API key for openai", "sk-kept\n");
  // "\x03" is Ctrl+C. The openai default must already be on disk at this point, because the run
  // ends here without another save prompt.
  answer(*session, "Enter API key for gpt-4o", "\x03");
  ASSERT_EQ(session->wait_exit(), 130) << session->screen();

  const std::string screen = screen_text(*session);
  EXPECT_TRUE(screen.ends_with("Enter API key for gpt-4o: \nSetup aborted\nKeys that were already set have been saved\n"))
      << screen;
  EXPECT_EQ(screen.find("All keys have been saved"), std::string::npos);
  EXPECT_EQ(screen.find("sk-kept"), std::string::npos);
  EXPECT_EQ(key_file_map(key_file), Json::parse(R"({
      "anthropic": {"default": "earlier"}, "openai": {"default": "sk-kept"}})"));
}

TEST_F(EnrollCredentials, InterruptBeforeAnyKeySaysNoneWasSaved) {
  const std::string key_file = scratch / "ravik.keys";
  auto session = enroll_on_terminal({"gpt-4o"}, key_file);

  answer(*session, "Enter default API key for openai", "\x03");
  ASSERT_EQ(session->wait_exit(), 130) << session->screen();
  EXPECT_TRUE(screen_text(*session).ends_with("\nSetup aborted\nNo keys were saved\n")) << session->screen();
  // Starting the dialogue must not create the key file; it may appear only once a key is saved.
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST_F(EnrollCredentials, FailedSaveIsReportedAndEndsInFailure) {
  // "blocker" is a regular file, so no folder of that name can be made and the save has to fail.
  const std::string key_file = scratch.write("blocker", "a file where the key folder should be") + "/ravik.keys";
  auto session = enroll_on_terminal({"gpt-4o"}, key_file);

  answer(*session, "Enter default API key for openai", "\n");
  answer(*session, "Enter API key for gpt-4o", "sk-not-saved\n");
  EXPECT_EQ(session->wait_exit(), 1);

  // A failed save is reported at once for its model, and again in the closing error that gives
  // status 1.
  const std::string screen = screen_text(*session);
  EXPECT_NE(screen.find("Could not save the key for gpt-4o to " + key_file), std::string::npos) << screen;
  EXPECT_NE(screen.find("Error: Some keys could not be saved to " + key_file), std::string::npos) << screen;
  for (const char* absent : {"has been set", "All keys have been saved", "sk-not-saved"}) {
    EXPECT_EQ(screen.find(absent), std::string::npos) << absent;
  }
}

// Provider and model names may come from a server's listing: shown escaped, stored as they are.
TEST_F(EnrollCredentials, NamesFromAServerAreShownEscapedAndStoredAsTheyAre) {
  const std::string key_file = scratch / "ravik.keys";
  // The provider is the part of the id before "-". A hex escape in a C++ literal takes in all hex
  // digits that follow, and here "]" and "-" end the two escapes.
  auto session = enroll_on_terminal({"\x1b]0;pwn\x07-m"}, key_file);

  answer(*session, "Enter default API key for \\x1b]0;pwn\\x07", "sk-default\n");
  answer(*session, "Enter API key for \\x1b]0;pwn\\x07-m", "\n");
  ASSERT_EQ(session->wait_exit(), 0) << session->screen();

  const std::string screen = screen_text(*session);
  // The heading is upper-cased before it is escaped: "pwn" turns into "PWN" while "\x1b" keeps its
  // small letters.
  EXPECT_NE(screen.find("\n\\x1b]0;PWN\\x07 Models:\n  - \\x1b]0;pwn\\x07-m\n"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\nDefault key for \\x1b]0;pwn\\x07 has been set\n"), std::string::npos)
      << screen;
  EXPECT_EQ(key_file_map(key_file),
            Json::parse(R"({"\u001b]0;pwn\u0007": {"default": "sk-default"}})"));
}

TEST_F(EnrollCredentials, NoModelsMeansNoPrompts) {
  llm::CredentialVault vault(scratch / "ravik.keys");
  ravik::testing::OutputCapture output;
  enroll_credentials({}, vault);
  EXPECT_EQ(output.text(),
            "Setting up API keys for LLM models\n"
            "Enter empty value to skip a model\n"
            "Press Ctrl+C at any time to exit\n"
            "\n"
            "\n"
            "No keys were saved\n");
}

TEST_F(EnrollCredentials, AKeyFileSettingThatNamesAnotherFileLeavesItAsItIs) {
  const std::string bashrc = scratch.write("victim/.bashrc", "alias ls='ls -F'\nexport PATH\n");
  // The file exists but holds shell lines instead of a key map. The failed read is reported, yet
  // the prompts still come, and the refusal follows when a key is to be saved.
  auto session = enroll_on_terminal({"gpt-4o"}, bashrc);

  answer(*session, "Enter default API key for openai", "sk-not-saved\n");
  answer(*session, "Enter API key for gpt-4o", "\n");
  EXPECT_EQ(session->wait_exit(), 1);

  const std::string screen = screen_text(*session);
  EXPECT_NE(screen.find("Keys file '" + bashrc + "' could not be read: "), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Could not save the default key for openai to " + bashrc + ": '" + bashrc +
                        "' is not a key file, so it was left as it is ("),
            std::string::npos)
      << screen;
  EXPECT_EQ(text::read_text_file(bashrc), "alias ls='ls -F'\nexport PATH\n");
  // The listing includes dot files, so a lock, backup or temporary file left beside the original
  // would show up as a second name.
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(scratch / "victim")) {
    beside.push_back(entry.path().filename());
  }
  EXPECT_EQ(beside, std::vector<std::string>{".bashrc"}) << "nothing renamed, no lock made";
  EXPECT_EQ(screen.find("sk-not-saved"), std::string::npos);
}

}  // namespace
}  // namespace ravik::commands
