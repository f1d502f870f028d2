/*
 * Checks the text model_catalog() prints for a list of models: a title, one block per provider and
 * a total. The first tests pass hand-made models through catalog_of(); the next ones let a
 * ModelLibrary fetch names from a fake Ollama server, which brings in text the program did not
 * choose. The last test starts the built binary in a workspace of its own and also checks stderr
 * and the log file.
 */
#include "ravik/commands/model_catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ravik/base/process.h"
#include "ravik/base/text.h"
#include "ravik/llm/client/model_library.h"
#include "tests/llm/fake_model_server.h"
#include "tests/llm/scratch_log.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

using llm::client::Model;
using llm::client::ModelEntry;

// Makes a model from an id and an optional description, which is all the listing shows. The
// address is filler: printing the catalog sends no request to it.
Model model(const std::string& id, std::optional<std::string> description = std::nullopt) {
  ModelEntry entry;
  entry.model_id = id;
  entry.description = std::move(description);
  entry.base_url = "http://127.0.0.1:1";
  return Model(std::move(entry), std::nullopt, std::make_shared<llm::client::ModelServers>());
}

std::string catalog_of(const std::vector<Model>& models) {
  ravik::testing::OutputCapture output;
  model_catalog(models);
  return output.text();
}

TEST(ModelCatalog, ListsModelsByProviderInLibraryOrder) {
  const std::vector<Model> models = {
      model("gpt-4o"),      model("llama3:8b", "Ollama, 8.0B"), model("gpt-4o-mini", ""),
      model("claude-3", "Anthropic's"), model("phi3:mini", "Ollama"), model("Gpt-Custom"),
      model("gpt-3.5-turbo"),
  };
  // Blocks follow the first appearance of their provider, so gpt-3.5-turbo, last in the list,
  // still joins OPENAI at the top. An unrecognised id is headed by its part before the first dash
  // in capitals: phi3:mini has no dash and gives PHI3:MINI. Matching heeds case, so Gpt-Custom
  // lands under GPT, not OPENAI. An empty description prints no brackets, just like an absent one.
  EXPECT_EQ(catalog_of(models),
            "Available LLM Models:\n"
            "--------------------\n"
            "\n"
            "OPENAI:\n"
            "  - gpt-4o\n"
            "  - gpt-4o-mini\n"
            "  - gpt-3.5-turbo\n"
            "\n"
            "LLAMA:\n"
            "  - llama3:8b (Ollama, 8.0B)\n"
            "\n"
            "ANTHROPIC:\n"
            "  - claude-3 (Anthropic's)\n"
            "\n"
            "PHI3:MINI:\n"
            "  - phi3:mini (Ollama)\n"
            "\n"
            "GPT:\n"
            "  - Gpt-Custom\n"
            "\n"
            "Total: 7 models available\n");
}

TEST(ModelCatalog, CountWordingIsTheSameForNoneAndOne) {
  EXPECT_EQ(catalog_of({}), "Available LLM Models:\n--------------------\n\nTotal: 0 models available\n");
  EXPECT_EQ(catalog_of({model("gemini-pro")}),
            "Available LLM Models:\n--------------------\n\nGOOGLE:\n  - gemini-pro\n\nTotal: 1 models available\n");
}

TEST(ModelCatalog, ShowsTheModelsOfAReachableOllamaServer) {
  ravik::testing::ScratchLog log_folder;
  ravik::testing::FakeModelServer ollama;
  ollama.reply("/api/tags", 200, R"({"models": [{"name": "phi3:mini", "details": {"parameter_size": "3.8B"}}]})");
  llm::client::ClientSettings settings;
  settings.ollama_host = ollama.base_url();
  const llm::client::ModelLibrary library(settings, nullptr);

  const std::string output = catalog_of(library.available_models());
  EXPECT_NE(output.find("\nPHI3:MINI:\n  - phi3:mini (Ollama, 3.8B)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nOPENAI:\n  - gpt-4o\n"), std::string::npos) << output;
}

// A server's model names become provider headings and model lines; none may steer the terminal.
TEST(ModelCatalog, NamesAServerListsAreShownEscaped) {
  ravik::testing::ScratchLog log_folder;
  ravik::testing::FakeModelServer ollama;
  ollama.reply(
      "/api/tags", 200,
      R"({"models": [{"name": "\u001b]0;pwn\u0007-a", "details": {"parameter_size": "\u001b[2J"}},)"
      R"( {"name": "x\r\ny"}]})");
  llm::client::ClientSettings settings;
  settings.ollama_host = ollama.base_url();
  const llm::client::ModelLibrary library(settings, nullptr);

  const std::string output = catalog_of(library.available_models());
  // The heading is put in capitals before it is escaped: pwn becomes PWN while \x1b keeps its
  // small x. The other order would print \X1B.
  EXPECT_NE(output.find("\n\\x1b]0;PWN\\x07:\n  - \\x1b]0;pwn\\x07-a (Ollama, \\x1b[2J)\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("\nX\\r\\nY:\n  - x\\r\\ny (Ollama)\n"), std::string::npos) << output;
  // Looks for raw escape, bell and carriage return characters anywhere in the output. Newline is
  // left out because the catalog's own lines end with it.
  EXPECT_EQ(output.find_first_of("\x1b\x07\r"), std::string::npos) << output;
}

// A file that cannot be opened gives an empty string, so a missing log shows up below as a count
// of 0 instead of 1.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty part would match at every position, so callers pass a non-empty one.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// As the command runs: it reads the key file once (a bad one is logged and named on stderr), and
// one line on stderr says why Ollama's models are missing when its server could not be reached,
// or that the default_model of models.yaml is none of the models listed.
TEST(ModelCatalogCommand, SaysWhenOllamaWasNotReachableOrTheDefaultIsUnknownAndReadsTheKeyFileOnce) {
  ravik::testing::FakeModelServer ollama;
  ollama.reply("/api/tags", 200, R"({"models": [{"name": "phi3:mini"}]})");
  const std::string unreachable = ravik::testing::unreachable_url();
  // Seven models, listed whether or not the Ollama server answers; phi3:mini makes the total 8
  // when it does.
  const std::string well_known =
      "\nOPENAI:\n  - gpt-4o\n  - gpt-4o-mini\n  - gpt-4.1\n  - gpt-4.1-mini\n  - gpt-4.1-nano\n"
      "  - gpt-4-turbo\n  - gpt-3.5-turbo\n";
  const struct {
    const char* name;
    std::string ollama_host;
    std::string models_yaml;
    std::string catalog;
    // Expected on stderr besides the key file warning; empty means no second line. The first case
    // stops after the colon because the reason that follows depends on the system.
    std::string note;
  } cases[] = {
      {"server down", unreachable, "",
       "Available LLM Models:\n--------------------\n" + well_known +
           "\nTotal: 7 models available\n",
       "Ollama models not listed: Could not reach " + unreachable + "/api/tags: "},
      {"server up", ollama.base_url(), "default_model: phi3:mini\n",
       "Available LLM Models:\n--------------------\n" + well_known +
           "\nPHI3:MINI:\n  - phi3:mini (Ollama)\n\nTotal: 8 models available\n",
       ""},
      {"a default that names no model", ollama.base_url(), "default_model: phi3:mni\n",
       "Available LLM Models:\n--------------------\n" + well_known +
           "\nPHI3:MINI:\n  - phi3:mini (Ollama)\n\nTotal: 8 models available\n",
       "⚠️  default_model phi3:mni (named in {workspace}/models.yaml) names no known model\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScratchDir workspace;
    // The unclosed bracket makes this invalid YAML, so each case starts with one key file warning.
    workspace.write("ravik.keys", "openai: [unclosed\n");
    workspace.write("models.yaml", c.models_yaml);
    process::Options options;
    options.cwd = workspace.path();
    options.extra_env = {{"WORKSPACE_ROOT", workspace.path()},
                         {"LOG_DIR", workspace / "logs"},
                         {"KEYS_FILE", workspace / "ravik.keys"},
                         {"OLLAMA_HOST", c.ollama_host},
                         {"OPENAI_BASE_URL", ""}};
    const process::Result result = process::run({RAVIK_BINARY, "model-catalog"}, options);

    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, c.catalog);
    EXPECT_EQ(occurrences(result.stderr_text, "⚠️  Keys file '" + workspace / "ravik.keys" +
                                                  "' could not be read: "),
              1u)
        << result.stderr_text;
    // Counting newlines rules out extra messages: one line for the key file, plus one when the
    // case has a note.
    EXPECT_EQ(occurrences(result.stderr_text, "\n"), c.note.empty() ? 1u : 2u)
        << result.stderr_text;
    if (!c.note.empty()) {
      const std::string note = text::replace_all(c.note, "{workspace}", workspace.path());
      EXPECT_EQ(occurrences(result.stderr_text, note), 1u) << result.stderr_text;
    }
    // A second read of the key file would log the error again, so a count of 1 shows that it was
    // loaded once.
    EXPECT_EQ(occurrences(file_text(workspace / "logs/ravik.log"), "Error loading keys: "), 1u);
  }
}

}  // namespace
}  // namespace ravik::commands
