/*
 * Checks how an atom is saved, rebuilt and deleted through the store functions, judging both the
 * rows in the tables and the log lines. Loading tests plant rows with plain SQL, so they can hold
 * NULLs, empty text and chosen times. Saving tests build an Atom, save it and read it back or
 * count rows. The last tests break a step halfway, by a dropped table or a trigger, to show that
 * saving keeps the parts that succeeded while deleting is all or nothing. Tests with more than one
 * phase clear the captured log in between, because it gathers lines from earlier calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "ravik/base/errors.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"

namespace ravik::db {
namespace {

class StoreAtomsTest : public store_testing::StoreTest {
 protected:
  // Writes the row directly because save_atom stores a new atom with a NULL project; a test that
  // needs a project must set it here.
  static void add_atom_row(const char* atom_id, Json project_id = nullptr) {
    run("INSERT INTO atoms (atom_id, project_id, provider, file_path, line_number, model, "
        "detector) "
        "VALUES (?, ?, 'ollama', 'app.py', 12, 'llama3', 'LocalRuntimeFinder')",
        {atom_id, project_id});
  }
  // The atom carries no metadata, template or data, so saving it as it is touches only the atoms
  // table. The constructor takes the detector before the model, the reverse of the column order in
  // add_atom_row.
  static Atom new_atom(const char* atom_id) {
    return Atom(atom_id, "ollama", "advisor.py", 7, "LocalRuntimeFinder", "llama3");
  }
};

TEST_F(StoreAtomsTest, AnUnknownIdGivesNoAtomAndReadsNoOtherTable) {
  run("DROP TABLE atom_metadata");  // would fail any further read
  // With the metadata table gone, an empty result instead of an exception proves that the look-up
  // stops at the atoms table.
  EXPECT_FALSE(get_atom("ghost"));
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Getting atom with ID: ghost",
                                                "WARNING Atom not found with ID: ghost"}));
}

TEST_F(StoreAtomsTest, AnAtomIsRebuiltFromItsRowsNewestFirst) {
  add_atom_row("a1", 7);
  run("INSERT INTO atom_metadata (atom_id, task_type, target_samples, created_at) "
      "VALUES ('a1', 'classification', NULL, 4.0)");
  run("INSERT INTO atom_templates (atom_id, template, version, created_at) "
      "VALUES ('a1', 'Tell me about {plant}', 2, 5.0)");
  // The times go in as 1, 3, 2, so neither insertion order nor its reverse yields the expected 3,
  // 2, 1. NULL and empty metadata must both load as an empty map, while the JSON text belongs to
  // time 2.0.
  for (const auto& [time, metadata] : {std::pair{1.0, Json(nullptr)}, std::pair{3.0, Json("")},
                                       std::pair{2.0, Json(R"({"source": "ast"})")}}) {
    // template_id holds the atom's id here, not the row id of a template.
    run("INSERT INTO template_params (template_id, parameters, created_at, metadata) "
        "VALUES ('a1', ?, ?, ?)",
        {dumps({{"at", time}}), time, metadata});
    run("INSERT INTO atom_data (atom_id, input_data, output_data, created_at, metadata) "
        "VALUES ('a1', '{}', ?, ?, ?)",
        {dumps({{"at", time}}), time, metadata});
  }

  const auto atom = get_atom("a1");
  ASSERT_TRUE(atom);
  EXPECT_EQ(atom->id, "a1");
  EXPECT_EQ(atom->line_number, 12);
  EXPECT_EQ(atom->model, "llama3");
  // The row has project 7, yet the loaded atom gives no sign of it.
  EXPECT_EQ(atom->_other_fields, Json::object());  // nothing tells its project
  ASSERT_TRUE(atom->atom_metadata);
  EXPECT_EQ(atom->atom_metadata->task_type, "classification");
  EXPECT_EQ(atom->atom_metadata->target_samples, nullptr);  // a stored NULL is not 100
  ASSERT_TRUE(atom->template_);
  EXPECT_EQ(*atom->template_, AtomTemplate("Tell me about {plant}", 2, 5.0));
  ASSERT_EQ(atom->template_params.size(), 3u);
  ASSERT_EQ(atom->data.size(), 3u);
  const double newest_first[] = {3.0, 2.0, 1.0};
  // Lined up with the times above: only the middle entry, time 2.0, was stored with real metadata.
  const Json metadata_by_time[] = {Json::object(), Json{{"source", "ast"}}, Json::object()};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(atom->template_params[i].created_at, newest_first[i]);
    EXPECT_EQ(atom->template_params[i].parameters, Json({{"at", newest_first[i]}}));
    EXPECT_EQ(atom->template_params[i].metadata, metadata_by_time[i]);
    EXPECT_TRUE(atom->template_params[i].id.is_number_integer());
    EXPECT_EQ(atom->data[i].output_data, Json({{"at", newest_first[i]}}));
    EXPECT_EQ(atom->data[i].metadata, metadata_by_time[i]);
  }
}

TEST_F(StoreAtomsTest, ParameterSetsAreReadOnlyForAnAtomWithATemplate) {
  add_atom_row("a1");
  // The set is valid JSON, so its absence from the loaded atom comes from the missing template and
  // not from a failure to decode.
  run("INSERT INTO template_params (template_id, parameters, created_at) VALUES ('a1', '{}', 1.0)");
  const auto atom = get_atom("a1");
  ASSERT_TRUE(atom);
  EXPECT_FALSE(atom->atom_metadata);
  EXPECT_FALSE(atom->template_);
  EXPECT_TRUE(atom->template_params.empty());
  EXPECT_TRUE(atom->data.empty());

  // NULL parameters do no harm as long as sets are skipped; the template added next makes get_atom
  // read them and fail.
  run("UPDATE template_params SET parameters = NULL");
  run("INSERT INTO atom_templates (atom_id, template, version, created_at) VALUES ('a1', 't', 1, "
      "1.0)");
  // Drops the lines of the first, successful load so that the check for errors covers only the
  // failing one.
  capture_.clear();
  try {
    get_atom("a1");
    ADD_FAILURE() << "a parameter set without parameters was read";
  } catch (const DecodeError& error) {  // not a database error: no failure line
    EXPECT_STREQ(error.what(),
                 "stored JSON of atom a1 does not decode: the JSON object must be str, not NoneType");
  }
  EXPECT_TRUE(capture_.messages(log::Level::Error).empty());
}

TEST_F(StoreAtomsTest, SavingANewAtomStoresItsMetadataAndTemplateWithoutWaitingOnALock) {
  Atom atom = new_atom("a9");
  atom.set_atom_metadata("summarization", "text", "markdown", "botany", "concise", 50);
  atom.set_template("Describe {plant}", 3);
  atom.add_template_params({{"plant", "fern"}});  // not stored by save_atom

  // The row, the metadata and the template are written in separate steps. The two-second limit
  // catches a step that waits for a write lock another step still holds.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(save_atom(atom));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "INFO Saving individual atom a9",
                          "INFO Inserted new atom: a9",
                          "INFO Upserting metadata for atom a9",
                          "INFO Inserted new metadata for atom: a9",
                          "INFO Atom metadata saved successfully for atom: a9",
                          "INFO Saving template for atom a9, version 3",
                          "INFO Template saved successfully for atom: a9",
                          "INFO Successfully saved atom: a9",
                      }));

  const auto loaded = get_atom("a9");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->atom_metadata->domain, "botany");
  EXPECT_EQ(loaded->atom_metadata->target_samples, 50);
  EXPECT_EQ(loaded->template_->template_, "Describe {plant}");
  EXPECT_EQ(loaded->template_->version, 3);
  // The parameters were on the atom when it was saved; a caller who wants them kept must store
  // them with save_template_params.
  EXPECT_TRUE(loaded->template_params.empty());
  EXPECT_EQ(rows("SELECT project_id FROM atoms").at(0)["project_id"], nullptr);
}

TEST_F(StoreAtomsTest, SavingAStoredAtomKeepsItsProject) {
  add_atom_row("a1", 3);
  // Each stored field but the id differs from the planted row, and the null model must overwrite
  // 'llama3' instead of being skipped. The Atom names no project, which must not erase the stored
  // 3.
  Atom atom("a1", "openai", "other.py", 99, "PlainFinder", nullptr);
  EXPECT_TRUE(save_atom(atom));
  EXPECT_TRUE(logged_line("INFO Updated existing atom: a1"));
  EXPECT_EQ(rows("SELECT * FROM atoms").at(0), Json::parse(R"({"atom_id": "a1", "project_id": 3,
      "provider": "openai", "file_path": "other.py", "line_number": 99, "model": null,
      "detector": "PlainFinder", "lineage": null, "call_site": null})"));
  // Counts cannot be negative, so a sum of 0 means that both tables are empty: an atom without
  // these parts creates no rows for them.
  EXPECT_EQ(count("atom_metadata") + count("atom_templates"), 0);
}

TEST_F(StoreAtomsTest, SaveAtomReportsAPartThatWasNotStored) {
  // Breaks only the middle step, between the atom's own row and its template.
  run("DROP TABLE atom_metadata");
  Atom atom = new_atom("a9");
  atom.set_atom_metadata("summarization");
  atom.set_template("Describe {plant}");
  EXPECT_FALSE(save_atom(atom));
  const auto errors = capture_.messages(log::Level::Error);
  // The first line comes from the metadata writer, which reports the database error and returns
  // false; the second comes from save_atom, which notes that failure and goes on to the template.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Failed to upsert atom metadata: no such table: atom_metadata",
                        "Failed to save metadata for atom a9"}));
  EXPECT_FALSE(logged_line("INFO Successfully saved atom: a9"));
  EXPECT_EQ(count("atoms"), 1);
  EXPECT_EQ(count("atom_templates"), 1);  // the template is still stored

  // Now the first step fails. The new atom has no other parts, so a single error line is expected.
  run("DROP TABLE atoms");
  capture_.clear();
  EXPECT_FALSE(save_atom(new_atom("a10")));
  EXPECT_EQ(capture_.messages(log::Level::Error),
            std::vector<std::string>{"Failed to save atom: no such table: atoms"});
}

TEST_F(StoreAtomsTest, SaveAtomRefusesNonFiniteNumbersBeforeWritingAnything) {
  Atom atom = new_atom("a9");
  // The NaN takes the place of target_samples, the last argument, which was 50 in the test above.
  atom.set_atom_metadata("summarization", nullptr, nullptr, nullptr, nullptr,
                         std::numeric_limits<double>::quiet_NaN());
  // A bad number is thrown to the caller, unlike a database error, which save_atom turns into
  // false.
  EXPECT_THROW(save_atom(atom), InvalidValueError);
  // The bad value belongs to the metadata, which is written after the atom's row; an empty atoms
  // table shows that it was checked before the first write.
  EXPECT_EQ(count("atoms"), 0);
}

TEST_F(StoreAtomsTest, DeletingAnAtomRemovesItsRowsAndCountsThem) {
  add_atom_row("a1");
  ASSERT_TRUE(upsert_atom_metadata("a1", "generation"));
  // The template has to exist before the parameter sets, since save_template_params returns -1 for
  // an atom without one.
  ASSERT_TRUE(save_atom_template("a1", "t"));
  // The row numbers differ between most tables, for example 3 sets, 2 data records and 4 workflow
  // links, so a log line that reports another table's count stands out.
  for (int i = 0; i < 3; ++i) ASSERT_GT(save_template_params("a1", {{"n", i}}), 0);
  for (int i = 0; i < 2; ++i) ASSERT_GT(save_atom_data("a1", Json::object(), Json::object()), 0);
  for (int i = 0; i < 4; ++i)
    run("INSERT INTO workflow_atoms (workflow_id, atom_id) VALUES (?, 'a1')", {i});
  ASSERT_TRUE(save_template_semantics("a1", "purpose", "domain"));
  ASSERT_TRUE(save_parameter_semantics("a1", "plant", "t", "d"));
  ASSERT_TRUE(save_parameter_examples("a1", "plant", Json::parse(R"([{"value": 1}, {"value": 2}])")));
  // The second atom gets rows only in the semantics and examples tables. After the deletion five
  // tables must be empty, while these three and atoms keep its rows.
  add_atom_row("other");
  ASSERT_TRUE(save_template_semantics("other", "purpose", "domain"));
  ASSERT_TRUE(save_parameter_semantics("other", "plant", "t", "d"));
  ASSERT_TRUE(save_parameter_examples("other", "plant", Json::parse(R"([{"value": 3}])")));

  capture_.clear();
  EXPECT_TRUE(delete_atom("a1"));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "INFO Deleting atom a1 and all related data",
                          "DEBUG Deleted 2 data records for atom a1",
                          "DEBUG Deleted 3 template parameter records for atom a1",
                          "DEBUG Deleted 1 template records for atom a1",
                          "DEBUG Deleted 1 metadata records for atom a1",
                          "DEBUG Deleted 4 workflow relationships for atom a1",
                          "DEBUG Deleted 1 template semantics records for atom a1",
                          "DEBUG Deleted 1 parameter semantics records for atom a1",
                          "DEBUG Deleted 2 parameter example records for atom a1",
                          "INFO Successfully deleted atom a1 and all related data",
                      }));
  for (const char* table :
       {"atom_data", "template_params", "atom_templates", "atom_metadata", "workflow_atoms"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  // Only the other atom's rows are left.
  for (const char* table :
       {"atoms", "template_semantics", "parameter_semantics", "parameter_examples"}) {
    // DISTINCT folds the remaining rows into one entry per atom, so a single leftover row of a1
    // would add a second entry.
    EXPECT_EQ(rows(std::string("SELECT DISTINCT atom_id FROM ") + table),
              Json::parse(R"([{"atom_id": "other"}])"))
        << table;
  }
}

TEST_F(StoreAtomsTest, AnAtomThatCannotBeRemovedWholeKeepsAllItsRows) {
  add_atom_row("a1");
  ASSERT_TRUE(upsert_atom_metadata("a1", "generation"));
  ASSERT_TRUE(save_atom_template("a1", "t"));
  // Another writer removes the atom's row between the look-up and the last delete.
  run("CREATE TRIGGER vanish AFTER DELETE ON atom_metadata BEGIN "
      "DELETE FROM atoms WHERE atom_id = OLD.atom_id; END");
  // By the time the last delete runs, the trigger has already taken the atoms row, so it removes
  // nothing. That counts as failure although no SQL error occurred.
  EXPECT_FALSE(delete_atom("a1"));
  EXPECT_TRUE(logged_line("ERROR Failed to delete atom a1"));
  EXPECT_FALSE(logged_line("INFO Successfully deleted atom a1 and all related data"));
  // The trigger's own delete was part of the same transaction, so the rollback brings the atom's
  // row back as well.
  EXPECT_EQ(count("atoms"), 1);
  EXPECT_EQ(count("atom_metadata"), 1);
  EXPECT_EQ(count("atom_templates"), 1);

  // The trigger has to go first, so that the next failure is due to the missing table alone.
  run("DROP TRIGGER vanish");
  run("DROP TABLE workflow_atoms");
  capture_.clear();
  EXPECT_FALSE(delete_atom("a1"));
  EXPECT_EQ(capture_.messages(log::Level::Error),
            std::vector<std::string>{"Failed to delete atom a1: no such table: workflow_atoms"});
  // Templates are deleted before workflow links, so this row was already gone inside the
  // transaction when the error came; only a rollback can have restored it.
  EXPECT_EQ(count("atom_templates"), 1);
}

}  // namespace
}  // namespace ravik::db
