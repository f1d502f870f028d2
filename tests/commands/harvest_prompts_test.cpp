/*
 * Checks that harvesting finds the prompt templates of a project's atoms in its source files,
 * stores them with their parameters and rewrites the project document. Most tests save a project
 * into the fixture's store, run the command through harvest(), and then compare the printed lines,
 * the log and the rows. Two views of a project matter: stored_document() reads the saved JSON,
 * which a harvest cuts down to the atoms with templates, while db::get_project still returns the
 * others. The last tests go through the command line parser and the built binary, which shares the
 * store through the workspace folder.
 */
#include "ravik/commands/harvest_prompts.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/process.h"
#include "ravik/cli/app.h"
#include "ravik/console/console.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"
#include "tests/support/pty_session.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

// Source files the atoms below point into. Their line numbers have to match these files, so moving
// a call there means changing plant_atoms() too.
const std::string kPlantRepo = paths::join(RAVIK_FIXTURES_DIR, "harvester", "plant_repo");

// One atom for each outcome: a1 has an f-string prompt, a2 gets its prompt through a variable and
// carries metadata, and a3 has no template to find.
Json plant_atoms() {
  return Json::parse(R"([
    {"id": "a1", "provider": "ollama", "file_path": "advisor.py", "line_number": 8, "model": "llama3",
     "detector": "LocalRuntimeFinder"},
    {"id": "a2", "provider": "ollama", "file_path": "judge.py", "line_number": 13, "model": "phi3",
     "detector": "LocalRuntimeFinder", "atom_metadata": {"task_type": "rating"}},
    {"id": "a3", "provider": "ollama", "file_path": "helpers.py", "line_number": 6,
     "detector": "LocalRuntimeFinder"}
  ])");
}

class HarvestPromptsTest : public db::store_testing::StoreTest {
 protected:
  // Returns the id the store gave the project. It is 1 in an empty store, which the expected texts
  // rely on. The fraction in the timestamp shows whether the value survives the rewrite unrounded.
  std::int64_t store_project(const std::string& repo_path, const Json& atoms) {
    return db::save_project({{"repo_path", repo_path},
                             {"timestamp", 1700000000.5},
                             {"semantic_metadata", {{"readme", "Plant care"}}},
                             {"atoms", atoms},
                             {"workflows", Json::array()}});
  }

  // The capture lasts for this one call, so the output of two runs never mixes. An exception from
  // the command passes through to the test.
  std::string harvest(std::int64_t project_id) {
    ravik::testing::OutputCapture output;
    harvest_prompts(project_id);
    return output.text();
  }

  // Reads the data column itself, because db::get_project would also bring back atoms that the
  // document no longer lists. at(0) throws when the project has no row.
  Json stored_document(std::int64_t project_id) {
    return loads(rows("SELECT data FROM projects WHERE id = ?", {project_id}).at(0)["data"].get<std::string>());
  }

  // Sorted, so the comparisons don't depend on the order in which atoms come back.
  static std::vector<std::string> ids(const Json& atoms) {
    std::vector<std::string> found;
    for (const Json& atom : atoms) found.push_back(atom["id"].get<std::string>());
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(HarvestPromptsTest, StoresTheTemplatesOfTheAtomsThatHaveOne) {
  const std::int64_t id = store_project(kPlantRepo, plant_atoms());

  // The counts have to add up: 3 atoms processed, 1 ignored and 2 kept, and both of those saved.
  EXPECT_EQ(harvest(id),
            "🔧 Extracting templates for project 1\n"
            "📁 Repository: " + kPlantRepo + "\n"
            "🔍 Processing 3 atoms\n"
            "⚠️  Ignored 1 atoms without templates (non-LLM calls)\n"
            "✅ Kept 2 atoms with extracted templates\n"
            "💾 Saved 2 templates to database\n");

  const auto advisor = db::get_atom_template("a1");
  ASSERT_TRUE(advisor);
  EXPECT_EQ(advisor->template_, "How do I care for a {plant} in {season}?");
  EXPECT_EQ(advisor->version, 1);
  const auto advisor_params = db::get_template_params("a1");
  ASSERT_EQ(advisor_params.size(), 1u);
  // Compared as dumped text, which also pins the order of the fields and the wording of the
  // descriptions.
  EXPECT_EQ(dumps(advisor_params[0].parameters),
            R"({"plant": {"description": "Variable 'plant' interpolated in template"}, )"
            R"("season": {"description": "Variable 'season' interpolated in template"}})");
  EXPECT_EQ(advisor_params[0].metadata, Json({{"extraction_method", "f_string"}}));

  const auto judge = db::get_atom_template("a2");
  ASSERT_TRUE(judge);
  EXPECT_EQ(judge->template_, "Rate these instructions for {plant} from 1 to 10:\n{instructions}");
  // The metadata tells how the template was found: a1 directly as an f-string, a2 by looking up
  // the variable "prompt".
  EXPECT_EQ(dumps(db::get_template_params("a2").at(0).metadata),
            R"({"extraction_method": "prompt_variable_search", "variable_name": "prompt"})");
  EXPECT_FALSE(db::get_atom_template("a3"));

  // The document lists the harvested atoms only; the store keeps every atom.
  const Json document = stored_document(id);
  EXPECT_EQ(ids(document["atoms"]), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(document["timestamp"], 1700000000.5);
  EXPECT_EQ(document["semantic_metadata"], Json({{"readme", "Plant care"}}));
  // The kept atoms carry their template and its version inside the document too, not just in the
  // template table.
  for (const Json& atom : document["atoms"]) {
    EXPECT_TRUE(atom["template"].is_string());
    EXPECT_EQ(atom["template_version"], 1);
  }
  EXPECT_EQ(ids(db::get_project(id)->at("atoms")), (std::vector<std::string>{"a1", "a2", "a3"}));
  // Rewriting the document must not drop metadata that was stored with the atom before the
  // harvest.
  EXPECT_EQ(db::get_atom_metadata("a2")->task_type, "rating");

  for (const std::string& line : std::vector<std::string>{"INFO 🔧 Starting template extraction for project 1",
                                 "DEBUG Processing atom 1/3: a1 at advisor.py:8",
                                 "INFO Template extraction completed: 2/3 atoms have templates",
                                 "INFO Updated project with 2 atoms containing templates",
                                 "DEBUG Successfully saved template for atom: a2",
                                 "INFO Template saving results: 2 successful, 0 failed",
                                 "INFO Ignored 1 atoms without templates (non-LLM calls)",
                                 "INFO Template extraction complete for project 1 - Success: 2, Failed: 0"}) {
    EXPECT_TRUE(logged_line(line)) << line;
  }
}

// A parameter set stored again on every run would be sent to the semantic analysis once per run.
TEST_F(HarvestPromptsTest, ARunAgainReplacesTheTemplateAndKeepsAnUnchangedParameterSet) {
  const std::int64_t id = store_project(kPlantRepo, plant_atoms());
  harvest(id);
  // After the first run the document lists just a1 and a2, so the 3 atoms processed here must come
  // from the store.
  const std::string second = harvest(id);

  // The second run harvests the atoms left out of the document by the first one again.
  EXPECT_NE(second.find("🔍 Processing 3 atoms\n"), std::string::npos) << second;
  EXPECT_NE(second.find("💾 Saved 2 templates to database\n"), std::string::npos) << second;
  // Two runs over two templates leave 2 rows, not 4, and the same holds for the parameter sets.
  EXPECT_EQ(count("atom_templates"), 2);
  EXPECT_EQ(db::get_template_params("a1").size(), 1u);
  EXPECT_EQ(count("template_params"), 2);
}

// Their lines may hold other code by now: harvesting there would store another call's template.
TEST_F(HarvestPromptsTest, StaleAndUnexaminedAtomsAreLeftOut) {
  // With a1 and a2 flagged, a3 is the one atom left to process. It has no template, so any row in
  // atom_templates would come from a flagged atom.
  Json atoms = plant_atoms();
  atoms[0]["stale"] = true;
  atoms[1]["unexamined"] = true;
  const std::int64_t id = store_project(kPlantRepo, atoms);

  const std::string printed = harvest(id);
  EXPECT_NE(printed.find("🔍 Processing 1 atoms\n"), std::string::npos) << printed;
  EXPECT_EQ(count("atom_templates"), 0);
}

TEST_F(HarvestPromptsTest, StopsWithOneLineWhenThereIsNothingToHarvest) {
  struct Case {
    std::string name;
    Json document;  // null: no project at all
    std::string output;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no such project", nullptr, "❌ Project 42 not found\n", "ERROR Project 42 not found in database"},
      {"no repository path", {{"repo_path", ""}, {"timestamp", 1.0}, {"atoms", plant_atoms()}},
       "❌ Project 1 has no repository path\n", "ERROR Project 1 has no repository path"},
      {"no atoms", {{"repo_path", kPlantRepo}, {"timestamp", 1.0}}, "⚠️  No atoms found in project 1\n",
       "WARNING No atoms found in project 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the store makes ids start at 1 again, as the messages of the later cases expect,
    // and leaves no project 42 for the first.
    db::wipe_store();
    const std::int64_t id = c.document.is_null() ? 42 : db::save_project(c.document);
    const std::string stored_before = c.document.is_null() ? "" : dumps(stored_document(id));
    // Drops what saving the project has logged, so the checks below see the lines of the harvest
    // alone.
    capture_.clear();

    EXPECT_EQ(harvest(id), c.output);

    EXPECT_TRUE(logged_line(c.logged));
    EXPECT_FALSE(logged_line("INFO Saving project to database: " + kPlantRepo));
    if (!c.document.is_null()) {
      // Stopping early must leave the document exactly as it was, without even an empty atom list
      // added.
      EXPECT_EQ(dumps(stored_document(id)), stored_before);
    }
  }
}

TEST_F(HarvestPromptsTest, SavesTheDocumentEvenWhenNoAtomGotATemplate) {
  // Index 2 is a3, the atom without a template. The explicit array keeps the document's atoms a
  // list of one.
  const std::int64_t id = store_project(kPlantRepo, Json::array({plant_atoms()[2]}));

  EXPECT_EQ(harvest(id),
            "🔧 Extracting templates for project 1\n"
            "📁 Repository: " + kPlantRepo + "\n"
            "🔍 Processing 1 atoms\n"
            "⚠️  Ignored 1 atoms without templates (non-LLM calls)\n"
            "✅ Kept 0 atoms with extracted templates\n"
            "💾 Saved 0 templates to database\n");
  // The document ends up with an empty list rather than its old atoms, while the store still knows
  // a3.
  EXPECT_EQ(stored_document(id)["atoms"], Json::array());
  EXPECT_EQ(count("atom_templates") + count("template_params"), 0);
  EXPECT_EQ(ids(db::get_project(id)->at("atoms")), (std::vector<std::string>{"a3"}));
}

TEST_F(HarvestPromptsTest, AnEmptyTemplateIsKeptButNotStoredAndAnEmptyParameterMapStoresNoSet) {
  // Three one-line sources, hence line_number 1 for each atom: a prompt with a field, one without
  // fields and an empty one.
  scratch_.write("repo/fields.py", "requests.post(u, json={'prompt': 'Hi {name}'})\n");
  scratch_.write("repo/plain.py", "requests.post(u, json={'prompt': 'No fields'})\n");
  scratch_.write("repo/blank.py", "requests.post(u, json={'prompt': ''})\n");
  // The outer braces make a JSON array because their elements are objects; a list of pairs that
  // start with a string would make an object.
  const Json atoms = {{{"id", "a1"}, {"provider", "ollama"}, {"file_path", "fields.py"}, {"line_number", 1}},
                      {{"id", "a2"}, {"provider", "ollama"}, {"file_path", "plain.py"}, {"line_number", 1}},
                      {{"id", "a3"}, {"provider", "ollama"}, {"file_path", "blank.py"}, {"line_number", 1}}};
  const std::int64_t id = store_project(scratch_ / "repo", atoms);

  const std::string output = harvest(id);

  // An empty template counts as found, so all 3 atoms have one, but it is not saved, which leaves
  // 2.
  EXPECT_NE(output.find("✅ All 3 atoms have templates\n💾 Saved 2 templates to database\n"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("Ignored"), std::string::npos);
  EXPECT_EQ(rows("SELECT atom_id, template FROM atom_templates ORDER BY atom_id"),
            Json::parse(R"([{"atom_id": "a1", "template": "Hi {name}"}, {"atom_id": "a2", "template": "No fields"}])"));
  // "No fields" gives an empty parameter map and so no row; a1 is the single atom with a set.
  EXPECT_EQ(rows("SELECT template_id FROM template_params"), Json::parse(R"([{"template_id": "a1"}])"));
  EXPECT_EQ(stored_document(id)["atoms"].size(), 3u);
  EXPECT_TRUE(logged_line("INFO All 3 atoms have templates"));
}

// A save counts as successful when both the template and its parameter set are stored. If the set
// fails, the template row stays although the atom is reported as failed: with a2 refused, 1 save
// is confirmed but 2 rows exist.
TEST_F(HarvestPromptsTest, OnlySavesTheStoreConfirmedCountAndTheOthersAreReported) {
  struct Case {
    std::string name;
    std::string sabotage;
    std::string summary;
    std::string failure_logged;
    std::int64_t template_rows;
  };
  const std::vector<Case> cases = {
      {"every template insert fails",
       "CREATE TRIGGER refuse_all BEFORE INSERT ON atom_templates BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "💾 Saved 0 templates to database\n⚠️  Failed to save 2 templates\n",
       "ERROR Failed to save template for atom a1: the store did not save the template", 0},
      {"every parameter set fails", "DROP TABLE template_params",
       "💾 Saved 0 templates to database\n⚠️  Failed to save 2 templates\n",
       "ERROR Failed to save template for atom a1: the store did not save the template parameters", 2},
      {"the second atom's parameter set fails",
       "CREATE TRIGGER refuse_a2 BEFORE INSERT ON template_params WHEN NEW.template_id = 'a2' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "💾 Saved 1 templates to database\n⚠️  Failed to save 1 templates\n",
       "ERROR Failed to save template for atom a2: the store did not save the template parameters", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to undo the last case completely: the trigger of the first would block the templates of
    // the second, and the third needs the table that the second dropped.
    db::wipe_store();
    const std::int64_t id = store_project(kPlantRepo, plant_atoms());
    // Runs after the project is saved, so the damage meets the harvest and not the setup.
    run(c.sabotage);
    capture_.clear();

    const std::string output = harvest(id);

    EXPECT_TRUE(output.ends_with("✅ Kept 2 atoms with extracted templates\n" + c.summary)) << output;
    EXPECT_TRUE(logged_line(c.failure_logged));
    EXPECT_EQ(count("atom_templates"), c.template_rows) << "a stored template stays";
  }
}

TEST_F(HarvestPromptsTest, AnyOtherErrorEndsTheRunWithOneRedLine) {
  // A document the store refuses to save again: the header lines come first.
  const std::int64_t id = store_project(kPlantRepo, plant_atoms());
  // Written straight to the table, past db::save_project, to get a document without a timestamp.
  // The atoms are still in the store, so 3 are announced before the missing field stops the run.
  run("UPDATE projects SET data = ?", {dumps(Json{{"repo_path", kPlantRepo}})});
  EXPECT_EQ(harvest(id),
            "🔧 Extracting templates for project 1\n"
            "📁 Repository: " + kPlantRepo + "\n"
            "🔍 Processing 3 atoms\n"
            "❌ Error: 'timestamp'\n");
  EXPECT_TRUE(logged_line("ERROR Error extracting templates for project 1: 'timestamp'"));
  // The document is saved ahead of the templates, so a failure there leaves no template behind.
  EXPECT_EQ(count("atom_templates"), 0);

  run("DROP TABLE projects");
  // A database error is logged like the others but then passed on to the caller instead of ending
  // as a printed line.
  EXPECT_THROW(harvest(id), DatabaseError);
  EXPECT_TRUE(logged_line("ERROR Error extracting templates for project 1: no such table: projects"));
}

TEST_F(HarvestPromptsTest, ColoursEachLineOnATerminal) {
  const std::int64_t id = store_project(kPlantRepo, plant_atoms());
  ravik::testing::PtySession session([id] {
    // Colour stays off while NO_COLOR is set, even on a terminal, so it is removed inside the
    // session before the command prints.
    unsetenv("NO_COLOR");
    harvest_prompts(id);
    harvest_prompts(42);
    return 0;
  });
  ASSERT_EQ(session.wait_exit(), 0);
  // The last argument turns styling on regardless of where the test itself runs. The repository
  // and processing lines below are expected without colour.
  const auto styled = [](const std::string& text, console::Colour colour) { return console::styled(text, {colour}, true); };
  EXPECT_EQ(session.screen(),
            styled("🔧 Extracting templates for project 1", console::Colour::Blue) + "\r\n" +
                "📁 Repository: " + kPlantRepo + "\r\n" +
                "🔍 Processing 3 atoms\r\n" +
                styled("⚠️  Ignored 1 atoms without templates (non-LLM calls)", console::Colour::Yellow) + "\r\n" +
                styled("✅ Kept 2 atoms with extracted templates", console::Colour::Green) + "\r\n" +
                styled("💾 Saved 2 templates to database", console::Colour::Green) + "\r\n" +
                styled("❌ Project 42 not found", console::Colour::Red) + "\r\n");
}

// Needs no store: help or a usage error ends each case before any harvesting. Status 2 marks the
// usage errors.
TEST(HarvestPromptsCommand, TakesOneIntegerProjectId) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_output;
  };
  const std::vector<Case> cases = {
      {{"harvest-prompts", "--help"}, 0,
       "Extract templates from LLM atoms in a project.\n\nArgs:\n    project_id: ID of the project to extract "
       "templates for"},
      {{"harvest-prompts"}, 2, "PROJECT_ID is required"},
      {{"harvest-prompts", "seven"}, 2, "PROJECT_ID"},
      {{"harvest-prompts", "1", "2"}, 2, "not expected: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no argument");
    const auto program = cli::make_program();
    cli::add_command(*program, harvest_prompts_command());
    std::vector<const char*> argv = {"ravik"};
    // argv borrows the characters of c.args, which outlives the call to cli::run.
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    std::ostringstream out, err;
    EXPECT_EQ(cli::run(*program, static_cast<int>(argv.size()), argv.data(), out, err), c.status);
    // Help and errors may go to different streams, so the text is looked for in both together.
    EXPECT_NE((out.str() + err.str()).find(c.in_output), std::string::npos) << out.str() << err.str();
    if (c.status == 2) {
      EXPECT_NE(err.str().find("Usage: ravik harvest-prompts [OPTIONS] PROJECT_ID"), std::string::npos) << err.str();
    }
  }
}

TEST_F(HarvestPromptsTest, RunsFromTheCommandLine) {
  const std::int64_t id = store_project(kPlantRepo, plant_atoms());
  process::Options options;
  // The workspace is the fixture's own folder, so the binary opens the store in which the project
  // was just saved. NO_COLOR keeps the expected text plain.
  options.extra_env = {{"WORKSPACE_ROOT", scratch_.path()}, {"LOG_DIR", scratch_ / "logs"}, {"NO_COLOR", "1"}};
  const process::Result result = process::run({RAVIK_BINARY, "harvest-prompts", std::to_string(id)}, options);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text,
            "🔧 Extracting templates for project 1\n"
            "📁 Repository: " + kPlantRepo + "\n"
            "🔍 Processing 3 atoms\n"
            "⚠️  Ignored 1 atoms without templates (non-LLM calls)\n"
            "✅ Kept 2 atoms with extracted templates\n"
            "💾 Saved 2 templates to database\n");
  // Counted from this process, which shows that the binary's rows reached the shared database
  // file.
  EXPECT_EQ(count("atom_templates"), 2);

  const process::Result missing = process::run({RAVIK_BINARY, "harvest-prompts", "42"}, options);
  // An unknown project is an answer on standard output with status 0, unlike the unreadable store
  // below, which gives status 1 and writes to standard error.
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.stdout_text, "❌ Project 42 not found\n");

  // A store that cannot be read is a failure, named with its file.
  const std::string corrupted_store = scratch_.write("corrupted/ravik.db", std::string(4096, 'x'));
  // The assignment replaces the whole environment list, so the log folder and NO_COLOR are given
  // again. 4096 bytes of "x" lack the header SQLite looks for, so opening the store as a database
  // fails.
  options.extra_env = {{"WORKSPACE_ROOT", scratch_ / "corrupted"}, {"LOG_DIR", scratch_ / "logs"}, {"NO_COLOR", "1"}};
  const process::Result corrupted = process::run({RAVIK_BINARY, "harvest-prompts", std::to_string(id)}, options);
  EXPECT_EQ(corrupted.exit_code, 1);
  EXPECT_EQ(corrupted.stdout_text, "");
  EXPECT_EQ(corrupted.stderr_text, "Error: file is not a database: " + corrupted_store + "\n");
}

}  // namespace
}  // namespace ravik::commands
