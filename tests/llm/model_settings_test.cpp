// The model settings reach the client library through the usual sources, dotenv files included.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ravik/base/process.h"
#include "tests/llm/fake_model_server.h"
#include "tests/support/scratch_dir.h"

namespace ravik::llm {
namespace {

using ravik::testing::FakeModelServer;
using ravik::testing_support::ScratchDir;

// Each case starts the program's model-catalog command as a child process and checks its exit
// status and a piece of its output. A bad time-out must end the command with status 1, not be
// replaced by a default.
TEST(ModelSettings, OllamaHostAndTheReplyTimeOutComeFromTheEnvironmentOrADotenvFile) {
  FakeModelServer ollama;
  // The listing can show phi3:mini as an Ollama model once the command has asked this server, so
  // that name in the output proves which host was used.
  ollama.reply("/api/tags", 200, R"({"models": [{"name": "phi3:mini"}]})");
  const std::string host_without_scheme = ollama.base_url().substr(std::string("http://").size());
  struct Case {
    const char* what;
    std::string dotenv;
    std::map<std::string, std::string> environment;
    int status;
    std::string in_output;
  };
  // In the first case the variable is set but empty and the file's value must still apply: empty
  // counts as unset.
  const std::vector<Case> cases = {
      {"OLLAMA_HOST from ravik.env", "OLLAMA_HOST=" + ollama.base_url() + "\n", {{"OLLAMA_HOST", ""}}, 0,
       "  - phi3:mini (Ollama)"},
      {"a host without a scheme", "", {{"OLLAMA_HOST", host_without_scheme}}, 0, "  - phi3:mini (Ollama)"},
      {"the environment before the file", "OLLAMA_HOST=" + ollama.base_url() + "\n", {}, 0, "Total: 7 models available"},
      {"a reply time-out that is no number", "MODEL_REPLY_TIMEOUT=soon\n", {}, 1,
       "Error: MODEL_REPLY_TIMEOUT must be a whole number of seconds above 0, not 'soon'"},
      {"a reply time-out of zero", "", {{"MODEL_REPLY_TIMEOUT", "0"}}, 1,
       "Error: MODEL_REPLY_TIMEOUT must be a whole number of seconds above 0, not '0'"},
  };
  for (const Case& c : cases) {
    // A new folder per case keeps one case's ravik.env from reaching the next.
    ScratchDir cwd;
    cwd.write("ravik.env", c.dotenv);
    process::Options options;
    options.cwd = cwd.path();
    options.extra_env = c.environment;
    const process::Result result = process::run({RAVIK_BINARY, "model-catalog"}, options);
    EXPECT_EQ(result.exit_code, c.status) << c.what << "\n" << result.stderr_text;
    // Both streams are searched as one text, so a case need not say which of them carries its
    // message.
    EXPECT_NE((result.stdout_text + result.stderr_text).find(c.in_output), std::string::npos)
        << c.what << "\n" << result.stdout_text << result.stderr_text;
  }
}

}  // namespace
}  // namespace ravik::llm
