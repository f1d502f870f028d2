/*
 * Checks the store's tables, keys and column behaviour by running SQL against a real SQLite
 * database and reading the results back. The first tests cover creation, wiping, unique keys, ids
 * and stored value types. The last two build database files by hand with Connection::open, then
 * point the store at them to see an older layout upgraded and a newer one refused. Those files
 * must be written before the store's own functions use them, because the schema is checked or
 * changed when the store is opened.
 */
#include "ravik/db/schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "ravik/base/errors.h"
#include "tests/db/store_fixture.h"

namespace ravik::db {
namespace {

using SchemaTest = store_testing::StoreTest;

// Reads the names from SQLite's own catalogue. The filter drops internal tables such as
// sqlite_sequence, which SQLite adds itself for AUTOINCREMENT and which would otherwise break the
// comparison with kTables.
std::set<std::string> table_names() {
  std::set<std::string> names;
  Connection connection = get_connection();
  connection.set_row_factory(dict_factory);
  for (const Json& row : connection.cursor()
                             .execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                      "AND name NOT LIKE 'sqlite_%'")
                             .fetchall()) {
    names.insert(row.at("name").get<std::string>());
  }
  return names;
}

// Compared as a whole set, so a table added to or removed from the schema must be changed here
// too. The wipe test also loops over it to count rows.
const std::set<std::string> kTables = {
    "projects",           "workflows",           "workflow_atoms",    "atoms",
    "atom_metadata",      "atom_templates",      "template_params",   "atom_data",
    "template_semantics", "parameter_semantics", "parameter_examples"};

TEST_F(SchemaTest, InitDbCreatesEveryTableAndLeavesExistingRowsAlone) {
  EXPECT_EQ(table_names(), kTables);
  run("INSERT INTO atoms (atom_id, provider) VALUES ('a1', 'ollama')");
  // The tables already exist here, so this is a repeat call: it must neither fail nor drop the row
  // just inserted.
  init_db();
  EXPECT_EQ(table_names(), kTables);
  EXPECT_EQ(count("atoms"), 1);
}

TEST_F(SchemaTest, WipeStoreLeavesEveryTableEmpty) {
  run("INSERT INTO projects (name, path, timestamp, data) VALUES ('p', '/p', 1.0, '{}')");
  run("INSERT INTO atoms (atom_id) VALUES ('a1')");
  run("INSERT INTO parameter_examples (atom_id, parameter_name) VALUES ('a1', 'x')");
  wipe_store();
  // Wiping has to leave the tables in place, not just remove the data, so the names are checked
  // before the counts.
  EXPECT_EQ(table_names(), kTables);
  for (const auto& table : kTables) EXPECT_EQ(count(table), 0) << table;
}

// Each insert runs twice: the first must succeed, so the refusal of the second comes from the key.
// SQLite names the key's columns in the message, which pins the exact key. For parameter_semantics
// it is the pair, so one atom may still have several parameters.
TEST_F(SchemaTest, KeysOfTheUpsertsRefuseASecondRow) {
  const struct {
    const char* insert;
    const char* message;
  } cases[] = {
      {"INSERT INTO projects (path) VALUES ('/repo')", "UNIQUE constraint failed: projects.path"},
      {"INSERT INTO atoms (atom_id) VALUES ('a1')", "UNIQUE constraint failed: atoms.atom_id"},
      {"INSERT INTO atom_metadata (atom_id) VALUES ('a1')",
       "UNIQUE constraint failed: atom_metadata.atom_id"},
      {"INSERT INTO atom_templates (atom_id) VALUES ('a1')",
       "UNIQUE constraint failed: atom_templates.atom_id"},
      {"INSERT INTO template_semantics (atom_id) VALUES ('a1')",
       "UNIQUE constraint failed: template_semantics.atom_id"},
      {"INSERT INTO parameter_semantics (atom_id, parameter_name) VALUES ('a1', 'topic')",
       "UNIQUE constraint failed: parameter_semantics.atom_id, parameter_semantics.parameter_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert);
    run(c.insert);
    try {
      run(c.insert);
      ADD_FAILURE() << "second row accepted";
    } catch (const DatabaseError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Sets and histories take any number of equal rows.
  for (int i = 0; i < 2; ++i) {
    run("INSERT INTO parameter_examples (atom_id, parameter_name, example_value) "
        "VALUES ('a1', 'topic', 'x')");
    run("INSERT INTO template_params (template_id, parameters) VALUES ('a1', '{}')");
  }
  EXPECT_EQ(count("parameter_examples"), 2);
  EXPECT_EQ(count("template_params"), 2);
}

TEST_F(SchemaTest, DeletedIdsAreNeverHandedOutAgain) {
  run("INSERT INTO projects (path) VALUES ('/first')");
  run("DELETE FROM projects");
  // The deleted row had id 1, the highest. A plain INTEGER PRIMARY KEY would give 1 again on the
  // emptied table, so expecting 2 holds the schema to AUTOINCREMENT.
  run("INSERT INTO projects (path) VALUES ('/second')");
  EXPECT_EQ(rows("SELECT id FROM projects").at(0).at("id"), 2);
}

TEST_F(SchemaTest, ValueColumnsKeepTheKindTheyWereGiven) {
  // A declared column type could convert values in SQLite: TEXT would turn 12 into "12", and
  // INTEGER would turn "12" into 12. Types are compared as well as values, so 12 coming back as
  // 12.0 also fails.
  for (const Json& value : {Json("12"), Json(12), Json(1.5), Json(nullptr)}) {
    SCOPED_TRACE(value.dump());
    // Both tables are emptied on each pass so that at(0) reads the row just inserted.
    run("DELETE FROM parameter_examples");
    run("DELETE FROM atoms");
    run("INSERT INTO parameter_examples (example_value) VALUES (?)", {value});
    run("INSERT INTO atoms (atom_id, line_number) VALUES ('a', ?)", {value});
    const Json example =
        rows("SELECT example_value FROM parameter_examples").at(0)["example_value"];
    const Json line = rows("SELECT line_number FROM atoms").at(0)["line_number"];
    EXPECT_EQ(example, value);
    EXPECT_EQ(example.type(), value.type());
    EXPECT_EQ(line.type(), value.type());
  }
}

TEST_F(SchemaTest, WipeStoreGivesTheFileSpaceBack) {
  const std::string filler(1 << 20, 'x');
  // The loop index serves as the path, which keeps the four rows distinct under the unique key.
  for (int i = 0; i < 4; ++i) run("INSERT INTO projects (path, data) VALUES (?, ?)", {i, filler});
  // The -wal file may be absent, and file_size would throw on a missing path, so that counts as 0.
  const auto size_of = [](const std::string& path) {
    return std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0u;
  };
  // Recent writes may still sit in the write-ahead log, so both files are added up. Four fillers
  // of 1 MiB exceed 4 MiB before the wipe; afterwards the sum must be under 256 KiB, which
  // deleting rows alone would not achieve.
  EXPECT_GT(size_of(database_path()) + size_of(database_path() + "-wal"), 4u << 20);
  wipe_store();
  EXPECT_LT(size_of(database_path()) + size_of(database_path() + "-wal"), 256u << 10);
  EXPECT_EQ(count("projects"), 0);
}

TEST_F(SchemaTest, AStoreMadeBeforeGainsTheLineageColumn) {
  const std::string old_store = scratch_ / "old.db";
  {
    set_database_path_for_tests(old_store);
    // Opening the file directly keeps the old layout, without lineage. The block closes this
    // connection before the store is used.
    Connection connection = Connection::open(old_store);
    connection.execute_script(
        "CREATE TABLE atoms (atom_id UNIQUE, project_id INTEGER, provider, file_path, line_number, "
        "model, detector); INSERT INTO atoms (atom_id) VALUES ('a1');");
  }
  // This names a column the old table lacks, so it succeeds only if lineage was added on the way.
  // The row a1 must survive that.
  run("UPDATE atoms SET lineage = '{\"derived_from\": \"a0\"}'");
  const std::vector<Json> expected = {{{"atom_id", "a1"}, {"lineage", "{\"derived_from\": \"a0\"}"}}};
  EXPECT_EQ(rows("SELECT atom_id, lineage FROM atoms"), expected);
}

TEST_F(SchemaTest, AStoreOfANewerSchemaIsRefusedAsSuchAndLeftAlone) {
  EXPECT_EQ(rows("PRAGMA user_version").at(0).at("user_version"), 1) << "a store knows its schema";
  const std::string newer = scratch_ / "newer.db";
  Connection::open(newer).execute_script(
      "CREATE TABLE atoms (atom_id, shape); PRAGMA user_version = 7");
  set_database_path_for_tests(newer);
  try {
    get_connection();
    ADD_FAILURE() << "a newer store was opened";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The store " + newer +
                  " was made by a newer ravik (schema version 7; this ravik knows "
                  "versions up to 1); use that ravik, or move the store aside");
  }
  // Wiping must be refused as well, or it would destroy data that belongs to the newer schema.
  EXPECT_THROW(wipe_store(), DatabaseError);
  // get_connection refuses this file, so it is opened directly to confirm that the version is
  // still 7. Without dict_factory the row is read by position.
  Connection connection = Connection::open(newer);
  EXPECT_EQ(connection.cursor().execute("PRAGMA user_version").fetchall().at(0).at(0), 7);
}

}  // namespace
}  // namespace ravik::db
