/*
 * Runs the savers for workflows, atoms, templates and parameter sets against a test store, then
 * checks the tables, the log and the thrown errors. Each test saves a project first, because the
 * rows written afterwards carry its id or hang on atoms saved with it. Results are read back by
 * SQL or through the gateway's getters. Ids written out in the expectations, such as project 1,
 * hold only while a test starts with an empty store.
 */
#include "ravik/commands/init/savers.h"

#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"

namespace ravik::commands {
namespace {

class DirectSaversTest : public db::store_testing::StoreTest {
 protected:
  std::int64_t project(const std::string& path = "/repo") {
    return db::save_project({{"repo_path", path}, {"timestamp", 1.0}});
  }
  // Reads one stored atom back. at(0) throws when no row has the id, so a lost atom fails the test
  // there instead of comparing as null. The expected JSON texts list their keys in the order of
  // this SELECT.
  static Json atom_row(const std::string& atom_id) {
    return rows("SELECT atom_id, project_id, provider, file_path, line_number, model, detector FROM atoms "
                "WHERE atom_id = ?",
                {atom_id})
        .at(0);
  }
};

TEST_F(DirectSaversTest, WorkflowsAreOnlyEverAdded) {
  const std::int64_t id = project();
  // The first workflow leaves description out and the second gives null: the missing one is stored
  // as an empty text, the null stays null.
  const Json workflows = Json::parse(R"([{"name": "w", "type": "cli", "entry_points": ["x.py"]},
                                         {"name": "v", "type": "api", "description": null}])");
  save_workflows(workflows, id);
  save_workflows(Json::array({workflows[0]}), id);

  EXPECT_EQ(dumps(rows("SELECT id, project_id, name, type, description FROM workflows ORDER BY id")),
            dumps(Json::parse(R"([{"id": 1, "project_id": 1, "name": "w", "type": "cli", "description": ""},
                                  {"id": 2, "project_id": 1, "name": "v", "type": "api", "description": null},
                                  {"id": 3, "project_id": 1, "name": "w", "type": "cli", "description": ""}])")));
  EXPECT_TRUE(logged_line("INFO Saving 2 workflows"));
  EXPECT_TRUE(logged_line("INFO Workflows saved successfully"));
}

TEST_F(DirectSaversTest, AtomsAreWrittenWithDefaultsAndMovedToTheGivenProject) {
  const std::int64_t first = project("/first");
  const std::int64_t second = project("/second");
  // Atom a leaves out line_number, model and detector and gets 0, unknown and unknown. Atom b
  // gives a null model, which counts as a value and is not replaced.
  save_atoms(Json::parse(R"([{"id": "a", "provider": "ollama", "file_path": "x.py", "atom_metadata": {"task_type": "t"}},
                             {"id": "b", "provider": "ollama", "file_path": "y.py", "line_number": 3, "model": null,
                              "detector": "LocalRuntimeFinder"}])"),
             first);
  EXPECT_EQ(dumps(atom_row("a")), dumps(Json::parse(R"({"atom_id": "a", "project_id": 1, "provider": "ollama",
      "file_path": "x.py", "line_number": 0, "model": "unknown", "detector": "unknown"})")));
  EXPECT_EQ(atom_row("b")["model"], nullptr);
  // The atom_metadata given with a above is not written by this saver.
  EXPECT_EQ(count("atom_metadata"), 0);

  // The same id twice in one call: inserted, then updated within the call.
  save_atoms(Json::parse(R"([{"id": "a", "provider": "openai", "file_path": "x.py"},
                             {"id": "a", "provider": "anthropic", "file_path": "z.py", "line_number": 9}])"),
             second);
  // Atom a arrives three times over the two calls and stays one row beside b. The last entry wins,
  // so its provider and line come from there.
  EXPECT_EQ(count("atoms"), 2);
  EXPECT_EQ(atom_row("a")["project_id"], second);
  EXPECT_EQ(atom_row("a")["provider"], "anthropic");
  EXPECT_EQ(atom_row("a")["line_number"], 9);
  EXPECT_TRUE(logged_line("INFO Atoms saved successfully"));
}

TEST_F(DirectSaversTest, AMissingKeyStoresNothingOfTheCallAndLogsNoError) {
  const std::int64_t id = project();
  // In both lists the first entry is complete and the second lacks a key, type for the workflow
  // and provider for the atom. Committing row by row would leave one row in each table.
  EXPECT_THROW(save_workflows(Json::parse(R"([{"name": "w", "type": "cli"}, {"name": "v"}])"), id), MissingKeyError);
  EXPECT_THROW(save_atoms(Json::parse(R"([{"id": "a", "provider": "p", "file_path": "f"}, {"id": "b", "file_path": "f"}])"), id),
               MissingKeyError);
  EXPECT_EQ(count("workflows"), 0);
  EXPECT_EQ(count("atoms"), 0);
  EXPECT_TRUE(capture_.messages(log::Level::Error).empty());
}

TEST_F(DirectSaversTest, ADatabaseErrorIsLoggedRolledBackAndRaisedAgain) {
  const std::int64_t id = project();
  // A list cannot be bound to a column: the statement fails after the first row was written.
  EXPECT_THROW(save_atoms(Json::parse(R"([{"id": "a", "provider": "p", "file_path": "f"},
                                          {"id": "b", "provider": ["bad"], "file_path": "f"}])"), id),
               DatabaseError);
  EXPECT_EQ(count("atoms"), 0);
  ASSERT_EQ(capture_.messages(log::Level::Error).size(), 1u);
  EXPECT_TRUE(capture_.messages(log::Level::Error)[0].starts_with("Failed to save atoms: "));

  // No database to open at all.
  db::set_database_path_for_tests(scratch_ / "missing-folder/ravik.db");
  // Without this the atoms failure logged above would still be there and the count below would be
  // 2.
  capture_.clear();
  EXPECT_THROW(save_workflows(Json::array({{{"name", "w"}, {"type", "cli"}}}), id), DatabaseError);
  ASSERT_EQ(capture_.messages(log::Level::Error).size(), 1u);
  EXPECT_TRUE(capture_.messages(log::Level::Error)[0].starts_with("Failed to save workflows: "));
}

TEST_F(DirectSaversTest, TemplatesAndParameterSetsAreSavedPerAtom) {
  db::save_project({{"repo_path", "/repo"},
                    {"timestamp", 1.0},
                    {"atoms", Json::parse(R"([{"id": "a", "provider": "p", "file_path": "f", "line_number": 1},
                                             {"id": "b", "provider": "p", "file_path": "f", "line_number": 2},
                                             {"id": "c", "provider": "p", "file_path": "f", "line_number": 3}])")}});
  // One entry for each path: skip has an empty template, ghost has no atom row, a has parameters
  // and metadata, b a version but no parameters, c parameters but neither metadata nor version.
  // Ghost stands before the good entries, so its failure must not end the loop.
  save_templates_and_params(Json::parse(R"([
    {"id": "skip", "template": ""},
    {"id": "ghost", "template": "No row {x}", "template_params": {"x": {}}},
    {"id": "a", "template": "Hello {name}", "template_params": {"name": {"description": "who"}},
     "template_metadata": {"extraction_method": "f_string"}},
    {"id": "b", "template": "Plain", "template_version": 3},
    {"id": "c", "template": "Hi {x}", "template_params": {"x": {"description": "d"}}}
  ])"));

  EXPECT_EQ(db::get_atom_template("a")->template_, "Hello {name}");
  EXPECT_EQ(db::get_atom_template("b")->version, 3);
  EXPECT_EQ(db::get_atom_template("c")->version, 1);
  EXPECT_FALSE(db::get_atom_template("ghost"));
  EXPECT_EQ(db::get_template_params("a").at(0).metadata, Json({{"extraction_method", "f_string"}}));
  EXPECT_TRUE(db::get_template_params("b").empty());
  // Raw SQL shows the column itself: metadata that was left out is a null there, not an empty
  // object.
  EXPECT_EQ(rows("SELECT metadata FROM template_params WHERE template_id = ?", {"c"}).at(0)["metadata"], nullptr);

  // The 5 counts the whole list, skipped and failed entries included. The parameter set ids are 1
  // for a and 2 for c because skip, ghost and b add none.
  for (const std::string line : {"INFO Saving templates and parameters for 5 atoms",
                                 "INFO Skipping atom skip without template",
                                 "WARNING Failed to save template for atom ghost",
                                 "INFO Saved template parameters for atom a with ID 1",
                                 "INFO No parameters to save for atom b",
                                 "INFO Saved template parameters for atom c with ID 2"}) {
    EXPECT_TRUE(logged_line(line)) << line;
  }

  // Again: the template is rewritten in place and a further parameter set is added.
  save_templates_and_params(Json::parse(R"([{"id": "a", "template": "Hello again {name}", "template_params": {"name": {}}}])"));
  EXPECT_EQ(db::get_atom_template("a")->template_, "Hello again {name}");
  // Parameter sets pile up while the template stays one row, so the table still holds just the
  // templates of a, b and c.
  EXPECT_EQ(db::get_template_params("a").size(), 2u);
  EXPECT_EQ(count("atom_templates"), 3);
}

}  // namespace
}  // namespace ravik::commands
