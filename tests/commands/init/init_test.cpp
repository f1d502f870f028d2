/*
 * Runs `init` from start to end on fixture, scratch and cloned repositories, and checks what it
 * prints, stores and logs. Many tests call init() in the test process through run_init(). Those
 * that need their own settings start the built program with WORKSPACE_ROOT set to the fixture's
 * scratch folder, so the fixture's queries read the store that program wrote. A fake server on
 * loopback plays the model, and its reply is set before the run that uses it. The rerun tests
 * change a repository between runs and compare atom ids, because templates, metadata and semantics
 * hang on those ids.
 */
#include "ravik/commands/init/init.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/process.h"
#include "ravik/base/text.h"
#include "ravik/cli/app.h"
#include "ravik/clone_folders.h"
#include "ravik/commands/harvest_prompts.h"
#include "ravik/commands/init/target.h"
#include "ravik/commands/transform.h"
#include "ravik/console/table_format.h"
#include "ravik/db/store_gateway.h"
#include "ravik/llm/chat_bridge.h"
#include "ravik/rewire/change_advisor.h"
#include "tests/commands/init/fixture.h"
#include "tests/llm/fake_gateway.h"
#include "tests/llm/silent_server.h"
#include "tests/support/pty_session.h"
#include "tests/support/terminal_screen.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using init_testing::GitHttpServer;
using init_testing::InitTest;
using init_testing::output_of;

// Several tests run on this folder in place, and none of them writes files into it. A test that
// has to edit code between runs uses a ScratchDir of its own.
const std::string kGardenRepo = paths::join(RAVIK_FIXTURES_DIR, "init", "garden_repo");
const std::string kExampleApplication =
    paths::normpath(paths::join(RAVIK_FIXTURES_DIR, "../../ravik/ravik_repos/plant_instructions"));

// Task metadata and template semantics in one reply, so both model tasks of a run accept it.
const Json kModelReply = {
    {"task_type", "generation"},
    {"input_format", "plant name and season"},
    {"output_format", "care notes"},
    {"domain", "gardening"},
    {"style", "friendly"},
    {"template_semantics", {{"template_purpose", "Care advice for a plant"}, {"domain_context", "gardening"}}},
    {"parameters", {{{"parameter_name", "plant"}, {"semantic_type", "entity"}, {"semantic_description", "A plant"}}}},
    {"examples", Json::array()}};

// True when `lines` appear in `text` in this order, each as a whole line.
::testing::AssertionResult has_lines_in_order(const std::string& text, const std::vector<std::string>& lines) {
  const std::vector<std::string> printed = text::split(text, "\n");
  // One pass over the output: `next` is the expected line being looked for, and lines that do not
  // match it are passed over. Expecting A then B, the text "A, x, B" moves it from 0 to 2 and
  // succeeds, while "B, A" stops at 1 and reports B as missing. A printed line can satisfy one
  // expectation at most, and an empty list succeeds on any text.
  std::size_t next = 0;
  for (const std::string& line : printed) {
    if (next < lines.size() && line == lines[next]) ++next;
  }
  // When this does not hold, `next` is still a valid index, so the failure message can name the
  // first line that was not found.
  if (next == lines.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing in order: \"" << lines[next] << "\" in:\n" << text;
}

class InitCommandTest : public InitTest {
 protected:
  // An exception from init() passes through this helper and the printed text is lost with it, so a
  // test that expects a throw calls output_of() itself.
  std::string run_init(const std::string& target) {
    return output_of([&] { init(target); });
  }
  // The project's document is kept as JSON text in one column, hence the extra parse. at(0) throws
  // when no project has this id, so a missing project ends the test instead of yielding an empty
  // document.
  Json stored_document(std::int64_t project_id) {
    return loads(rows("SELECT data FROM projects WHERE id = ?", {project_id}).at(0)["data"].get<std::string>());
  }
};

// A model server on loopback behind the gateway, with the installed task library.
class InitWithModelTest : public InitCommandTest {
 protected:
  // The reply is wrapped in a Markdown code fence, so the tests on this fixture also need the
  // model stages to find the JSON inside such a fence.
  InitWithModelTest() { server.reply_openai("```json\n" + dumps(kModelReply) + "\n```"); }

  // Must be declared before `server`, which is a reference to a member of it. Members are
  // initialised in the order of their declaration, and the constructor's body, which uses the
  // server, runs after both.
  ravik::testing::FakeGateway gateway{scratch_ / "ravik.keys", llm::PROMPT_LIB()};
  ravik::testing::FakeModelServer& server = gateway.server;
};

TEST_F(InitCommandTest, ARepositoryWithoutAtomsGoesStraightFromDetectionToTheGraph) {
  testing_support::ScratchDir repo;
  repo.write("README.md", "Keeps notes.\n");

  // The whole text is compared, so a line that is added, lost or printed twice in a stage fails
  // here. The stages for templates, atom metadata and semantics print nothing, since there is no
  // atom for them to work on. The project's id is 1 because the store starts out empty for the
  // test.
  EXPECT_EQ(run_init(repo.path()),
            "Initializing database\n"
            "\n⏳ Setting up database...\n"
            "Preparing repository\n"
            "\n⏳ Preparing repository...\n"
            "Collecting metadata\n"
            "\n⏳ Collecting project metadata...\n"
            "Analyzing README\n"
            "  Extracted 0 features from README\n"
            "Analyzing docstrings\n"
            "  Extracted info from 0 module docstrings\n"
            "  Found 0 main function descriptions\n"
            "  Project purpose extracted from README\n"
            "Detecting technical metadata\n"
            "  Scanning for package.json, Cargo.toml, and other dependency files\n"
            "Detecting workflows\n"
            "\n⏳ Detecting workflows...\n"
            "  Analyzing code structure to identify usage patterns\n"
            "  Identifying CLI commands, API endpoints, and main execution paths\n"
            "\n⏳ Detecting LLM atoms...\n"
            "✅ Detected 0 LLM atoms\n"
            "\n⏳ Building relationship graph...\n"
            "Building relationships\n"
            "\n✅ Analysis complete!\n"
            "Project initialized successfully at " + repo.path() + "\n"
            "Project ID in database: 1\n"
            "Total atoms detected: 0\n");

  // The local document is what the last save stored: no reload happened.
  const Json document = stored_document(1);
  // The order of the keys is checked along with their names. `db_id` is not among them, while the
  // run with an atom finds it in its document.
  std::vector<std::string> keys;
  for (const auto& entry : document.items()) keys.push_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"repo_path", "semantic_metadata", "technical_metadata", "timestamp",
                                            "workflows", "atoms", "graph"}));
  EXPECT_EQ(document["semantic_metadata"]["project_purpose"], "Keeps notes.");
  EXPECT_EQ(document["graph"]["nodes"]["workflows"], document["workflows"]);
  EXPECT_EQ(document["graph"]["edges"]["workflow_to_atom"], Json::array());
  // The workflow is stored even though no atom exists to link it to, which is why the edge list
  // above is empty while the workflow node is there.
  EXPECT_EQ(count("workflows"), 1);
  EXPECT_FALSE(logged_line("INFO Getting project with ID: 1"));
  EXPECT_TRUE(logged_line("INFO Built relationship graph with 3 nodes"));
  // back() also requires that nothing is logged after the completion record.
  EXPECT_EQ(logged().back(), "INFO Project initialization complete - Project ID: 1, Atoms: 0");
}

TEST_F(InitWithModelTest, ARepositoryWithAnAtomRunsEveryStage) {
  const std::string printed = run_init(kGardenRepo);

  EXPECT_TRUE(has_lines_in_order(printed, {"⏳ Collecting project metadata...",
                                           "  Project purpose extracted from README",
                                           "✅ Detected 1 LLM atoms",
                                           "⏳ Extracting templates from atoms...",
                                           "✅ Extracted templates for 1 atoms",
                                           "⏳ Extracting metadata for atoms...",
                                           "✅ Metadata extraction completed",
                                           "⏳ Analyzing template semantics...",
                                           "Analyzing semantics",
                                           "✅ Analyzed semantics for 1 atoms",
                                           "⏳ Building relationship graph...",
                                           "✅ Analysis complete!",
                                           "Project initialized successfully at " + kGardenRepo,
                                           "Project ID in database: 1",
                                           "Total atoms detected: 1",
                                           "Atoms with templates: 1",
                                           "Semantic analysis completed for templates"}));
  // The list above passes over lines it does not name, so a printed failure count would go
  // unnoticed without this search.
  EXPECT_EQ(printed.find("Failed to analyze"), std::string::npos) << printed;

  const Json document = stored_document(1);
  ASSERT_EQ(document["atoms"].size(), 1u);
  // The id is generated during the run, so it is read from the stored document and then used to
  // check the graph's edges and the tables.
  const Json atom_id = document["atoms"][0]["id"];
  EXPECT_EQ(document["db_id"], 1);
  EXPECT_EQ(document["atoms"][0]["template"]["template"], "How do I care for a {plant} in {season}?");
  // An edge is a two-element array of source and destination. The workflow links to the atom by
  // the atom's id, and the same id begins the edge to the model, so the two lists can be joined on
  // it.
  EXPECT_EQ(document["graph"]["edges"]["workflow_to_atom"], Json::array({{"Placeholder Workflow 1", atom_id}}));
  EXPECT_EQ(document["graph"]["edges"]["atom_to_model"], Json::array({{atom_id, "llama3"}}));
  EXPECT_EQ(document["technical_metadata"]["dependencies"], Json({{"python", {"requests>=2.28"}}}));
  EXPECT_EQ(document["semantic_metadata"]["main_functions"][0]["function"], "main");
  // The link between workflow and atom is stored twice, as an edge in the document above and as a
  // row of this table, and both have to be there.
  EXPECT_EQ(count("workflow_atoms"), 1);
  EXPECT_EQ(db::get_atom_metadata(atom_id)->task_type, "generation");
  EXPECT_EQ(db::get_template_semantics(atom_id)->at("template_purpose"), "Care advice for a plant");
  EXPECT_TRUE(logged_line("INFO Semantic analysis complete. Success: 1, Failures: 0"));
  EXPECT_TRUE(logged_line("INFO Project initialization complete - Project ID: 1, Atoms: 1"));
}

TEST_F(InitWithModelTest, ASecondRunKeepsTheProjectAndReusesStoredSemantics) {
  run_init(kGardenRepo);
  // Copied before the second run, because that run saves a new document for the same project.
  const Json first_atom = stored_document(1)["atoms"][0]["id"];
  // Log records of both runs go to one capture. Without clearing it, a record of the first run
  // could satisfy the checks on the second.
  capture_.clear();

  const std::string printed = run_init(kGardenRepo);

  EXPECT_TRUE(has_lines_in_order(printed, {"✅ Detected 1 LLM atoms", "✅ Analyzed semantics for 1 atoms",
                                           "Project ID in database: 1", "Total atoms detected: 1",
                                           "Atoms with templates: 1"}));
  // The call site is unchanged, so the atom of the first run is kept under its id, once; its
  // semantics cost no new model call.
  EXPECT_EQ(count("projects"), 1);
  EXPECT_EQ(count("atoms"), 1);
  EXPECT_EQ(stored_document(1)["atoms"][0]["id"], first_atom);
  EXPECT_TRUE(logged_line("INFO Kept 1 stored atoms at their call sites"));
  EXPECT_TRUE(logged_line("INFO Semantics already exist for atom " + first_atom.get<std::string>() + ", skipping"));
  // One row, as after the first run: skipping the atom neither removed its semantics nor stored
  // them again.
  EXPECT_EQ(count("template_semantics"), 1);
}

// A stage that fails for the atom does not stop the ones after it. Metadata extraction fails, yet
// semantic analysis is tried and counted, the graph is built and the run reports completion. The
// template is still there because it is taken from the code and needs no model.
TEST_F(InitCommandTest, WithoutAnyModelTheRunEndsCleanlyAndCountsTheFailures) {
  // No key and nothing listening: every model call fails at once.
  const std::string printed = run_init(kGardenRepo);

  EXPECT_TRUE(has_lines_in_order(printed, {"✅ Detected 1 LLM atoms",
                                           "✅ Extracted templates for 1 atoms",
                                           "✅ Metadata extraction completed",
                                           "✅ Analyzed semantics for 0 atoms",
                                           "⚠️  Failed to analyze 1 atoms",
                                           "✅ Analysis complete!",
                                           "Total atoms detected: 1",
                                           "Atoms with templates: 1",
                                           "Semantic analysis completed for templates"}));
  EXPECT_TRUE(logged_line("INFO Semantic analysis complete. Success: 0, Failures: 1"));
  EXPECT_EQ(count("template_semantics"), 0);
  // Under each stage's count, the cause of its failures and where the log is.
  const std::string cause = "   1 atom: Request to model gpt-4o-mini failed: Could not reach ";
  const std::string log_file = "   Details in " + scratch_ / "ravik.log";
  // Each text includes its line break, so the position just past it is the start of the next line,
  // which should hold the cause.
  for (const std::string count_line : {"⚠️  Failed to extract metadata for 1 atoms\n", "⚠️  Failed to analyze 1 atoms\n"}) {
    SCOPED_TRACE(count_line);
    const auto found = printed.find(count_line);
    ASSERT_NE(found, std::string::npos) << printed;
    // `start` is the first character after the count line and `second` the first character of the
    // line after that, so the two substrings below are exactly one line each. The cause is
    // compared as a prefix, as the rest of it names the address that could not be reached. The log
    // file's line is compared in full.
    const std::size_t start = found + count_line.size();
    const std::size_t second = printed.find('\n', start) + 1;
    EXPECT_EQ(printed.substr(start, second - start).rfind(cause, 0), 0u) << printed;
    EXPECT_EQ(printed.substr(second, printed.find('\n', second) - second), log_file) << printed;
  }
}

TEST_F(InitCommandTest, OnATerminalEachStageShowsOneBarThatFitsAndNoLineIsGluedToIt) {
  constexpr unsigned short kColumns = 80;
  // The callable's return value becomes the exit status that wait_exit() gives back. NO_COLOR is
  // set inside it, before init() prints, so that the rows can be compared as plain text.
  ravik::testing::PtySession session(
      [] {
        setenv("NO_COLOR", "1", 1);
        init(kGardenRepo);
        return 0;
      },
      kColumns);
  ASSERT_EQ(session.wait_exit(std::chrono::seconds(120)), 0) << session.screen();
  // The session's output is a stream in which a bar is redrawn many times. Playing it onto a
  // screen of the same width leaves the rows a user would see at the end, and the checks below are
  // about those rows.
  const std::vector<std::string> rows = ravik::testing::screen_rows(session.screen(), kColumns);

  for (const std::string label : {"Initializing database", "Preparing repository", "Collecting metadata",
                                  "Detecting workflows", "Analyzing semantics", "Building relationships"}) {
    SCOPED_TRACE(label);
    // Two spaces after the label tell a bar's row from other text that starts with the same words.
    // A redraw that slipped to a new row would leave the earlier drawing behind and make the count
    // 2.
    const auto bar_rows = std::count_if(rows.begin(), rows.end(), [&](const std::string& row) {
      return text::starts_with(row, label + "  ");
    });
    EXPECT_EQ(bar_rows, 1) << ::testing::PrintToString(rows);
  }
  for (const std::string& row : rows) {
    const bool holds_bar = row.find("█") != std::string::npos || row.find("░") != std::string::npos;
    if (holds_bar) {
      // The limit is strict: a bar may take 79 of the 80 columns. The width is measured in
      // columns, not bytes, because the block characters take three bytes each in UTF-8.
      EXPECT_LT(console::display_width(row), kColumns) << row;
    }
    // Every bar that shows a percentage was left finished.
    if (holds_bar && row.find('%') != std::string::npos) {
      EXPECT_TRUE(text::ends_with(row, "100%")) << row;
    }
    if (row.find("⏳") != std::string::npos || row.find("✅") != std::string::npos) {
      // A stage line printed while a bar was still on the row would share the row with it, so a
      // row with one of these marks must hold no part of a bar.
      EXPECT_FALSE(holds_bar) << row;
    }
  }
}

// The built program on the example repository with the model-asking detector, its settings in the
// environment and its files in the test's scratch folder.
std::map<std::string, std::string> model_asking_run(const testing_support::ScratchDir& scratch,
                                                    const std::string& openai_base_url) {
  // The variables are passed to the program that is started, so the test process keeps its own
  // environment. The short reply timeout matters to the test whose server never answers, and a
  // caller may replace single entries, as the test that switches detectors does.
  return {{"WORKSPACE_ROOT", scratch.path()},
          {"LOG_DIR", scratch.path()},
          {"KEYS_FILE", scratch / "ravik.keys"},
          {"OPENAI_BASE_URL", openai_base_url},
          {"RAVIK_ATOM_DETECTORS", "SimpleLLMDetector"},
          {"MODEL_REPLY_TIMEOUT", "2"},
          {"NO_COLOR", "1"}};
}

// A refused call and a reply in prose fail a file alike: neither finds anything, and both are
// counted and explained.
TEST_F(InitCommandTest, TheModelAskingDetectorCountsAndExplainsItsFailures) {
  struct Row {
    int status;
    std::string body;
    std::string cause;
  };
  const std::vector<Row> rows = {
      {401, R"({"error": {"message": "Missing bearer token"}})",
       "Request to model gpt-4o-mini failed with HTTP status 401: Missing bearer token; no key was "
       "sent, since none is known for model gpt-4o-mini: store one with 'ravik "
       "enroll-credentials' or set OPENAI_API_KEY"},
      {200,
       dumps(
           Json{{"choices", Json::array({{{"message", {{"content", "I see no model call."}}}}})}}),
       "the model's reply is not JSON"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cause);
    // A new server for each row, so that the count of requests below starts at zero and the reply
    // of the row before is gone.
    ravik::testing::FakeModelServer server;
    server.reply("/v1/chat/completions", row.status, row.body);
    process::Options options;
    // The base URL carries "/v1", and the program appends "/chat/completions" to it. That is the
    // path under which the reply was registered above and the requests are looked up below.
    options.extra_env = model_asking_run(scratch_, server.base_url() + "/v1");
    const process::Result result = process::run({RAVIK_BINARY, "init", kGardenRepo}, options);

    // Files that could not be checked do not fail the run: it goes on to the end, reports the
    // failures in its output and exits with 0.
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_TRUE(has_lines_in_order(
        result.stdout_text,
        {"⚠️  Detected 0 LLM atoms", "⚠️  Failed to check 2 files with the model",
         "   2 files: " + row.cause, "   Details in " + scratch_ / "ravik.log",
         "✅ Analysis complete!"}))
        << result.stdout_text;
    // The garden repository has two files for the detector to ask about. Exactly two requests
    // therefore also means that neither the refused call nor the unusable reply is tried again.
    const auto sent = server.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u) << "one call per file";
    for (const auto& request : sent) EXPECT_EQ(request.header("Authorization"), "");
  }
}

// A user whose only server serves one model under its own name names it as default_model: it
// serves every task, though the server that OPENAI_BASE_URL names could be asked for the hosted
// model the tasks name without a key.
TEST_F(InitCommandTest, ALocalServerServesEveryTaskThroughTheNamedDefaultModel) {
  ravik::testing::FakeModelServer server;
  server.serve_only("qwen-local");
  // Task metadata and template semantics in one reply, so both model tasks accept it.
  server.reply_openai(dumps(Json{
      {"task_type", "generation"},
      {"input_format", "plant"},
      {"output_format", "text"},
      {"domain", "gardening"},
      {"style", "plain"},
      {"template_semantics", {{"template_purpose", "care"}, {"domain_context", "gardening"}}}}));
  // The file goes into the folder that WORKSPACE_ROOT names below, which is where the program
  // picks it up. It has to be written before the program starts.
  scratch_.write("models.yaml", "default_model: qwen-local\nmodels:\n  - id: qwen-local\n");
  process::Options options;
  options.extra_env = {{"WORKSPACE_ROOT", scratch_.path()},
                       {"LOG_DIR", scratch_.path()},
                       {"KEYS_FILE", scratch_ / "ravik.keys"},
                       {"OPENAI_BASE_URL", server.base_url() + "/v1"},
                       {"OPENAI_API_KEY", ""},
                       {"NO_COLOR", "1"}};
  const process::Result result = process::run({RAVIK_BINARY, "init", kGardenRepo}, options);

  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_TRUE(has_lines_in_order(
      result.stdout_text,
      {"✅ Successfully extracted metadata for 1/1 atoms", "✅ Analyzed semantics for 1 atoms"}))
      << result.stdout_text;
  // Success lines alone would not rule out that a stage also reported failures, so the word itself
  // must be absent from the output.
  EXPECT_EQ(result.stdout_text.find("Failed"), std::string::npos) << result.stdout_text;
  const auto sent = server.requests_to("/v1/chat/completions");
  // One request for the atom's metadata and one for its template semantics. The loop then checks
  // that neither went out under the name of a hosted model.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.json()["model"], "qwen-local");
    EXPECT_EQ(request.header("Authorization"), "");
  }
}

// A run that could not ask the model about a file, or did not run the model-asking detector at
// all, cannot tell whether that detector's atoms are gone: they stay, ids and all.
TEST_F(InitCommandTest, AtomsOfADetectorThatFailedOrWasLeftOutStay) {
  ravik::testing::FakeModelServer server;
  // The same answer goes back for both files of the repository, so each of them yields one atom of
  // this detector.
  const std::string found = R"({"provider": "openai", "model_name": "gpt-4o", "framework": )"
                            R"("openai", "confidence": 0.8, "line_number": 3})";
  process::Options options;
  options.extra_env = model_asking_run(scratch_, server.base_url() + "/v1");
  // The lambda changes one entry of `options` and leaves the rest, so the runs differ in their
  // detectors alone. Inside this test it hides the fixture's run(), which executes SQL.
  const auto run = [&](const std::string& detectors) {
    options.extra_env["RAVIK_ATOM_DETECTORS"] = detectors;
    const process::Result result = process::run({RAVIK_BINARY, "init", kGardenRepo}, options);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    return result.stdout_text;
  };
  // Ordered by id so that the lists of two runs can be compared directly, whatever order the rows
  // were stored in.
  const auto asked_atoms = [&] {
    return rows("SELECT atom_id FROM atoms WHERE detector = 'SimpleLLMDetector' ORDER BY atom_id");
  };
  const std::string both = "LocalRuntimeFinder,SimpleLLMDetector";
  server.reply_openai(found);
  run(both);
  const std::vector<Json> original = asked_atoms();
  ASSERT_EQ(original.size(), 2u) << "one per file";
  // Counts the atoms of both detectors, so the last check of the test would also notice an atom of
  // the other detector that was lost or doubled along the way.
  const std::int64_t all = count("atoms");

  // The server keeps giving its latest reply until another is set, so from here on the detector
  // fails on both files. The printed line states the total first and then its parts by cause: here
  // both of the 2 come from the failure, and in the run after it both come from the detector not
  // being run.
  server.reply("/v1/chat/completions", 500, R"({"error": {"message": "overloaded"}})");
  EXPECT_TRUE(has_lines_in_order(
      run(both), {"Stored atoms not re-examined: 2 (2 whose detector failed on their file)"}));
  EXPECT_EQ(asked_atoms(), original);
  EXPECT_TRUE(
      has_lines_in_order(run("LocalRuntimeFinder"),
                         {"Stored atoms not re-examined: 2 (2 of detectors not run this time)"}));
  EXPECT_EQ(asked_atoms(), original);

  // With the detector answering again the atoms are examined as usual. Its answer is the one of
  // the first run, so they are matched to the stored ones and neither of the two notes is printed.
  server.reply_openai(found);
  const std::string printed = run(both);
  EXPECT_EQ(printed.find("not re-examined"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("no longer found"), std::string::npos) << printed;
  EXPECT_EQ(asked_atoms(), original);
  EXPECT_EQ(count("atoms"), all);
}

// The model names the line after its call on one run and the call's own line on the next, and
// names its model two ways: the atom is the call, and keeps its id, its line and its work.
TEST_F(InitCommandTest, AModelAskingDetectorsAtomStaysWithItsCallWhateverTheAnswerSays) {
  testing_support::ScratchDir repo;
  repo.write("summary.py",
             "import requests\n"
             "\n"
             "\n"
             "def summarize(text):\n"
             "    result = requests.post(\n"
             "        \"http://localhost:11434/api/generate\",\n"
             "        json={\"model\": \"llama2\", \"prompt\": f\"Summarize this text: {text}\"},\n"
             "    )\n"
             "    return result\n");
  ravik::testing::FakeModelServer server;
  process::Options options;
  options.extra_env = model_asking_run(scratch_, server.base_url() + "/v1");
  // Each run sets the answer first and then starts the program on the unchanged repository, so a
  // difference between two results comes from the answer alone.
  const auto run_with_answer = [&](int line, const std::string& model) {
    server.reply_openai(dumps(Json{{"provider", "ollama"}, {"model_name", model},
                                   {"framework", "requests"}, {"confidence", 0.9},
                                   {"line_number", line}}));
    const process::Result result = process::run({RAVIK_BINARY, "init", repo.path()}, options);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    return rows("SELECT atom_id, line_number, model FROM atoms");
  };

  const std::vector<Json> first = run_with_answer(9, "llama2");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["line_number"], 5) << "the line of the call, not of `return result`";
  const Json atom_id = first[0]["atom_id"];
  // Establishes that the atom has a template before the second run, so that finding one afterwards
  // means it was carried over.
  ASSERT_EQ(rows("SELECT atom_id FROM atom_templates WHERE atom_id = ?", {atom_id}).size(), 1u);

  const std::vector<Json> second = run_with_answer(5, "llama2:latest");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["atom_id"], atom_id);
  EXPECT_EQ(second[0]["line_number"], 5);
  // The stored model follows the latest answer while the id stays, so the id must not hang on how
  // the answer spells the model's name.
  EXPECT_EQ(second[0]["model"], "llama2:latest");
  EXPECT_EQ(rows("SELECT atom_id FROM atom_templates WHERE atom_id = ?", {atom_id}).size(), 1u);

  EXPECT_EQ(run_with_answer(7, "llama2").at(0)["atom_id"], atom_id) << "and inside the call";
}

// A folder reached through a link is the folder itself: one project, its atoms stored once. A
// project that an earlier version stored under the link's path is found from the folder too.
TEST_F(InitCommandTest, AFolderReachedThroughALinkIsTheSameProject) {
  testing_support::ScratchDir place;
  place.write("r/advisor.py",
              "import requests\n"
              "\n"
              "def care(plant):\n"
              "    return requests.post(\"http://localhost:11434/api/generate\",\n"
              "                         json={\"model\": \"llama3\", \"prompt\": plant})\n");
  fs::create_directory_symlink(place / "r", place / "link");
  // The scratch folder may itself lie under a link, so the path expected in the store is the
  // resolved one and not the path the test put together.
  const std::string real = paths::realpath_or_empty(place / "r");

  run_init(place / "r");
  const std::vector<Json> atoms = rows("SELECT atom_id FROM atoms");
  ASSERT_EQ(atoms.size(), 1u);
  const std::string printed = run_init(place / "link");
  // The closing line repeats the path as the user gave it, through the link. What is stored is the
  // resolved folder, as the query after it shows.
  EXPECT_TRUE(has_lines_in_order(printed, {"Project initialized successfully at " + place / "link",
                                           "Project ID in database: 1"}));
  EXPECT_EQ(rows("SELECT path FROM projects"), (std::vector<Json>{{{"path", real}}}));
  EXPECT_EQ(rows("SELECT atom_id FROM atoms"), atoms);

  // Puts the link's path into the row by hand, which is the state the second half of the test
  // starts from. The atoms are left alone, so their ids can still be compared.
  run("UPDATE projects SET path = ?", {place / "link"});
  EXPECT_TRUE(has_lines_in_order(run_init(place / "r"), {"Project ID in database: 1"}));
  EXPECT_EQ(rows("SELECT path FROM projects"), (std::vector<Json>{{{"path", place / "link"}}}))
      << "a stored path is left as it is";
  EXPECT_EQ(rows("SELECT atom_id FROM atoms"), atoms);
  // The stored path and the one asked for are now different strings for one folder. The lookup
  // finds the project all the same, so it cannot be a plain comparison of text.
  EXPECT_EQ(db::get_project_by_path(place / "r").value()["db_id"], 1);
}

TEST_F(InitCommandTest, OnATerminalAWaitOnTheModelShowsAStatusLineThatLeavesNoTrace) {
  constexpr unsigned short kColumns = 100;
  ravik::testing::SilentServer silent;
  ravik::testing::PtySession session({RAVIK_BINARY, "init", kGardenRepo},
                                     model_asking_run(scratch_, silent.base_url() + "/v1"),
                                     kColumns);
  ASSERT_EQ(session.wait_exit(std::chrono::seconds(60)), 0) << session.screen();

  // One call per file of the two, the first still pending.
  EXPECT_NE(session.screen().find("\rDetecting LLM atoms: 0 of 2 calls, 1s\x1b[K"),
            std::string::npos)
      << session.screen();
  // On the finished screen the status line must be gone: it shows in the stream while the call is
  // pending and on no row afterwards.
  const std::vector<std::string> rows = ravik::testing::screen_rows(session.screen(), kColumns);
  for (const std::string& row : rows) EXPECT_EQ(row.find(" calls, "), std::string::npos) << row;
  const auto detected = std::find(rows.begin(), rows.end(), "⚠️  Detected 0 LLM atoms");
  ASSERT_NE(detected, rows.end()) << ::testing::PrintToString(rows);
  // Guards the next line, which reads the row after the one that was found.
  ASSERT_NE(detected + 1, rows.end());
  EXPECT_EQ(detected[1], "⚠️  Failed to check 2 files with the model");
  // Two files are to be checked and both are counted as failed, yet there is one connection. The
  // second file is given up without a call, so the wait does not grow with the number of files.
  EXPECT_EQ(silent.connections(), 1) << "a server that timed out is not waited for again";
}

TEST_F(InitCommandTest, TheExampleApplicationInitialisesWithoutAModel) {
  const std::string copy = workdir_path() + "/plant_instructions";
  // The run works on a copy in the scratch working directory, so the example in the source tree
  // stays as it is. The folder keeps its name.
  fs::copy(kExampleApplication, copy, fs::copy_options::recursive);

  const std::string printed = run_init(copy);

  // The number of atoms is taken from the store and not written down here, so the test checks that
  // the printed counts agree with what was stored and does not depend on how many calls the
  // example makes.
  const std::int64_t atoms = count("atoms");
  EXPECT_TRUE(has_lines_in_order(printed, {"✅ Detected " + std::to_string(atoms) + " LLM atoms",
                                           "✅ Analysis complete!",
                                           "Project initialized successfully at " + copy,
                                           "Project ID in database: 1",
                                           "Total atoms detected: " + std::to_string(atoms)}));
  EXPECT_EQ(printed.find("❌"), std::string::npos) << printed;
  EXPECT_EQ(stored_document(1)["repo_path"], copy);
}

TEST_F(InitCommandTest, ATargetThatCannotBePreparedEndsTheRunWithNothingStored) {
  testing_support::ScratchDir elsewhere;
  const std::string file = elsewhere.write("notes.txt", "x");
  struct Case {
    std::string target;
    std::string message;
  };
  // The relative target is reported as an absolute path under the working directory, which the
  // fixture has set to its scratch folder. A path that exists but is a file gets a message of its
  // own.
  const std::vector<Case> cases = {
      {"missing", "Local path does not exist: " + workdir_path() + "/missing"},
      {file, "Path is not a directory: " + file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    capture_.clear();
    // EXPECT_THROW sits inside the captured call, so the exception ends there and output_of()
    // still returns the text printed before it.
    const std::string printed = output_of([&] { EXPECT_THROW(init(c.target), CommandError); });
    // The error has to be the last thing printed. Together with the search for "Collecting" this
    // shows that the run ended in its preparation stage.
    EXPECT_TRUE(printed.ends_with("\n❌ Error: " + c.message + "\n")) << printed;
    EXPECT_EQ(printed.find("Collecting"), std::string::npos);
    EXPECT_TRUE(logged_line("ERROR Error during project initialization: " + c.message));
    EXPECT_EQ(count("projects"), 0);
  }
}

TEST_F(InitCommandTest, AUrlIsClonedAndTheCloneBecomesTheProject) {
  GitHttpServer git_server;
  std::map<std::string, std::string> files;
  // directory_iterator does not descend, so this takes the entries directly inside the folder,
  // keyed by file name, and makes them the content of the served repository.
  for (const auto& entry : fs::directory_iterator(kGardenRepo)) {
    files[entry.path().filename().string()] = text::read_text_file(entry.path().string());
  }
  const std::string url = git_server.add_repository("garden", files);
  // The clone's folder is worked out from the URL before anything is cloned. The checks after the
  // run rely on init() choosing the same folder, so this function has to give a result that does
  // not change between the two moments.
  const std::string clone = repository_path_of(url);
  EXPECT_TRUE(clone.starts_with(workdir_path() + "/ravik_repos/garden-")) << clone;

  const std::string printed = run_init(url);

  EXPECT_TRUE(has_lines_in_order(printed, {"⏳ Preparing repository...", "Cloning garden", "✅ Detected 1 LLM atoms",
                                           "Project initialized successfully at " + clone}));
  // The clone is put on record as well as made, and the project is stored under the clone's path
  // rather than under the URL.
  EXPECT_TRUE(clone_folders::is_recorded_clone(clone));
  EXPECT_EQ(stored_document(1)["repo_path"], clone);
  EXPECT_EQ(db::get_project_by_path(clone)->at("db_id"), 1);
}

TEST_F(InitCommandTest, TheCommandTakesOneTarget) {
  const commands::CommandDefinition command = init_command();
  EXPECT_EQ(command.name, "init");
  EXPECT_TRUE(command.description.starts_with("Initialize a new project for static analysis pipeline.\n\nArgs:\n"));

  auto program = cli::make_program();
  cli::add_command(*program, command);
  struct Case {
    std::vector<const char*> argv;
    int status;
    std::string error;
  };
  // A missing argument is caught while the command line is parsed and gives status 2. A target
  // that init itself refuses gives status 1. Both rows run on the same program object, so the
  // second parse must not be disturbed by the failed first one.
  const std::vector<Case> cases = {
      {{"ravik", "init"}, 2, "TARGET is required"},
      {{"ravik", "init", "missing"}, 1, "Error: Local path does not exist: " + workdir_path() + "/missing\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    // init prints its progress on standard output and not into `out`. Capturing it here keeps it
    // out of the test's own output, while the message to check arrives in `err`.
    output_of([&] {
      EXPECT_EQ(cli::run(*program, static_cast<int>(c.argv.size()), c.argv.data(), out, err), c.status);
    });
    EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
  }
}


// One function per call, each with its own model (calls of one model close together count as
// one site), in the order given.
std::string advisor_code(const std::vector<std::string>& functions, const std::string& above = "") {
  // Asking for a name that is not in this table makes at() throw, so a misspelt function name
  // fails the test instead of producing a file without the call.
  const std::map<std::string, std::pair<std::string, std::string>> calls = {
      {"care", {"llama3", "How do I care for a {plant}?"}},
      {"water", {"mistral", "How often do I water a {plant}?"}},
      {"light", {"phi3", "How much light does a {plant} need?"}},
  };
  std::string code = above + "import requests\n";
  for (const std::string& name : functions) {
    const auto& [model, prompt] = calls.at(name);
    code += "\n\ndef " + name + "(plant):\n"
            "    return requests.post(\n"
            "        \"http://localhost:11434/api/generate\",\n"
            "        json={\"model\": \"" + model + "\", \"prompt\": f\"" + prompt + "\"},\n"
            "    )\n";
  }
  return code;
}

class InitRerunTest : public InitWithModelTest {
 protected:
  // The stored atom of each model: its id and line.
  std::map<std::string, std::pair<Json, Json>> atoms_by_model() {
    // Keyed by model, which works because each generated function calls its own. The query leaves
    // out atoms with a lineage, so a version cannot take its source's place under the model they
    // share.
    std::map<std::string, std::pair<Json, Json>> found;
    const auto sources =
        rows("SELECT atom_id, model, line_number FROM atoms WHERE lineage IS NULL");
    for (const Json& row : sources) {
      found[row["model"].get<std::string>()] = {row["atom_id"], row["line_number"]};
    }
    return found;
  }
  // What transform leaves: a new version of `source`, one of the two atoms of project 1.
  Json add_version_of(const Json& source) {
    // The version is a full copy of its source, template and line included, with a new id and a
    // link back. The choice looks at the second atom and otherwise takes the first, so the project
    // must hold exactly the two source atoms when this is called. Saving the whole project writes
    // the version to the store beside them.
    Json project = *db::get_project(1);
    Json version = project["atoms"][1]["id"] == source ? project["atoms"][1] : project["atoms"][0];
    version["id"] = source.get<std::string>() + "_v1";
    version["derived_from"] = source;
    project["atoms"].push_back(version);
    db::save_project(project);
    return version;
  }
  std::int64_t rows_of(const std::string& table, const Json& atom_id) {
    // template_params names its key column differently from the other tables used here. A bound
    // parameter can stand for a value but not for a table or a column, so both names are put into
    // the statement's text; the callers pass fixed table names.
    const std::string key = table == "template_params" ? "template_id" : "atom_id";
    const std::string sql = "SELECT COUNT(*) AS n FROM " + table + " WHERE " + key + " = ?";
    const auto counted = rows(sql, {atom_id});
    return counted.at(0)["n"].get<std::int64_t>();
  }

  testing_support::ScratchDir repo;
};

TEST_F(InitRerunTest, AfterEditsEachCallKeepsItsAtomAndAGoneCallsAtomGoesWithItsRows) {
  repo.write("advisor.py", advisor_code({"care", "water", "light"}));
  run_init(repo.path());
  const auto before = atoms_by_model();
  // The later checks use at() on this map, so all three atoms must be there before the code is
  // edited.
  ASSERT_EQ(before.size(), 3u);
  const Json light = before.at("phi3").first;
  // These two make sure that the atom has rows to lose. Without them, the zero counts at the end
  // would also pass if nothing had been stored for it in the first place.
  ASSERT_EQ(rows_of("template_semantics", light), 1);
  ASSERT_EQ(rows_of("parameter_semantics", light), 1);
  capture_.clear();

  // Lines added above every call, two calls swapped, one function deleted.
  const std::string above = "\"\"\"Garden advice.\"\"\"\nimport os\n";
  repo.write("advisor.py", advisor_code({"water", "care"}, above));
  const std::string printed = run_init(repo.path());

  EXPECT_TRUE(has_lines_in_order(printed, {"✅ Detected 2 LLM atoms",
                                           "  1 stored atoms no longer found: 1 removed, "
                                           "0 kept as stale (versions derive from them)",
                                           "✅ Extracted templates for 2 atoms",
                                           "✅ Analyzed semantics for 2 atoms",
                                           "Total atoms detected: 2", "Atoms with templates: 2"}));
  const auto after = atoms_by_model();
  EXPECT_EQ(count("atoms"), 2);
  EXPECT_EQ(after.at("llama3").first, before.at("llama3").first);
  EXPECT_EQ(after.at("mistral").first, before.at("mistral").first);
  // The lines follow the code: water now comes first, below the three new lines.
  EXPECT_EQ(after.at("mistral").second, 7);
  // Seven lines below water's call, the length of one generated function. The calls changed places
  // and both moved down, so neither position nor order could have matched them to their atoms.
  EXPECT_EQ(after.at("llama3").second, 14);
  // Their work stays, and costs no new model call.
  for (const auto& [model, atom] : after) {
    SCOPED_TRACE(model);
    EXPECT_EQ(rows_of("atom_templates", atom.first), 1);
    EXPECT_EQ(rows_of("atom_metadata", atom.first), 1);
    EXPECT_EQ(rows_of("template_semantics", atom.first), 1);
    const std::string id = atom.first.get<std::string>();
    EXPECT_TRUE(logged_line("INFO Semantics already exist for atom " + id + ", skipping"));
  }
  EXPECT_EQ(db::get_atom_template(after.at("mistral").first)->template_,
            "How often do I water a {plant}?");
  // Nothing that hangs on the removed atom may remain, from its template and parameters to its
  // link with a workflow.
  for (const std::string table : {"atom_templates", "template_params", "atom_metadata",
                                  "template_semantics", "parameter_semantics", "parameter_examples",
                                  "workflow_atoms"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows_of(table, light), 0);
  }
  EXPECT_TRUE(logged_line("INFO Kept 2 stored atoms at their call sites"));
}

TEST_F(InitRerunTest, AGoneAtomThatAVersionDerivesFromStaysStaleAndOutOfTheModelStages) {
  repo.write("advisor.py", advisor_code({"care", "water"}));
  run_init(repo.path());
  const Json water = atoms_by_model().at("mistral").first;
  // With a version deriving from it, water's atom can no longer simply be removed when its call
  // goes, unlike the atom in the test before.
  const Json version = add_version_of(water);

  // water goes; light takes its place, so a harvest at water's old line would find light's prompt.
  repo.write("advisor.py", advisor_code({"care", "light"}));
  const std::string printed = run_init(repo.path());

  EXPECT_TRUE(has_lines_in_order(printed, {"✅ Detected 2 LLM atoms",
                                           "  1 stored atoms no longer found: 0 removed, "
                                           "1 kept as stale (versions derive from them)",
                                           "Total atoms detected: 2", "Atoms with templates: 2"}));
  const std::optional<Atom> stale = db::get_atom(water);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->to_dict()["stale"], true);
  EXPECT_EQ(stale->template_->template_, "How often do I water a {plant}?");
  EXPECT_TRUE(db::get_atom(version["id"]));
  // care, light, the stale water and its version. The run reports 2 because the printed totals
  // leave out atoms that stand for no call in the present code.
  EXPECT_EQ(count("atoms"), 4);

  // Its call back in the code, the atom is found again and no longer stale.
  capture_.clear();
  repo.write("advisor.py", advisor_code({"care", "light", "water"}));
  run_init(repo.path());
  // The key is left out altogether once the atom is found again, not set to false. The count after
  // it stays at 4, so the returning call was matched to the stale atom and no fifth one was added.
  EXPECT_EQ(db::get_atom(water)->to_dict().contains("stale"), false);
  EXPECT_EQ(count("atoms"), 4);
}

// A version stands for its source's call. Lines inserted above the calls move the source, and
// init moves the version with it; a harvest of the project then gives the version its source's
// template, not that of the call that now sits at the version's old line.
TEST_F(InitRerunTest, AVersionMovesWithItsSourceAndIsHarvestedAtItsSourcesCall) {
  repo.write("advisor.py", advisor_code({"care", "water"}));
  run_init(repo.path());
  const Json water = atoms_by_model().at("mistral").first;
  const Json version = add_version_of(water);
  // water is the second function, so its call begins at 5 + 7 = 12. The test depends on this
  // number, since care's call is about to move to exactly that line.
  ASSERT_EQ(version["line_number"], 12);

  // Seven lines above: care's call now begins on line 12, water's on 19.
  repo.write("advisor.py",
             advisor_code({"care", "water"}, "\"\"\"Garden advice.\"\"\"\nimport os\nimport sys\n\n\nA = 1\nB = 2\n"));
  run_init(repo.path());
  ASSERT_EQ(atoms_by_model().at("mistral").second, 19);
  // Queried by id, because atoms_by_model() leaves versions out.
  const auto moved = rows("SELECT file_path, line_number FROM atoms WHERE atom_id = ?", {version["id"]});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["file_path"], "advisor.py");
  EXPECT_EQ(moved[0]["line_number"], 19);

  output_of([] { harvest_prompts(1); });
  const std::optional<AtomTemplate> harvested = db::get_atom_template(version["id"]);
  ASSERT_TRUE(harvested);
  EXPECT_EQ(harvested->template_, "How often do I water a {plant}?");
}

// The same three calls as advisor_code, as a formatter and a tidy-up leave them: single quotes,
// each call on one line, a trailing comma, comments; `first_function` names the first function.
std::string formatted_advisor_code(const std::string& first_function = "care") {
  const std::string post = "    return requests.post(";
  const std::string url = "'http://localhost:11434/api/generate'";
  return "import requests  # the local server\n\n\ndef " + first_function +
         "(plant):\n    # Care advice.\n" + post + url +
         ", json={'model': 'llama3', 'prompt': f'How do I care for a {plant}?',},)\n\n\n"
         "def water(plant):\n" +
         post + url +
         ", json={'model': 'mistral', 'prompt': f'How often do I water a {plant}?'})\n\n\n"
         "def light(plant):\n" +
         post + "(" + url +
         "), json={'model': 'phi3', 'prompt': f'How much light does a {plant} need?'})\n";
}

// Edits that keep the calls, one after another, each followed by `init`: every atom keeps its
// id and its work, and no atom is removed or doubled on the way.
TEST_F(InitRerunTest, EditsThatKeepTheCallsKeepEveryAtomAndItsWork) {
  repo.write("advisor.py", advisor_code({"care", "water", "light"}));
  run_init(repo.path());
  const auto original = atoms_by_model();
  ASSERT_EQ(original.size(), 3u);
  // An entry with an empty `printed` demands no particular lines and relies on the checks that
  // follow every edit.
  struct Edit {
    const char* what;
    std::function<void()> apply;
    std::vector<std::string> printed;
  };
  // Kept in a variable because the later edits write this text again with one line added. The
  // lambdas capture it by reference, and it outlives them as it is declared first.
  const std::string formatted = formatted_advisor_code("care_for");
  // The edits build on each other and must run in this order: the last two write to the path that
  // the third one creates. The fourth leaves a parenthesis open, so the file does not parse and no
  // call is detected, and the atoms have to outlast that run to be matched again in the fifth.
  const Edit edits[] = {
      {"a formatter pass", [&] { repo.write("advisor.py", formatted_advisor_code()); }, {}},
      {"the first function renamed", [&] { repo.write("advisor.py", formatted); }, {}},
      {"the file moved",
       [&] {
         // A rename does not create the folder it moves into, so the folder is made first.
         fs::create_directories(repo / "garden");
         fs::rename(repo / "advisor.py", repo / "garden/advice.py");
       },
       {}},
      {"half-way through an edit",
       [&] { repo.write("garden/advice.py", formatted + "x = (\n"); },
       {"✅ Detected 0 LLM atoms", "Total atoms detected: 0",
        "Stored atoms not re-examined: 3 (3 in files that do not parse)"}},
      {"the edit done",
       [&] { repo.write("garden/advice.py", formatted + "x = ()\n"); },
       {"✅ Detected 3 LLM atoms", "Total atoms detected: 3", "Atoms with templates: 3"}},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    capture_.clear();
    edit.apply();
    const std::string printed = run_init(repo.path());
    EXPECT_TRUE(has_lines_in_order(printed, edit.printed));
    EXPECT_EQ(printed.find("no longer found"), std::string::npos) << printed;
    // Holds after the run that detects nothing, too: an atom in a file that cannot be read as code
    // counts as not examined, which is different from no longer found.
    EXPECT_EQ(count("atoms"), 3);
    const auto now = atoms_by_model();
    for (const auto& [model, atom] : original) {
      SCOPED_TRACE(model);
      ASSERT_TRUE(now.contains(model));
      EXPECT_EQ(now.at(model).first, atom.first);
      EXPECT_EQ(rows_of("atom_templates", atom.first), 1);
      EXPECT_EQ(rows_of("template_semantics", atom.first), 1);
    }
  }
  // One distinct path means that all three atoms followed the file, so reading the path of the
  // first is enough.
  EXPECT_EQ(rows("SELECT DISTINCT file_path FROM atoms").size(), 1u);
  EXPECT_EQ(rows("SELECT file_path FROM atoms").at(0)["file_path"], "garden/advice.py");
}

// What criticize recorded stays for the atoms init keeps, so transform still finds it.
TEST_F(InitRerunTest, InitKeepsTheRecommendationsOfTheAtomsItKeeps) {
  repo.write("advisor.py", advisor_code({"care", "water"}));
  run_init(repo.path());
  const auto atoms = atoms_by_model();
  const Json care = atoms.at("llama3").first;
  const Json water = atoms.at("mistral").first;
  // One recommendation for each of the two atoms, with different models, so that the one left
  // after the run can be told from the one that went. The atoms must exist first, since the
  // records carry their ids.
  rewire::ChangeRecordsByAtom records;
  records.emplace_back(care, std::vector<ChangeRecord>{ChangeRecord(care, "s", nullptr, "m2")});
  records.emplace_back(water, std::vector<ChangeRecord>{ChangeRecord(water, "s", nullptr, "m3")});
  rewire::ChangeAdvisor(rewire::Strategies{}).save_diffs(1, records);

  repo.write("advisor.py", advisor_code({"care"}));
  run_init(repo.path());

  // The recorded execution itself stays. Within it, the entry for water goes together with its
  // atom and the entry for care remains as it was written.
  const Json kept = stored_document(1)["rewire_executions"];
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(kept[0]["diffs"].size(), 1u);
  EXPECT_EQ(kept[0]["diffs"][0]["atom_id"], care);
  EXPECT_EQ(kept[0]["diffs"][0]["model"], "m2");
  // A single successful transformation and no failure: transform acts on what remains and does not
  // stumble over the atom that is gone.
  EXPECT_TRUE(has_lines_in_order(output_of([] { transform(1); }),
                                 {"Applied transformations: 1 successful, 0 failed"}));
}

// Repositories served over HTTP on loopback, initialised by their URLs.
class InitFromUrlTest : public InitWithModelTest {
 protected:
  // The project's atom ids by the model each calls.
  std::map<std::string, Json> atoms_of(std::int64_t project_id) {
    // Limited to one project because these tests keep two in the same store. Keyed by model, as
    // the served code calls each model once.
    std::map<std::string, Json> found;
    for (const Json& row :
         rows("SELECT atom_id, model FROM atoms WHERE project_id = ?", {project_id})) {
      found[row["model"].get<std::string>()] = row["atom_id"];
    }
    return found;
  }
  std::int64_t semantics_of(std::int64_t project_id) {
    // The semantics are counted through the atoms they belong to, which is where the project's id
    // is found.
    const auto counted = rows(
        "SELECT COUNT(*) AS n FROM template_semantics WHERE atom_id IN "
        "(SELECT atom_id FROM atoms WHERE project_id = ?)",
        {project_id});
    return counted.at(0)["n"].get<std::int64_t>();
  }

  GitHttpServer git_server;
};

TEST_F(InitFromUrlTest, TwoRepositoriesOfOneNameAreTwoProjectsWhoseWorkSurvivesEachOthersRuns) {
  const std::string alice_code = advisor_code({"care"});
  const std::string bob_code = advisor_code({"water", "light"});
  // The last part of both names is "tool", and the owner before it is what tells the two
  // repositories apart.
  const std::string alice = git_server.add_repository("alice/tool", {{"advisor.py", alice_code}});
  const std::string bob = git_server.add_repository("bob/tool", {{"advisor.py", bob_code}});
  struct Run {
    std::string target;
    std::int64_t project_id;
  };
  // The projects take turns, so each is run again after the other has been. The third entry is the
  // first URL in another spelling: the four characters of ".git" are cut off and a slash is added,
  // so ".../alice/tool.git" becomes ".../alice/tool/". It must still lead to project 1.
  const std::vector<Run> runs = {
      {alice, 1}, {bob, 2}, {alice.substr(0, alice.size() - 4) + "/", 1}, {bob, 2}, {alice, 1}};
  std::map<std::int64_t, std::map<std::string, Json>> first_atoms;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.target);
    capture_.clear();
    const std::string printed = run_init(run.target);
    EXPECT_TRUE(
        has_lines_in_order(printed, {"Project ID in database: " + std::to_string(run.project_id)}));
    EXPECT_EQ(printed.find("no longer found"), std::string::npos) << printed;
    // try_emplace() leaves an existing entry alone, so the map keeps the atoms of a project's
    // first run. That first run is thus compared with itself, and the later ones with it.
    first_atoms.try_emplace(run.project_id, atoms_of(run.project_id));
    EXPECT_EQ(atoms_of(run.project_id), first_atoms[run.project_id]) << "the atoms keep their ids";
  }

  EXPECT_EQ(count("projects"), 2);
  EXPECT_EQ(first_atoms[1].size(), 1u);
  EXPECT_EQ(first_atoms[2].size(), 2u);
  // Checks both projects once more when all runs are over, since the last run of one could have
  // disturbed the other. Each atom has one row of semantics, so the two counts must agree.
  for (const auto& [project_id, atoms] : first_atoms) {
    SCOPED_TRACE(project_id);
    EXPECT_EQ(atoms_of(project_id), atoms);
    EXPECT_EQ(semantics_of(project_id), static_cast<std::int64_t>(atoms.size()));
  }
  const std::string alice_folder = stored_document(1)["repo_path"];
  const std::string bob_folder = stored_document(2)["repo_path"];
  EXPECT_NE(alice_folder, bob_folder);
  // Different folder names would not be enough, so the content is compared as well: each clone
  // must hold the code of its own repository.
  EXPECT_EQ(text::read_text_file(alice_folder + "/advisor.py"), alice_code);
  EXPECT_EQ(text::read_text_file(bob_folder + "/advisor.py"), bob_code);
}

TEST_F(InitFromUrlTest, AProjectInTheFolderOfAnEarlierVersionsCloneIsFoundByItsUrl) {
  const std::string url =
      git_server.add_repository("alice/tool", {{"advisor.py", advisor_code({"care"})}});
  // What an earlier version left behind: its clone in "ravik_repos/<name>", stored as project 1.
  const std::string earlier = workdir_path() + "/ravik_repos/tool";
  // Cloned with git directly, because init would choose a folder with a longer name. git creates
  // the missing ravik_repos folder on the way.
  init_testing::git({"clone", "-q", url, earlier}, workdir_path());
  // The folder is put on record as a clone before the first run, and the record has to be there
  // still after the run by URL.
  clone_folders::record_clone(earlier);
  // The project is made by path, so nothing so far has told init which URL belongs to it. The run
  // further down has to find that link by itself.
  run_init(earlier);
  const std::map<std::string, Json> atoms = atoms_of(1);
  ASSERT_EQ(atoms.size(), 1u);
  capture_.clear();

  const std::string printed = run_init(url);

  EXPECT_TRUE(has_lines_in_order(
      printed, {"Project initialized successfully at " + earlier, "Project ID in database: 1"}));
  EXPECT_EQ(count("projects"), 1);
  EXPECT_EQ(atoms_of(1), atoms);
  EXPECT_EQ(semantics_of(1), 1);
  EXPECT_TRUE(clone_folders::is_recorded_clone(earlier));
  // Lists what is really in the folder. A second clone under the name that init gives new ones
  // would show up as another entry beginning with "tool-".
  std::vector<std::string> clone_folders_now;
  for (const auto& entry : fs::directory_iterator(workdir_path() + "/ravik_repos")) {
    clone_folders_now.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(clone_folders_now, std::vector<std::string>{"tool"}) << "nothing moved or cloned twice";
}

}  // namespace
}  // namespace ravik::commands
