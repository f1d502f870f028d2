/*
 * Checks how change records turn an atom into a new version, first on atoms in memory and then
 * against a stored project. The first tests hand an atom and a record to `ChangeApplier::apply`
 * and compare both the result and the source. The stored tests start from the project laid out in
 * `SetUp`, where `apply_and_save` finds the atom and its records, applies them in order and
 * appends the outcome to the project document. Log lines are part of the expected outcome there,
 * so the capture is cleared before the calls under test.
 */
#include "ravik/rewire/change_applier.h"

#include <gtest/gtest.h>

#include "ravik/base/errors.h"
#include "tests/rewire/rewire_fixture.h"

namespace ravik::rewire {
namespace {

using rewire_testing::atom_entry;

// An atom with every nested part set, so a copy that shares or drops any of them shows.
Atom rich_atom() {
  Atom atom("a1", "ollama", "app/a1.py", 12, "LocalRuntimeFinder", "llama3");
  atom.set_atom_metadata("generation", "text", "markdown", "botany");
  atom.set_template("Care for {plant}", 2);
  atom.add_template_params(Json{{"plant", {{"description", "a plant"}}}});
  atom.add_data(Json{{"plant", "fern"}}, Json{{"text", "water weekly"}});
  atom._other_fields = {{"framework", "requests"}, {"notes", {{"reviewed", true}}}};
  return atom;
}

// Provider and model are JSON values so that null, which leaves the atom's own value in place,
// stays distinct from an empty string, which replaces it.
ChangeRecord change(Json provider, Json model, Json metadata, std::string diff_id, Json atom_id = "a1") {
  return ChangeRecord(std::move(atom_id), "fine_tuned_model", std::move(provider), std::move(model),
                      std::move(metadata), std::move(diff_id));
}

TEST(ChangeApplierApply, ChangesOnlyWhatTheRecordSetsOnACopy) {
  const Atom source = rich_atom();
  const Atom version = ChangeApplier::apply(source, change(nullptr, "m2", Json::object(), "d1"));

  // The reference is built anew, so a write that reached the source through a shared nested part
  // would show here.
  EXPECT_EQ(source, rich_atom());
  EXPECT_EQ(version.id, "a1");
  EXPECT_EQ(version.provider, "ollama");
  EXPECT_EQ(version.model, "m2");
  // Starting from a full atom and altering two places makes the comparison cover the untouched
  // fields as well: the record may set the model and leave its mark, nothing else.
  Atom expected = rich_atom();
  expected.model = "m2";
  expected._other_fields["created_by_diff"] = "d1";
  EXPECT_EQ(version, expected);
}

TEST(ChangeApplierApply, AVersionNeverCarriesItsSourcesStaleMark) {
  Atom source = rich_atom();
  // `_other_fields` is otherwise carried over to the version, so this one key has to be left out
  // deliberately while the source keeps it.
  source._other_fields["stale"] = true;
  const Atom version = ChangeApplier::apply(source, change(nullptr, "m2", Json::object(), "d1"));
  EXPECT_FALSE(version._other_fields.contains("stale"));
  EXPECT_EQ(source._other_fields["stale"], true);
}

TEST(ChangeApplierApply, LaterRecordsWinAndTheMarkNamesTheLastOne) {
  struct Case {
    std::string name;
    std::vector<ChangeRecord> records;
    Json provider;
    Json model;
    Json other_fields;
  };
  // In the metadata case the first record adds k=1 and the mark d1; the second overwrites them
  // with 2 and d2 and adds j, which is why j is listed last. In the final case the mark is written
  // after the metadata is merged, so "forged" gives way to d1 while "replaced" stands.
  const std::vector<Case> cases = {
      {"models in order", {change(nullptr, "m1", Json::object(), "d1"), change(nullptr, "m2", Json::object(), "d2")},
       "ollama", "m2", {{"framework", "requests"}, {"notes", {{"reviewed", true}}}, {"created_by_diff", "d2"}}},
      {"metadata merged by key",
       {change(nullptr, nullptr, {{"k", 1}}, "d1"), change(nullptr, nullptr, {{"k", 2}, {"j", 3}}, "d2")},
       "ollama", "llama3",
       {{"framework", "requests"}, {"notes", {{"reviewed", true}}}, {"k", 2}, {"created_by_diff", "d2"}, {"j", 3}}},
      {"an empty provider is a provider", {change("", nullptr, Json::object(), "d1")}, "", "llama3",
       {{"framework", "requests"}, {"notes", {{"reviewed", true}}}, {"created_by_diff", "d1"}}},
      {"the mark overrides a metadata entry of its name",
       {change(nullptr, nullptr, {{"created_by_diff", "forged"}, {"notes", "replaced"}}, "d1")}, "ollama", "llama3",
       {{"framework", "requests"}, {"notes", "replaced"}, {"created_by_diff", "d1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Atom version = rich_atom();
    // Each result is the input of the next call, so a value that a later record leaves unset
    // survives from the earlier one.
    for (const ChangeRecord& record : c.records) version = ChangeApplier::apply(version, record);
    EXPECT_EQ(version.provider, c.provider);
    EXPECT_EQ(version.model, c.model);
    EXPECT_EQ(dumps(version._other_fields), dumps(c.other_fields));
  }
}

TEST(ChangeApplierApply, RefusesARecordForAnotherAtom) {
  const Atom source = rich_atom();
  try {
    // The record would be a valid change for a2; the mismatch with the atom's id a1 is the sole
    // reason to refuse it.
    ChangeApplier::apply(source, change(nullptr, "m2", Json::object(), "d9", "a2"));
    FAIL() << "expected an invalid-value error";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "Diff d9 is for atom a2, not a1");
  }
  EXPECT_EQ(source, rich_atom());
}

// Stores a small project before each test, so a test may append versions or damaged records
// without affecting the next one.
class ChangeApplierTest : public rewire_testing::RewireStoreTest {
 protected:
  // The id and timestamp are the same for every execution made here, so those two fields cannot
  // tell executions apart or order them; their place in the array does.
  static Json execution(std::vector<ChangeRecord> records) {
    Json diffs = Json::array();
    for (const ChangeRecord& record : records) diffs.push_back(record.to_dict());
    return {{"id", "e"}, {"project_id", 1}, {"timestamp", 1700000000.25}, {"diffs", diffs}};
  }

  // Project 1: atoms a1 (with template) and a2; a1 has records in two executions, a2 none.
  void SetUp() override {
    // The base set-up has to come first, because the saves below need the store.
    RewireStoreTest::SetUp();
    Json a1 = atom_entry("a1");
    a1["atom_metadata"] = {{"task_type", "generation"}, {"domain", "botany"}};
    // The record for a9 shares an execution with d2, so a lookup for a1 has to filter by atom and
    // cannot take an execution's records whole.
    const Json executions = Json::array({
        execution({change(nullptr, "m1", {{"k", 1}}, "d1")}),
        execution({change("openai", "m2", Json::object(), "d2"), change(nullptr, "x", Json::object(), "other", "a9")}),
    });
    project_id_ = save_demo_project(Json::array({a1, atom_entry("a2")}), {{"rewire_executions", executions}});
    ASSERT_TRUE(db::save_atom_template("a1", "Care for {plant}"));
    // Drops what the saves above logged, leaving the tests with lines from their own calls.
    capture_.clear();
  }

  std::int64_t project_id_ = 0;
  ChangeApplier applier_;
};

TEST_F(ChangeApplierTest, FindsTheRecordsOfEveryExecutionOldestFirst) {
  const std::vector<ChangeRecord> records = applier_.get_diffs_for_atom(project_id_, "a1");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].diff_id, "d1");
  EXPECT_EQ(records[1].diff_id, "d2");
  EXPECT_TRUE(applier_.get_diffs_for_atom(project_id_, "a2").empty());
  // An unknown project gives the same empty list as an atom without records; the logged error is
  // what tells the two apart.
  EXPECT_TRUE(applier_.get_diffs_for_atom(42, "a1").empty());
  EXPECT_TRUE(logged_line("ERROR Project 42 not found"));
}

TEST_F(ChangeApplierTest, SavesANewVersionBesideTheSourceAtom) {
  const std::optional<std::string> new_id = applier_.apply_and_save(project_id_, "a1");
  ASSERT_TRUE(new_id);
  // The new id is the source id, then "_v", then 36 more characters: 2 + 2 + 36 = 40.
  ASSERT_EQ(new_id->size(), 2u + 38u);
  EXPECT_EQ(new_id->substr(0, 4), "a1_v");

  // The saved document holds the source entry unchanged and the version with its marks.
  const Json atoms = stored_document(project_id_)["atoms"];
  ASSERT_EQ(atoms.size(), 3u);
  EXPECT_EQ(atoms[0]["id"], "a1");
  EXPECT_EQ(atoms[0]["model"], "llama3");
  EXPECT_FALSE(atoms[0].contains("created_by_diff"));
  // Versions are appended, so this one follows a1 and a2 at index 2.
  const Json& version = atoms[2];
  EXPECT_EQ(version["id"], *new_id);
  EXPECT_EQ(version["provider"], "openai");
  EXPECT_EQ(version["model"], "m2");
  // k comes from d1 and survives d2, whose metadata is empty, while the model m1 from d1 has been
  // replaced by m2. The mark names d2 alone, the last record applied.
  EXPECT_EQ(version["k"], 1);
  EXPECT_EQ(version["created_by_diff"], "d2");
  // This key is added when the version is saved; `apply` by itself leaves just `created_by_diff`.
  EXPECT_EQ(version["derived_from"], "a1");
  EXPECT_TRUE(logged_line("INFO Saved new atom version " + *new_id + " derived from a1"));

  // Read back, the version is an atom of the project with the source's place and task metadata,
  // but the template stays with the source.
  const std::optional<Atom> stored = applier_.get_atom_by_id(project_id_, *new_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->provider, "openai");
  EXPECT_EQ(stored->model, "m2");
  EXPECT_EQ(stored->file_path, "app/a1.py");
  EXPECT_EQ(stored->line_number, 12);
  EXPECT_EQ(stored->detector, "LocalRuntimeFinder");
  ASSERT_TRUE(stored->atom_metadata);
  EXPECT_EQ(stored->atom_metadata->domain, "botany");
  EXPECT_FALSE(stored->template_);
  EXPECT_TRUE(db::get_atom("a1")->template_);
}

TEST_F(ChangeApplierTest, EveryCallMakesAnotherVersion) {
  const auto first = applier_.apply_and_save(project_id_, "a1");
  const auto second = applier_.apply_and_save(project_id_, "a1");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(atom_ids(project_id_), (std::vector<std::string>{"a1", "a2", *first, *second}));
  // Index 3 is the second version. It derives from a1, the atom asked for, and not from the first
  // version, so repeated calls do not form a chain.
  EXPECT_EQ(stored_document(project_id_)["atoms"][3]["derived_from"], "a1");
}

TEST_F(ChangeApplierTest, MakesNothingWhenTheAtomOrItsRecordsAreMissing) {
  struct Case {
    std::int64_t project_id;
    std::string atom_id;
    std::vector<std::string> logged;
  };
  // The literal 1 is the id that `SetUp`'s project receives in a new store. In the last case a1
  // does exist, but in another project, so the unknown project must decide.
  const std::vector<Case> cases = {
      {1, "gone", {"ERROR Atom gone not found in project 1"}},
      {1, "a2", {"WARNING No diffs found for atom a2"}},
      {42, "a1", {"ERROR Project 42 not found"}},
  };
  const std::string before = dumps(stored_document(project_id_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atom_id);
    capture_.clear();
    EXPECT_EQ(applier_.apply_and_save(c.project_id, c.atom_id), std::nullopt);
    // The full list is compared, so a second line from this logger would fail the case too.
    EXPECT_EQ(logged_from("ravik.rewire.change_applier"), c.logged);
  }
  EXPECT_EQ(dumps(stored_document(project_id_)), before);
}

TEST_F(ChangeApplierTest, RecordThatCannotBeRebuiltEndsTheCallWithoutSaving) {
  Json document = *db::get_project(project_id_);
  // This record holds an atom id and nothing else. It names a2, which has no other records, so the
  // failure can come from this entry alone.
  document["rewire_executions"].push_back({{"id", "e3"}, {"diffs", Json::array({{{"atom_id", "a2"}}})}});
  db::save_project(document);
  // Taken after the damaged record is saved, so the comparison below isolates what the failing
  // call itself wrote.
  const std::string before = dumps(stored_document(project_id_));
  EXPECT_THROW(applier_.apply_and_save(project_id_, "a2"), MissingKeyError);
  EXPECT_EQ(dumps(stored_document(project_id_)), before);
}

}  // namespace
}  // namespace ravik::rewire
