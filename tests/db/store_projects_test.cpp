/*
 * Saves whole project documents through the store's own calls, then checks what became of them in
 * the raw table rows, in the documents read back and in the log. A document goes in as one map;
 * the store keeps its text, spreads atoms, workflows and links over tables, and rebuilds the atom
 * list from those tables when the project is read. The tests use literal ids such as 1, 2 and 3,
 * which hold because a test begins with an empty store. Tests that compare the whole log clear the
 * capture just before the call they look at.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ravik/base/clock.h"
#include "ravik/base/errors.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"

namespace ravik::db {
namespace {

using StoreProjectsTest = store_testing::StoreTest;

// The two atoms are unequal on purpose: "a1" carries optional fields, a metadata map and a key
// without a column ("framework"), while "a2" has only the four required fields, so one save shows
// both the copied values and the defaults.
Json plant_project() {
  return Json::parse(R"({
    "repo_path": "/repos/plant_care",
    "timestamp": 1700000000.5,
    "title": "Pflanzen caf\u00e9 \ud83c\udf31",
    "atoms": [
      {"id": "a1", "provider": "ollama", "file_path": "advisor.py", "line_number": 10,
       "detector": "LocalRuntimeFinder", "model": "llama3", "framework": "requests",
       "atom_metadata": {"task_type": "generation", "domain": "botany", "created_at": 5.0}},
      {"id": "a2", "provider": "ollama", "file_path": "judge.py", "line_number": 5}
    ],
    "workflows": [{"name": "advise", "type": "pipeline"}],
    "graph": {"edges": {"workflow_to_atom": [["advise", "a1"], ["advise", "a2"]]}},
    "rewire_executions": []
  })");
}

// Returns the keys in the map's own order. Json keeps insertion order, so comparing this list
// checks the order of the fields as well as their names.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> names;
  for (const auto& item : map.items()) names.push_back(item.key());
  return names;
}

TEST_F(StoreProjectsTest, SavedDocumentReadsBackWithItsAtomsRebuiltFromTheTables) {
  const Json document = plant_project();
  // Read before the save, so a time stamped by the save can't be smaller. The fixed 5.0 in the
  // atom's metadata would fail that comparison.
  const double before = clock::now();
  ASSERT_EQ(save_project(document), 1);

  const Json stored = rows("SELECT * FROM projects").at(0);
  // The document has no "name"; the column gets the last part of "repo_path".
  EXPECT_EQ(stored["name"], "plant_care");
  EXPECT_EQ(stored["path"], "/repos/plant_care");
  EXPECT_EQ(stored["timestamp"], 1700000000.5);
  const std::string text = stored["data"].get<std::string>();
  EXPECT_EQ(text, dumps(document));
  // The raw string holds literal backslash escapes: the stored text is plain ASCII, and the real
  // characters appear only after parsing, as the title check on the read document shows.
  EXPECT_NE(text.find(R"("title": "Pflanzen caf\u00e9 \ud83c\udf31")"), std::string::npos);
  // A field left out of an atom is stored as "unknown". An explicit null is a different case and
  // stays null, as the test of the moving atom shows.
  EXPECT_EQ(rows("SELECT atom_id, model, detector FROM atoms ORDER BY atom_id"),
            Json::parse(R"([{"atom_id": "a1", "model": "llama3", "detector": "LocalRuntimeFinder"},
                            {"atom_id": "a2", "model": "unknown", "detector": "unknown"}])"));
  // Links are numbered from 0 in the order of the "workflow_to_atom" pairs: the first pair gives
  // "a1" 0, the second gives "a2" 1.
  EXPECT_EQ(rows("SELECT atom_id, sequence_num FROM workflow_atoms ORDER BY sequence_num"),
            Json::parse(R"([{"atom_id": "a1", "sequence_num": 0},
                            {"atom_id": "a2", "sequence_num": 1}])"));

  const auto project = get_project(1);
  ASSERT_TRUE(project);
  EXPECT_EQ(keys(*project),
            (std::vector<std::string>{"repo_path", "timestamp", "title", "atoms", "workflows",
                                      "graph", "rewire_executions", "db_id"}));
  EXPECT_EQ((*project)["db_id"], 1);
  EXPECT_EQ((*project)["title"], "Pflanzen caf\xC3\xA9 \xF0\x9F\x8C\xB1");
  Json atoms = (*project)["atoms"];
  ASSERT_EQ(atoms.size(), 2u);
  // The order of the rebuilt atoms is not part of what is tested, so they are put in a known order
  // before the checks by index.
  if (atoms[0]["id"] != "a1") std::swap(atoms[0], atoms[1]);
  // Built from the rows: nothing of the stored list beyond the columns (no "framework").
  EXPECT_EQ(keys(atoms[0]), (std::vector<std::string>{"id", "provider", "file_path", "line_number",
                                                      "detector", "model", "atom_metadata"}));
  const Json metadata = atoms[0]["atom_metadata"];
  EXPECT_EQ(metadata["atom_id"], "a1");
  EXPECT_EQ(metadata["task_type"], "generation");
  EXPECT_EQ(metadata["domain"], "botany");
  // The metadata map gives neither "style" nor "target_samples": the first reads back as null, the
  // second as its default of 100.
  EXPECT_EQ(metadata["style"], nullptr);
  EXPECT_EQ(metadata["target_samples"], 100);
  EXPECT_GE(metadata["created_at"].get<double>(), before);  // the save's time, not the map's
  // Comparing the whole atom also shows that no "atom_metadata" key appears for an atom saved
  // without metadata.
  EXPECT_EQ(atoms[1], Json::parse(R"({"id": "a2", "provider": "ollama", "file_path": "judge.py",
      "line_number": 5, "detector": "unknown", "model": "unknown"})"));

  // A read-modify-write keeps the project, and "db_id" keeps its place.
  Json changed = *project;
  // The changed document still holds "db_id" and the same "repo_path". The save must find the old
  // row by that path and return 1 again instead of adding a second project.
  changed["timestamp"] = 1800000000.0;
  ASSERT_EQ(save_project(changed), 1);
  const auto again = get_project(1);
  EXPECT_EQ(keys(*again), keys(*project));
  EXPECT_EQ(count("projects"), 1);
  EXPECT_EQ(get_project_by_path("/repos/plant_care")->at("timestamp"), 1800000000.0);
}

TEST_F(StoreProjectsTest, SavingAgainReplacesWorkflowsAndLeavesNoDanglingLinks) {
  ASSERT_EQ(save_project(plant_project()), 1);
  Json document = plant_project();
  // Workflow names need not be unique within a project: both "advise" entries get a row of their
  // own, which makes the count three.
  document["workflows"] = Json::parse(R"([{"name": "judge", "type": "check", "description": "d"},
                                          {"name": "advise", "type": "old"},
                                          {"name": "advise", "type": "new"}])");
  // The first pair names an unknown workflow and the second an unknown atom, so both are dropped
  // without an error. The two left are numbered 0 and 1, not 2 and 3.
  document["graph"]["edges"]["workflow_to_atom"] =
      Json::parse(R"([["nowhere", "a1"], ["advise", "ghost"], ["judge", "a2"], ["advise", "a1"]])");
  ASSERT_EQ(save_project(document), 1);

  EXPECT_EQ(count("workflows"), 3);
  // The first save linked both atoms to a workflow row that the second save replaced. A link kept
  // from then would point to an id no longer in the table and be counted here.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM workflow_atoms WHERE workflow_id NOT IN "
                 "(SELECT id FROM workflows)")
                .at(0)["n"],
            0);
  // Skipped pairs take no number; a name given twice links to the later workflow.
  EXPECT_EQ(rows("SELECT w.name, w.type, l.atom_id, l.sequence_num FROM workflow_atoms l "
                 "JOIN workflows w ON w.id = l.workflow_id ORDER BY l.sequence_num"),
            Json::parse(R"([{"name": "judge", "type": "check", "atom_id": "a2", "sequence_num": 0},
                            {"name": "advise", "type": "new", "atom_id": "a1", "sequence_num": 1}])"));
  // A workflow without a description is stored with empty text, not with null.
  EXPECT_EQ(rows("SELECT description FROM workflows WHERE type = 'old'").at(0)["description"], "");
}

TEST_F(StoreProjectsTest, AnAtomSavedWithAnotherProjectMovesToIt) {
  ASSERT_EQ(save_project(plant_project()), 1);
  // Atom ids are shared by all projects, so reusing "a2" here takes the row over from project 1
  // instead of creating a second one.
  const Json other = Json::parse(R"({"repo_path": "/repos/other", "timestamp": 2.0,
      "atoms": [{"id": "a2", "provider": "openai", "file_path": "x.py", "line_number": 1,
                 "model": null}]})");
  ASSERT_EQ(save_project(other), 2);
  EXPECT_EQ(rows("SELECT project_id, provider, model FROM atoms WHERE atom_id = 'a2'").at(0),
            Json::parse(R"({"project_id": 2, "provider": "openai", "model": null})"));
  // No save touched project 1 again, yet it lists one atom less, because its list comes from the
  // atom rows and not from its stored text.
  EXPECT_EQ(get_project(1)->at("atoms").size(), 1u);
}

TEST_F(StoreProjectsTest, DeletingAProjectRemovesEverythingStoredUnderItsAtoms) {
  ASSERT_EQ(save_project(plant_project()), 1);
  // These calls put at least one row in each table checked below. Without them the zero counts
  // after the delete would hold even if the delete skipped those tables.
  ASSERT_TRUE(save_atom_template("a1", "Care for {plant}"));
  ASSERT_GT(save_template_params("a1", {{"plant", {{"description", "d"}}}}), 0);
  ASSERT_GT(save_atom_data("a2", {{"plant", "fern"}}, {{"text", "water"}}), 0);
  ASSERT_TRUE(save_template_semantics("a1", "advice", "botany"));
  ASSERT_TRUE(save_parameter_examples("a1", "plant", Json::parse(R"([{"value": "fern"}])")));
  ASSERT_TRUE(save_parameter_semantics("a1", "plant", "entity", "a plant"));
  // Another project whose workflow links to an atom of the first one.
  ASSERT_EQ(save_project(Json::parse(R"({"repo_path": "/repos/other", "timestamp": 2.0,
      "atoms": [{"id": "b1", "provider": "ollama", "file_path": "b.py", "line_number": 1}],
      "workflows": [{"name": "w", "type": "t"}],
      "graph": {"edges": {"workflow_to_atom": [["w", "a1"], ["w", "b1"]]}}})")),
            2);
  // A row that must survive: it tells a delete limited to the project's own atoms from one that
  // empties the table.
  ASSERT_TRUE(save_template_semantics("b1", "other", "botany"));

  capture_.clear();
  EXPECT_TRUE(delete_project(1));
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Deleting project with ID: 1",
                                                "INFO Project deleted successfully"}));

  for (const char* table : {"atom_metadata", "atom_templates", "template_params", "atom_data"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(rows("SELECT atom_id FROM atoms"), Json::parse(R"([{"atom_id": "b1"}])"));
  // The link from the other project's "w" to "a1" goes with the atom, although its workflow stays;
  // only the link to "b1" is left.
  EXPECT_EQ(rows("SELECT atom_id FROM workflow_atoms"), Json::parse(R"([{"atom_id": "b1"}])"));
  EXPECT_EQ(count("workflows"), 1);
  // The semantic rows of its atoms go too; those of other projects stay.
  EXPECT_EQ(rows("SELECT atom_id FROM template_semantics"), Json::parse(R"([{"atom_id": "b1"}])"));
  EXPECT_EQ(count("parameter_semantics"), 0);
  EXPECT_EQ(count("parameter_examples"), 0);

  EXPECT_FALSE(get_project(1));
  EXPECT_FALSE(get_project_by_path("/repos/plant_care"));
  EXPECT_EQ(get_all_projects().size(), 1u);
  capture_.clear();
  // Deleting an id that is gone is not an error: the call returns false and logs a warning after
  // the same opening line.
  EXPECT_FALSE(delete_project(1));
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Deleting project with ID: 1",
                                                "WARNING Project not found with ID: 1"}));
  // A new project never takes the old id, so it never inherits what was stored under it.
  EXPECT_EQ(save_project(plant_project()), 3);
}

// Versions made by rewiring keep their lineage marks through every read and later save, and
// atoms without marks come back without them.
TEST_F(StoreProjectsTest, LineageMarksSurviveReadsAndSaves) {
  Json document = plant_project();
  // A copy of "a1" with a new id and the two marks, so the version differs from its source in
  // nothing else.
  Json version = document["atoms"][0];
  version["id"] = "a1_v1";
  version["created_by_diff"] = "d1";
  version["derived_from"] = "a1";
  document["atoms"].push_back(version);
  const std::int64_t id = save_project(document);

  // The first round reads what the original save wrote, the second what the save at the end of the
  // first round wrote. A mark lost in either direction shows up, and the round number tells which.
  for (int round = 0; round < 2; ++round) {
    Json read = *get_project(id);
    ASSERT_EQ(read["atoms"].size(), 3u);
    for (const Json& atom : read["atoms"]) {
      if (atom["id"] == "a1_v1") {
        // The null default turns an absent mark into a failed comparison instead of an exception
        // that would end the test.
        EXPECT_EQ(atom.value("created_by_diff", Json()), "d1") << round;
        EXPECT_EQ(atom.value("derived_from", Json()), "a1") << round;
      } else {
        EXPECT_FALSE(atom.contains("derived_from")) << atom.dump();
      }
    }
    save_project(read);  // the read-modify-write of every later change
  }
  EXPECT_EQ(get_atom("a1_v1")->_other_fields, Json::parse(R"({"created_by_diff": "d1", "derived_from": "a1"})"));
}

TEST_F(StoreProjectsTest, ProjectsAreFoundByExactPathAndListedNewestFirst) {
  EXPECT_TRUE(get_all_projects().empty());
  EXPECT_TRUE(logged_line("INFO Found 0 projects"));
  // Saved as old, new, mid, so neither the order of saving nor its reverse gives the expected
  // list; only sorting by timestamp does.
  for (const auto& [path, timestamp] :
       {std::pair{"/r/old", 1.0}, std::pair{"/r/new", 3.0}, std::pair{"/r/mid", 2.0}}) {
    // The smallest document a save accepts: path and timestamp are required, while atoms,
    // workflows and graph may be absent.
    save_project({{"repo_path", path}, {"timestamp", timestamp}});
  }
  std::vector<std::string> listed;
  for (const Json& project : get_all_projects()) listed.push_back(project["repo_path"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"/r/new", "/r/mid", "/r/old"}));
  EXPECT_TRUE(logged_line("INFO Found 3 projects"));

  // The id follows the order of saving, not the timestamp: "/r/mid" was saved third.
  EXPECT_EQ(get_project_by_path("/r/mid")->at("db_id"), 3);
  capture_.clear();
  // Paths are compared as plain text, so one trailing slash makes it another path.
  EXPECT_FALSE(get_project_by_path("/r/mid/"));
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Getting project by path: /r/mid/",
                                                "WARNING Project not found with path: /r/mid/"}));
  capture_.clear();
  EXPECT_FALSE(get_project(42));
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Getting project with ID: 42",
                                                "WARNING Project not found with ID: 42"}));
}

TEST_F(StoreProjectsTest, AFailedSaveLeavesTheStoreAsItWas) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Json document;
    const char* first_line;
  };
  // Returns the valid document with one value replaced at the pointer, so each case fails for a
  // single reason. "/graph/edges/workflow_to_atom/1", for example, replaces the second pair.
  const auto with = [](const char* pointer, Json value) {
    Json document = plant_project();
    document[Json::json_pointer(pointer)] = std::move(value);
    return document;
  };
  // Splits the pointer into parent and last key and erases that key: "/atoms/1/file_path" removes
  // "file_path" from the second atom. The parent must be an object, since the last part is used as
  // a key.
  const auto without = [](const char* pointer) {
    Json document = plant_project();
    const Json::json_pointer path(pointer);
    document[path.parent_pointer()].erase(path.back());
    return document;
  };
  const Case cases[] = {
      {"no repo_path", without("/repo_path"), "INFO Saving project to database: unknown"},
      {"no timestamp", without("/timestamp"), "INFO Saving project to database: /repos/plant_care"},
      {"atom without file_path", without("/atoms/1/file_path"),
       "INFO Saving project to database: /repos/plant_care"},
      {"workflow without type", without("/workflows/0/type"),
       "INFO Saving project to database: /repos/plant_care"},
      {"pair of three", with("/graph/edges/workflow_to_atom/1", Json::array({"advise", "a2", 3})),
       "INFO Saving project to database: /repos/plant_care"},
      {"NaN timestamp", with("/timestamp", nan),
       "INFO Saving project to database: /repos/plant_care"},
      {"infinite line", with("/atoms/0/line_number", std::numeric_limits<double>::infinity()),
       "INFO Saving project to database: /repos/plant_care"},
  };
  // A project with the same path exists first, so a failing save would be overwriting it. It has
  // one workflow and no atoms, which makes a partly written row of the new document easy to see.
  ASSERT_EQ(save_project(Json::parse(R"({"repo_path": "/repos/plant_care", "timestamp": 1.0,
      "workflows": [{"name": "kept", "type": "t"}]})")),
            1);
  const auto before = rows("SELECT * FROM projects");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    EXPECT_THROW(save_project(c.document), Error);
    // A refused document logs just the opening line and no error line, unlike a failure of the
    // database itself. Without a path that line says "unknown".
    EXPECT_EQ(logged(), std::vector<std::string>{c.first_line});
    EXPECT_EQ(rows("SELECT * FROM projects"), before);
    EXPECT_EQ(count("atoms"), 0);
    EXPECT_EQ(rows("SELECT name FROM workflows"), Json::parse(R"([{"name": "kept"}])"));
  }
  // The loop accepts the common base type; these lines pin the kinds. An absent key is a
  // MissingKeyError, while a number that isn't finite or a pair of the wrong length is an
  // InvalidValueError.
  EXPECT_THROW(save_project(without("/repo_path")), MissingKeyError);
  EXPECT_THROW(save_project(with("/timestamp", nan)), InvalidValueError);
  EXPECT_THROW(save_project(with("/graph/edges/workflow_to_atom/0", Json::array({"x"}))),
               InvalidValueError);
}

TEST_F(StoreProjectsTest, ADatabaseErrorDuringTheSaveIsLoggedRolledBackAndRaised) {
  // The other tables still exist and could take their rows, so the zero counts at the end show
  // that the save undid its work as a whole.
  run("DROP TABLE workflow_atoms");
  try {
    save_project(plant_project());
    // The message is compared as well as the type, hence the try block; this line fails the test
    // when nothing is thrown.
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& error) {
    EXPECT_STREQ(error.what(), "no such table: workflow_atoms");
  }
  EXPECT_EQ(logged().back(), "ERROR Failed to save project: no such table: workflow_atoms");
  EXPECT_EQ(count("projects"), 0);
  EXPECT_EQ(count("atoms"), 0);
}

TEST_F(StoreProjectsTest, ADatabaseErrorOfANestedReadIsLoggedAtEveryLevel) {
  ASSERT_EQ(save_project(plant_project()), 1);
  // The table is read deep inside the listing: all projects, then one project, then one atom. Each
  // level logs the failure and passes it on, so the lines come innermost first.
  run("DROP TABLE atom_data");
  capture_.clear();
  EXPECT_THROW(get_all_projects(), DatabaseError);
  std::vector<std::string> errors;
  for (const auto& message : capture_.messages(log::Level::Error)) errors.push_back(message);
  EXPECT_EQ(errors,
            (std::vector<std::string>{"Failed to get atom: no such table: atom_data",
                                      "Failed to get project: no such table: atom_data",
                                      "Failed to get all projects: no such table: atom_data"}));
}

}  // namespace
}  // namespace ravik::db
