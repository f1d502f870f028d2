/*
 * Runs mine_traits() on a project stored for the test, then compares the printed text, log lines,
 * prompts sent and metadata left in the store. A test saves the project first, then templates for
 * chosen atom ids, since having a template decides which atoms are tried; mine() performs the run
 * and returns its output. The later tests take the same command through a terminal session, the
 * argument parser and the built binary, which shares the store through its workspace folder.
 */
#include "ravik/commands/mine_traits.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/process.h"
#include "ravik/base/text.h"
#include "ravik/cli/app.h"
#include "ravik/console/console.h"
#include "ravik/db/store_gateway.h"
#include "tests/support/pty_session.h"
#include "tests/support/stdio_redirect.h"
#include "tests/trait_miner_fixture.h"

namespace ravik::commands {
namespace {

class MineTraitsTest : public ravik::testing::MinerTest {
 protected:
  // scratch_ is a base class member, so it exists by the time repo is initialised from it. The
  // body writes app.py, the default source file of the atoms; without it no snippet could be read.
  MineTraitsTest() : repo(scratch_ / "repo") { scratch_.write("repo/app.py", "print('hi')\n"); }

  // A project whose atoms a1, a2, ... are all in app.py, except those named in `missing_file`.
  std::int64_t store_project(int atom_count, const std::vector<std::string>& missing_file = {}) {
    Json atoms = Json::array();
    for (int n = 1; n <= atom_count; ++n) {
      const std::string id = "a" + std::to_string(n);
      const bool missing = std::find(missing_file.begin(), missing_file.end(), id) != missing_file.end();
      // The atom's number doubles as its line number, so a4 sits at app.py:4 although app.py has
      // one line. The tests expect such atoms to be mined all the same: a missing file makes an
      // atom fail here, a line past the end does not.
      atoms.push_back(
          {{"id", id}, {"provider", "ollama"}, {"file_path", missing ? "gone.py" : "app.py"}, {"line_number", n}});
    }
    // header() spells out project 1, so tests that compare against it need this to be the first
    // project saved in the store.
    return db::save_project({{"repo_path", repo}, {"timestamp", 1.0}, {"atoms", atoms}});
  }

  std::string mine(std::int64_t project_id) {
    ravik::testing::OutputCapture output;
    mine_traits(project_id);
    return output.text();
  }

  // atom_count is taken before the template check: five stored atoms of which two have templates
  // still give header(5).
  std::string header(int atom_count) const {
    return "🧠 Extracting metadata for project 1\n📁 Repository: " + repo + "\n🔍 Processing " +
           std::to_string(atom_count) + " atoms\n";
  }

  const std::string repo;
};

// Of a1 to a5, a2 and a4 get templates, so three are skipped and the result is 2/2: the
// denominator counts atoms with a template, not the five considered.
TEST_F(MineTraitsTest, MinesTheAtomsThatHaveATemplate) {
  const std::int64_t id = store_project(5);
  db::save_atom_template("a2", "Care for {plant}");
  db::save_atom_template("a4", "");  // an empty template is a template

  EXPECT_EQ(mine(id), header(5) +
                          "⚠️  Skipped 3 atoms without templates\n"
                          "✅ Successfully extracted metadata for 2/2 atoms\n");

  const std::vector<std::string> prompts = prompts_sent();
  ASSERT_EQ(prompts.size(), 2u);
  // The compared prefix ends just after the template, so the rest of the prompt is left open. The
  // stored atoms carry no model, which the prompt gives as model=unknown.
  EXPECT_TRUE(text::starts_with(prompts[0], "file=app.py|line=2|provider=ollama|model=unknown|template=Care for {plant}|"))
      << prompts[0];
  EXPECT_TRUE(text::starts_with(prompts[1], "file=app.py|line=4|provider=ollama|model=unknown|template=|")) << prompts[1];
  EXPECT_EQ(db::get_atom_metadata("a2")->task_type, "summarization");
  EXPECT_EQ(db::get_atom_metadata("a4")->domain, "gardening");
  EXPECT_FALSE(db::get_atom_metadata("a1"));

  for (const std::string& line : std::vector<std::string>{"INFO 🧠 Starting metadata extraction for project 1",
                                 "INFO Repository path: " + repo,
                                 "INFO Total atoms to process: 5",
                                 "DEBUG Processing atom 1/5: a1",
                                 "DEBUG Atom a1 has no template, skipping metadata extraction",
                                 "DEBUG Processing atom 5/5: a5",
                                 "DEBUG Atom a2 has template, added for metadata extraction",
                                 "INFO Skipped 3 atoms without templates",
                                 "INFO Extracting metadata for 2 atoms with templates",
                                 "DEBUG Extracting metadata for atom: a4 at app.py:4",
                                 "INFO Extracting metadata for 2 atoms with repo_path: " + repo,
                                 "INFO Metadata extraction results: 2/2 successful",
                                 "INFO Metadata extraction complete for project 1"}) {
    EXPECT_TRUE(logged_line(line)) << line;
  }
}

TEST_F(MineTraitsTest, StaleAndUnexaminedAtomsAreLeftOut) {
  Json atoms = Json::array();
  // Builds a_stale, a_unexamined and a_; the last has no flag and must still be mined. All three
  // get a template below, so a missing template cannot be what leaves an atom out.
  for (const char* mark : {"stale", "unexamined", ""}) {
    Json atom = {{"id", std::string("a_") + mark}, {"provider", "ollama"}, {"file_path", "app.py"}, {"line_number", 1}};
    if (*mark != '\0') atom[mark] = true;
    atoms.push_back(atom);
  }
  const std::int64_t id = db::save_project({{"repo_path", repo}, {"timestamp", 1.0}, {"atoms", atoms}});
  for (const Json& atom : atoms) db::save_atom_template(atom["id"], "Care for {plant}");

  // header(1) with no line about skipped atoms: flagged atoms drop out before the count and are
  // not reported as lacking a template.
  EXPECT_EQ(mine(id), header(1) + "✅ Successfully extracted metadata for 1/1 atoms\n");
  EXPECT_EQ(prompts_sent().size(), 1u);
  EXPECT_TRUE(db::get_atom_metadata("a_"));
}

// a2 has a template but points at gone.py, so it stays in the denominator and the result is 2/3.
// The success line still comes first, followed by the failure count, the cause and the path of the
// log.
TEST_F(MineTraitsTest, CountsTheAtomsThatFailedAmongThoseWithATemplate) {
  const std::int64_t id = store_project(3, {"a2"});
  for (const std::string atom_id : {"a1", "a2", "a3"}) db::save_atom_template(atom_id, "T");

  EXPECT_EQ(mine(id), header(3) +
                          "✅ Successfully extracted metadata for 2/3 atoms\n"
                          "⚠️  Failed to extract metadata for 1 atoms\n"
                          "   1 atom: no code snippet could be read from " +
                          repo + "/gone.py\n" + "   Details in " + scratch_ / "ravik.log" + "\n");
  EXPECT_TRUE(logged_line("WARNING Failed to extract metadata for 1 atoms"));
  EXPECT_FALSE(db::get_atom_metadata("a2"));
}

TEST_F(MineTraitsTest, AFailedModelCallIsNamedUnderTheCount) {
  const std::int64_t id = store_project(2);
  for (const std::string atom_id : {"a1", "a2"}) db::save_atom_template(atom_id, "T");
  server.reply("/v1/chat/completions", 500, R"({"error": {"message": "the model is overloaded"}})");

  const std::string printed = mine(id);

  const std::string count_line = "⚠️  Failed to extract metadata for 2 atoms\n";
  // Stops here if the line is missing: npos plus the line's length wraps round to a small index,
  // and the substr below would compare an unrelated part of the output.
  ASSERT_NE(printed.find(count_line), std::string::npos) << printed;
  // The model's error counts both atoms; the replies it left unread are not counted again.
  EXPECT_EQ(printed.substr(printed.find(count_line) + count_line.size()),
            "   2 atoms: Request to model gpt-4o-mini failed with HTTP status 500: the model is "
            "overloaded\n   Details in " +
                scratch_ / "ravik.log" + "\n");
}

// Finding no templates is a normal end: the run is logged as complete, unlike the early stops in
// the next test.
TEST_F(MineTraitsTest, WithoutAnyTemplateTheModelIsNotAsked) {
  const std::int64_t id = store_project(3);

  EXPECT_EQ(mine(id), header(3) +
                          "⚠️  Skipped 3 atoms without templates\n"
                          "⚠️  No atoms with templates found for metadata extraction\n");
  EXPECT_TRUE(prompts_sent().empty());
  EXPECT_TRUE(logged_line("WARNING No atoms with templates found for metadata extraction"));
  EXPECT_TRUE(logged_line("INFO Metadata extraction complete for project 1"));
}

TEST_F(MineTraitsTest, StopsWithOneLineWhenThereIsNothingToMine) {
  struct Case {
    std::string name;
    Json document;  // null: no project at all
    std::string output;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no such project", nullptr, "❌ Project 42 not found\n", "ERROR Project 42 not found in database"},
      {"no repository path",
       {{"repo_path", ""}, {"timestamp", 1.0}, {"atoms", Json::array({{{"id", "a1"}, {"provider", "x"}, {"file_path", "f"}, {"line_number", 1}}})}},
       "❌ Project 1 has no repository path\n", "ERROR Project 1 has no repository path"},
      {"no atoms", {{"repo_path", "/r"}, {"timestamp", 1.0}}, "⚠️  No atoms found in project 1\n",
       "WARNING No atoms found in project 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store. Wiping it restarts the ids, which is why both saved documents are
    // expected to be project 1.
    db::wipe_store();
    const std::int64_t id = c.document.is_null() ? 42 : db::save_project(c.document);
    // Drops the log of earlier cases, so the checks for present and absent lines speak for this
    // run alone.
    capture_.clear();

    EXPECT_EQ(mine(id), c.output);

    EXPECT_TRUE(logged_line(c.logged));
    // Nothing past the guard: no atom is selected, the run is not reported complete.
    EXPECT_FALSE(logged_line("DEBUG Processing atom 1/1: a1"));
    EXPECT_FALSE(logged_line("INFO Metadata extraction complete for project " + std::to_string(id)));
  }
}

TEST_F(MineTraitsTest, AStoreErrorEndsTheRunAsAFailure) {
  // Without the table, reading the project fails. The error must be logged with the database's own
  // message and still reach the caller, so that it cannot pass for a missing project.
  run("DROP TABLE projects");
  EXPECT_THROW(mine(1), DatabaseError);
  EXPECT_TRUE(logged_line("ERROR Error extracting metadata for project 1: no such table: projects"));
}

TEST_F(MineTraitsTest, ColoursEachLineOnATerminal) {
  // No model is asked here: the one atom with a template has lost its file.
  const std::int64_t id = store_project(2, {"a2"});
  db::save_atom_template("a2", "T");
  // Two runs share one terminal, so the screen shows a full run for the stored project and then
  // the one-line stop for project 42. The callback's return value is the exit status awaited
  // below.
  ravik::testing::PtySession session([id] {
    // An inherited NO_COLOR would switch the styling off and make the comparison fail.
    unsetenv("NO_COLOR");
    mine_traits(id);
    mine_traits(42);
    return 0;
  });
  ASSERT_EQ(session.wait_exit(), 0);
  const auto styled = [](const std::string& text, console::Colour colour) { return console::styled(text, {colour}, true); };
  // A terminal turns each newline into a carriage return and newline, hence \r\n here and inside
  // the wrapped cause too. The repository and atom count lines carry no colour.
  EXPECT_EQ(
      session.screen(),
      styled("🧠 Extracting metadata for project 1", console::Colour::Blue) + "\r\n" +
          "📁 Repository: " + repo + "\r\n" + "🔍 Processing 2 atoms\r\n" +
          styled("⚠️  Skipped 1 atoms without templates", console::Colour::Yellow) + "\r\n" +
          styled("✅ Successfully extracted metadata for 0/1 atoms", console::Colour::Green) +
          "\r\n" +
          styled("⚠️  Failed to extract metadata for 1 atoms", console::Colour::Yellow) +
          "\r\n" +
          // The whole cause, wrapped to the terminal (80 columns when it does not tell).
          text::replace_all(styled(console::wrap("   1 atom: no code snippet could be read from " +
                                                     repo + "/gone.py",
                                                 79, "   "),
                                   console::Colour::Yellow),
                            "\n", "\r\n") +
          "\r\n" + styled("   Details in " + scratch_ / "ravik.log", console::Colour::Yellow) +
          "\r\n" + styled("❌ Project 42 not found", console::Colour::Red) + "\r\n");
}

// A plain TEST without the fixture: help and usage errors end before a project is looked up, so no
// store is needed.
TEST(MineTraitsCommand, TakesOneIntegerProjectId) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_output;
  };
  // Help exits with 0; a missing id and 1.5, which is not an integer, both exit with 2.
  const std::vector<Case> cases = {
      {{"mine-traits", "--help"}, 0,
       "Extract metadata for atoms with templates in a project.\n\nArgs:\n    project_id: ID of the project to "
       "extract metadata for"},
      {{"mine-traits"}, 2, "PROJECT_ID is required"},
      {{"mine-traits", "1.5"}, 2, "Usage: ravik mine-traits [OPTIONS] PROJECT_ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no argument");
    const auto program = cli::make_program();
    cli::add_command(*program, mine_traits_command());
    std::vector<const char*> argv = {"ravik"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    std::ostringstream out, err;
    EXPECT_EQ(cli::run(*program, static_cast<int>(argv.size()), argv.data(), out, err), c.status);
    EXPECT_NE((out.str() + err.str()).find(c.in_output), std::string::npos) << out.str() << err.str();
  }
}

TEST_F(MineTraitsTest, RunsFromTheCommandLine) {
  const std::int64_t id = store_project(1);
  db::save_atom_template("a1", "T");
  process::Options options;
  // WORKSPACE_ROOT names the folder of this test's store, so the child finds the project saved
  // above. The base URL ends in /v1, which sends its requests to the test server's
  // /v1/chat/completions.
  options.extra_env = {{"WORKSPACE_ROOT", scratch_.path()},
                       {"PROMPT_LIB", ravik::testing::kTestPromptLibrary},
                       {"OPENAI_BASE_URL", server.base_url() + "/v1"},
                       {"OPENAI_API_KEY", "sk-test"},
                       {"NO_COLOR", "1"}};
  const process::Result result = process::run({RAVIK_BINARY, "mine-traits", std::to_string(id)}, options);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, header(1) + "✅ Successfully extracted metadata for 1/1 atoms\n");
  // This process reads what the child wrote, so the metadata must have reached the shared store.
  // The assertion comes first because an empty optional must not be dereferenced.
  const std::optional<AtomMetadata> stored = db::get_atom_metadata("a1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->style, "friendly");
}

}  // namespace
}  // namespace ravik::commands
