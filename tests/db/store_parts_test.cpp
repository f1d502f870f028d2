// Task metadata, templates, parameter sets and data examples of an atom.

#include <gtest/gtest.h>

#include <limits>

#include "ravik/base/errors.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"

namespace ravik::db {
namespace {

// Checks how the store keeps the data hanging off one atom: metadata, template, parameter sets and
// data examples. SetUp inserts atom a1 by raw SQL, and the tests then call the gateway functions
// and compare their return values with rows read directly and with the captured log. Clearing the
// capture before a call limits an exact log comparison to what follows it. Steps within a test
// build on each other: ids returned by earlier saves are used by later updates, deletes and order
// checks, so moving a step changes the expected values.
class StorePartsTest : public store_testing::StoreTest {
 protected:
  // The base SetUp has to come first: it selects the scratch database and creates the tables that
  // the insert needs.
  void SetUp() override {
    StoreTest::SetUp();
    run("INSERT INTO atoms (atom_id, provider, file_path, line_number, detector) "
        "VALUES ('a1', 'ollama', 'app.py', 1, 'd')");
  }
  // Both arguments are spliced into the SQL as text, so pass only literals. The default condition
  // "1" is true for all rows, and the value comes from the first row returned; with no matching
  // row, at(0) throws and the test fails.
  static double created_at(const char* table, const char* where = "1") {
    return rows(std::string("SELECT created_at FROM ") + table + " WHERE " + where)
        .at(0)["created_at"]
        .get<double>();
  }
};

TEST_F(StorePartsTest, MetadataIsOneRowOverwrittenWholeByEveryUpsert) {
  EXPECT_TRUE(upsert_atom_metadata("a1", "classification", "text", "label", "legal", "formal", 20));
  const double first = created_at("atom_metadata");
  capture_.clear();
  // With only the id given, the defaults replace what the first upsert stored: "classification"
  // becomes null and target_samples goes from 20 to 100. Nothing is merged from the old row.
  EXPECT_TRUE(upsert_atom_metadata("a1"));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"INFO Upserting metadata for atom a1",
                                      "INFO Updated existing metadata for atom: a1",
                                      "INFO Atom metadata saved successfully for atom: a1"}));
  const auto metadata = get_atom_metadata("a1");
  ASSERT_TRUE(metadata);
  // The expected created_at is copied from the row itself, so this comparison covers the other
  // fields and leaves the timestamp to the next check.
  EXPECT_EQ(*metadata, AtomMetadata("a1", nullptr, nullptr, nullptr, nullptr, nullptr, 100,
                                    metadata->created_at));
  // Greater or equal, because two quick upserts can get the same clock reading.
  EXPECT_GE(metadata->created_at.get<double>(), first);
  EXPECT_EQ(count("atom_metadata"), 1);

  // The deprecated forms warn and upsert; update inserts a missing row too.
  run("DELETE FROM atom_metadata");
  capture_.clear();
  EXPECT_TRUE(update_atom_metadata("a1", "summarization"));
  EXPECT_TRUE(save_atom_metadata("a1", "translation"));
  EXPECT_EQ(capture_.messages(log::Level::Warning),
            (std::vector<std::string>{
                "update_atom_metadata is deprecated, use upsert_atom_metadata instead",
                "save_atom_metadata is deprecated, use upsert_atom_metadata instead"}));
  EXPECT_EQ(get_atom_metadata("a1")->task_type, "translation");
}

TEST_F(StorePartsTest, MetadataOutlivesItsAtomRowAndIsDeletedOnce) {
  ASSERT_TRUE(upsert_atom_metadata("a1", "classification"));
  // A NULL set behind the store's back must be read as null, not turned into the default of 100.
  run("UPDATE atom_metadata SET target_samples = NULL");
  run("DELETE FROM atoms");
  const auto metadata = get_atom_metadata("a1");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->target_samples, nullptr);

  capture_.clear();
  EXPECT_TRUE(delete_atom_metadata("a1"));
  EXPECT_FALSE(delete_atom_metadata("a1"));
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Deleting atom metadata for atom: a1",
                                                "INFO Atom metadata deletion successful",
                                                "INFO Deleting atom metadata for atom: a1",
                                                "INFO Atom metadata deletion failed (not found)"}));
  capture_.clear();
  EXPECT_FALSE(get_atom_metadata("a1"));
  EXPECT_EQ(logged().back(), "WARNING No metadata found for atom with ID: a1");
}

TEST_F(StorePartsTest, TemplateIsOneRowWhoseVersionIsWhatTheCallerPasses) {
  EXPECT_TRUE(save_atom_template("a1", "First {x}", 3));
  // Omitting the version stores 1 even though the row held 3: the store neither increments the old
  // number nor keeps it.
  EXPECT_TRUE(save_atom_template("a1", "Second {x}"));
  EXPECT_EQ(count("atom_templates"), 1);
  auto stored = get_atom_template("a1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->template_, "Second {x}");
  EXPECT_EQ(stored->version, 1);

  // An update needs the template row, not the atom row.
  run("DELETE FROM atoms");
  capture_.clear();
  EXPECT_TRUE(update_atom_template("a1", "Third {x}", 4));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"INFO Updating template for atom a1, version 4",
                                      "INFO Template updated successfully for atom: a1"}));
  EXPECT_EQ(get_atom_template("a1")->version, 4);
}

TEST_F(StorePartsTest, DeletingTheTemplateHidesButKeepsItsParameterSets) {
  ASSERT_TRUE(save_atom_template("a1", "t"));
  ASSERT_GT(save_template_params("a1", {{"x", 1}}), 0);
  capture_.clear();
  EXPECT_TRUE(delete_atom_template("a1"));
  EXPECT_EQ(logged().back(), "INFO Template deletion successful");
  // The set is still in its table, yet the reads below come back empty because they depend on the
  // template row.
  EXPECT_EQ(count("template_params"), 1);
  EXPECT_TRUE(get_template_params("a1").empty());
  EXPECT_EQ(logged().back(), "WARNING No template found for atom with ID: a1");
  EXPECT_TRUE(get_atom("a1")->template_params.empty());

  ASSERT_TRUE(save_atom_template("a1", "t again"));
  // Saving a template for the same atom makes the old set visible again, so a new template doesn't
  // start with an empty history.
  EXPECT_EQ(get_template_params("a1").size(), 1u);
}

TEST_F(StorePartsTest, ParameterSetsFormAHistoryNewestFirst) {
  ASSERT_TRUE(save_atom_template("a1", "t"));
  EXPECT_TRUE(get_template_params("a1").empty());
  // A template without sets is a normal empty result; the warning is kept for a missing template.
  EXPECT_FALSE(logged_line("WARNING No template found for atom with ID: a1"));

  const Json parameters = Json::parse(R"({"plant": {"description": "caf\u00e9"}, "age": 3})");
  const std::int64_t first = save_template_params("a1", parameters);
  // Empty metadata is stored as NULL, just as when the argument is left out, while empty
  // parameters are stored as "{}".
  const std::int64_t second = save_template_params("a1", Json::object(), Json::object());
  const std::int64_t third = save_template_params("a1", {{"n", 3}}, {{"source", "ast"}});
  EXPECT_TRUE(logged_line("INFO Template parameters saved with ID: " + std::to_string(third)));
  EXPECT_EQ(rows("SELECT parameters, metadata FROM template_params ORDER BY id"), Json::parse(R"([
              {"parameters": "{\"plant\": {\"description\": \"caf\\u00e9\"}, \"age\": 3}", "metadata": null},
              {"parameters": "{}", "metadata": null},
              {"parameters": "{\"n\": 3}", "metadata": "{\"source\": \"ast\"}"}])"));

  // No limit and -1 both return the whole history, 0 returns nothing, and 1 returns the newest
  // set.
  const struct {
    std::optional<std::int64_t> limit;
    std::vector<std::int64_t> ids;
  } listings[] = {
      {std::nullopt, {third, second, first}}, {1, {third}}, {0, {}}, {-1, {third, second, first}}};
  for (const auto& listing : listings) {
    std::vector<std::int64_t> ids;
    for (const auto& set : get_template_params("a1", listing.limit))
      ids.push_back(set.id.get<std::int64_t>());
    // 999 only labels the case without a limit in a failure message.
    EXPECT_EQ(ids, listing.ids) << listing.limit.value_or(999);
  }
  const auto sets = get_template_params("a1");
  EXPECT_EQ(sets[2].parameters.dump(), parameters.dump());  // member order kept

  // A re-run harvests the newest set again: it is kept, not stored twice. Only the newest counts,
  // and a set differing in its metadata alone is a new one.
  EXPECT_EQ(save_template_params("a1", {{"n", 3}}, {{"source", "ast"}}), third);
  EXPECT_TRUE(logged_line("INFO Template parameters unchanged, kept set with ID: " + std::to_string(third)));
  // Same parameters as the third set but no metadata, so it is stored as a new row and becomes the
  // newest.
  EXPECT_GT(save_template_params("a1", {{"n", 3}}), third);
  // These parameters equal the first set's, but that is no longer the newest, so a fifth row is
  // added.
  EXPECT_GT(save_template_params("a1", parameters), third);
  EXPECT_EQ(count("template_params"), 5);
  // Drops the two extra rows, leaving first, second and third for the update checks.
  run("DELETE FROM template_params WHERE id > ?", {third});
  // sets was read before these changes; index 1 is the second set, whose NULL metadata is read
  // back as an empty map.
  EXPECT_EQ(sets[1].metadata, Json::object());

  // An update replaces both maps, moves the set to the front and keeps it with its atom.
  capture_.clear();
  EXPECT_TRUE(update_template_params(third, {{"n", 4}}));
  EXPECT_EQ(logged().back(), "INFO Template parameters updated successfully");
  EXPECT_TRUE(update_template_params(first, {{"n", 1}}));
  const auto updated = get_template_params("a1");
  // Third was updated before first, so the order is now first, third, second. Third has also lost
  // its "source" entry, since the update passed no metadata.
  EXPECT_EQ(updated[0].id, first);
  EXPECT_EQ(updated[1].parameters, Json({{"n", 4}}));
  EXPECT_EQ(updated[1].metadata, Json::object());
  EXPECT_EQ(rows("SELECT DISTINCT template_id FROM template_params"),
            Json::parse(R"([{"template_id": "a1"}])"));

  EXPECT_TRUE(delete_template_params(second));
  EXPECT_FALSE(delete_template_params(second));
  EXPECT_EQ(logged().back(), "INFO Template parameters deletion failed (not found)");
}

TEST_F(StorePartsTest, DataExamplesKeepWhatAnUpdateLeavesOut) {
  const std::int64_t first =
      save_atom_data("a1", {{"q", "fern?"}}, {{"a", "water"}}, {{"by", "me"}});
  const std::int64_t second = save_atom_data("a1", {{"q", "cactus?"}}, {{"a", "sun"}});
  EXPECT_TRUE(logged_line("INFO Atom data saved with ID: " + std::to_string(second)));
  EXPECT_EQ(get_atom_data("a1")[0].id, second);
  EXPECT_EQ(get_atom_data("a1", 1).size(), 1u);
  EXPECT_TRUE(get_atom_data("a1", 0).empty());
  EXPECT_EQ(get_atom_data("a1", -1).size(), 2u);

  EXPECT_TRUE(update_atom_data(first));  // rewritten with its own contents, now the newest
  auto examples = get_atom_data("a1");
  EXPECT_EQ(examples[0].id, first);
  EXPECT_EQ(examples[0].input_data, Json({{"q", "fern?"}}));
  EXPECT_EQ(examples[0].metadata, Json({{"by", "me"}}));

  // Null and an empty map mean different things here: null keeps the stored output, while the
  // empty maps replace the input with "{}" and clear the metadata to NULL.
  EXPECT_TRUE(update_atom_data(first, Json::object(), nullptr, Json::object()));
  EXPECT_EQ(
      rows("SELECT input_data, output_data, metadata FROM atom_data WHERE id = ?", {first}).at(0),
      Json::parse(
          R"({"input_data": "{}", "output_data": "{\"a\": \"water\"}", "metadata": null})"));
  EXPECT_EQ(logged().back(), "INFO Atom data updated successfully");

  capture_.clear();
  EXPECT_TRUE(get_atom_data("ghost").empty());
  EXPECT_EQ(logged().back(), "WARNING Atom not found with ID: ghost");
  EXPECT_TRUE(delete_atom_data(second));
  EXPECT_EQ(logged().back(), "INFO Atom data deletion successful");
}

TEST_F(StorePartsTest, MapsThatCannotBeStoredAreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(save_atom_template("a1", "t"));
  const std::int64_t data_id = save_atom_data("a1", Json::object(), Json::object());
  // JSON has no way to write NaN, so a map holding it can't be serialized.
  const Json nan_map = {{"x", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_THROW(save_template_params("a1", nan_map), InvalidValueError);
  EXPECT_THROW(save_template_params("a1", Json::object(), nan_map), InvalidValueError);
  EXPECT_THROW(save_atom_data("a1", nan_map, Json::object()), InvalidValueError);
  // The null input means "keep", so the refusal comes from the output map alone, and the row must
  // still hold "{}" in both columns afterwards.
  EXPECT_THROW(update_atom_data(data_id, nullptr, nan_map), InvalidValueError);
  EXPECT_THROW(upsert_atom_metadata("a1", nullptr, nullptr, nullptr, nullptr, nullptr,
                                    std::numeric_limits<double>::infinity()),
               InvalidValueError);
  EXPECT_EQ(count("template_params"), 0);
  EXPECT_EQ(count("atom_metadata"), 0);
  EXPECT_EQ(rows("SELECT input_data, output_data FROM atom_data").at(0),
            Json::parse(R"({"input_data": "{}", "output_data": "{}"})"));
  // The refusal reaches the caller as an exception and isn't logged as an error as well.
  EXPECT_TRUE(capture_.messages(log::Level::Error).empty());
}

}  // namespace
}  // namespace ravik::db
