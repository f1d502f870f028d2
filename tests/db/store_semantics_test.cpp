// Template semantics, parameter semantics and parameter example sets.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "ravik/base/errors.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"

namespace ravik::db {
namespace {

// Starts each test with one bare atom row, "a1". Template semantics can be saved only for an atom
// that exists, while parameter semantics and examples don't need one; "ghost" stands for an atom
// without a row.
class StoreSemanticsTest : public store_testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run("INSERT INTO atoms (atom_id) VALUES ('a1')");
  }
  static std::vector<std::string> keys(const Json& map) {
    std::vector<std::string> names;
    for (const auto& item : map.items()) names.push_back(item.key());
    return names;
  }
  // Returns just the values of the "a1.plant" set, in the order the store reads them, so a set can
  // be compared before and after a call without its times.
  static Json example_values() {
    Json values = Json::array();
    for (const Json& row : get_parameter_examples("a1", "plant"))
      values.push_back(row["example_value"]);
    return values;
  }
};

TEST_F(StoreSemanticsTest, TemplateSemanticsIsOneRowOverwrittenWhole) {
  // Without an atom row the save returns false and writes nothing; it doesn't throw.
  EXPECT_FALSE(save_template_semantics("ghost", "purpose", "domain"));
  EXPECT_EQ(count("template_semantics"), 0);

  EXPECT_TRUE(save_template_semantics("a1", "Advise on plants", "botany", "markdown", "care steps",
                                      "unusual level", "casual", 2));
  const Json first = *get_template_semantics("a1");
  EXPECT_EQ(keys(first),
            (std::vector<std::string>{"id", "atom_id", "template_purpose", "domain_context",
                                      "output_structure", "output_description", "complexity_level",
                                      "language_style", "created_at", "version", "template_basis"}));
  EXPECT_EQ(first["complexity_level"], "unusual level");  // stored as passed
  EXPECT_EQ(first["version"], 2);

  capture_.clear();
  // Only the required texts are passed, and empty text is a valid value for them. The optional
  // columns don't keep what the first save gave them.
  EXPECT_TRUE(save_template_semantics("a1", "", ""));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"INFO Saving template semantics for atom a1",
                                      "INFO Template semantics saved successfully for atom: a1"}));
  const Json second = *get_template_semantics("a1");
  // The same id shows that the row was overwritten in place, not deleted and inserted anew.
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["template_purpose"], "");
  EXPECT_EQ(second["output_structure"], nullptr);
  EXPECT_EQ(second["language_style"], nullptr);
  // The version is neither kept at 2 nor counted up to 3; leaving it out stores the default 1.
  EXPECT_EQ(second["version"], 1);
  EXPECT_GE(second["created_at"].get<double>(), first["created_at"].get<double>());

  // An update needs the semantics row, not the atom row.
  run("DELETE FROM atoms");
  // The semantics row is still there after its atom is deleted directly from the table, so the
  // update finds it. A save at this point would be refused as it was for "ghost".
  EXPECT_TRUE(update_template_semantics("a1", "Judge answers", "botany", nullptr, nullptr,
                                        "complex", nullptr, 5));
  EXPECT_EQ(get_template_semantics("a1")->at("version"), 5);
  EXPECT_TRUE(logged_line("INFO Template semantics updated successfully for atom: a1"));

  EXPECT_TRUE(delete_template_semantics("a1"));
  capture_.clear();
  // Reading what isn't there gives an empty result and a warning, not an error.
  EXPECT_FALSE(get_template_semantics("a1"));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"INFO Getting template semantics for atom a1",
                                      "WARNING No template semantics found for atom a1"}));
}

TEST_F(StoreSemanticsTest, ParameterSemanticsAreOneRowPerParameterListedByName) {
  // The names are saved out of alphabetical order, so the sorted list below can't come from the
  // order of saving.
  for (const char* name : {"topic", "audience", "length"}) {
    EXPECT_TRUE(save_parameter_semantics("a1", name, "type", "description", "domain", "pattern",
                                         "strategy", R"({"max": 3})"));
  }
  EXPECT_TRUE(save_parameter_semantics("ghost", "topic", "t", "d"));  // no atom row needed
  EXPECT_TRUE(save_parameter_semantics("a1", "", "t", "d"));          // an empty name is a key

  capture_.clear();
  const auto listed = get_parameter_semantics("a1");
  EXPECT_EQ(logged(), std::vector<std::string>{"INFO Getting parameter semantics for atom a1"});
  std::vector<std::string> names;
  for (const Json& row : listed) names.push_back(row["parameter_name"]);
  // Empty text sorts first, which puts "audience" at index 1 and "topic" at index 3; the checks
  // below use those positions.
  EXPECT_EQ(names, (std::vector<std::string>{"", "audience", "length", "topic"}));
  EXPECT_EQ(keys(listed[1]),
            (std::vector<std::string>{"id", "atom_id", "parameter_name", "semantic_type",
                                      "semantic_description", "value_domain", "value_pattern",
                                      "generation_strategy", "constraints_json", "created_at"}));
  // Constraints come back as the text that was passed, not as a parsed map.
  EXPECT_EQ(listed[1]["constraints_json"], R"({"max": 3})");

  // A save of the pair with only the required values clears the optional ones; the id stays.
  EXPECT_TRUE(save_parameter_semantics("a1", "topic", "subject", "what it is about", nullptr,
                                       nullptr, nullptr, "not json {"));
  const Json topic = get_parameter_semantics("a1").back();
  EXPECT_EQ(topic["id"], listed[3]["id"]);
  EXPECT_EQ(topic["value_domain"], nullptr);
  EXPECT_EQ(topic["constraints_json"], "not json {");
  EXPECT_TRUE(logged_line("INFO Parameter semantics saved for a1.topic"));

  // An update also writes the whole row. The constraints are left out here, so the stored text is
  // replaced by null instead of being kept.
  EXPECT_TRUE(update_parameter_semantics("a1", "topic", "subject", "d"));
  EXPECT_EQ(get_parameter_semantics("a1").back()["constraints_json"], nullptr);
  EXPECT_TRUE(logged_line("INFO Parameter semantics updated for a1.topic"));

  EXPECT_TRUE(delete_parameter_semantics("a1", "topic"));
  // The rows of "", "audience" and "length" remain. The "ghost" row for the same parameter name
  // stays too, since a row belongs to the pair of atom and parameter.
  EXPECT_EQ(get_parameter_semantics("a1").size(), 3u);
  EXPECT_EQ(get_parameter_semantics("ghost").size(), 1u);
  EXPECT_TRUE(get_parameter_semantics("nobody").empty());
}

TEST_F(StoreSemanticsTest, AnExampleSetIsReplacedWhole) {
  // Three sets that share either the atom or the parameter name. Replacing "a1.plant" must leave
  // the other two alone, which fails if only half of the pair is matched.
  ASSERT_TRUE(save_parameter_examples("a1", "plant", Json::parse(R"([{"value": "old"}])")));
  ASSERT_TRUE(save_parameter_examples("a1", "other", Json::parse(R"([{"value": "kept"}])")));
  ASSERT_TRUE(save_parameter_examples("ghost", "plant", Json::parse(R"([{"value": "no atom"}])")));
  capture_.clear();
  // The items differ in what they leave out. An absent type becomes "generated" and an absent
  // confidence 1.0, but an explicit null stays null in both. The value key must be present, though
  // it may be null, and unknown keys such as "note" are dropped.
  EXPECT_TRUE(save_parameter_examples("a1", "plant", Json::parse(R"([
      {"value": "fern", "type": "common_case", "confidence": 0.5, "note": "ignored"},
      {"value": 12},
      {"value": 1.5, "type": null, "confidence": null},
      {"value": null, "confidence": 0.9},
      {"value": true, "confidence": 0.9}])")));
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Saving 5 examples for a1.plant",
                                                "INFO Updated 5 examples for a1.plant"}));

  const auto rows_read = get_parameter_examples("a1", "plant");
  ASSERT_EQ(rows_read.size(), 5u);
  EXPECT_EQ(keys(rows_read[0]),
            (std::vector<std::string>{"atom_id", "parameter_name", "example_value", "example_type",
                                      "confidence_score", "source", "created_at"}));
  // Highest confidence first (NULL sorts last), newest first among equals.
  Json read_back = Json::array();
  for (const Json& row : rows_read) {
    read_back.push_back(
        {row["example_value"], row["example_type"], row["confidence_score"], row["source"]});
  }
  // 12 has no confidence and so leads with 1.0. The null and true items tie at 0.9, and true,
  // stored as the number 1, comes first because it was the later of the two. "fern" follows with
  // 0.5, and the item with a null confidence ends the list.
  EXPECT_EQ(read_back, Json::parse(R"([
      [12, "generated", 1.0, "updated_examples"],
      [1, "generated", 0.9, "updated_examples"],
      [null, "generated", 0.9, "updated_examples"],
      ["fern", "common_case", 0.5, "updated_examples"],
      [1.5, null, null, "updated_examples"]])"));
  EXPECT_EQ(get_parameter_examples("a1", "other").size(), 1u);
  EXPECT_EQ(get_parameter_examples("ghost", "plant").size(), 1u);

  capture_.clear();
  // An empty list is a valid new set: it clears the old one and still counts as success.
  EXPECT_TRUE(update_parameter_examples("a1", "plant", Json::array()));
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Updating 0 examples for a1.plant",
                                                "INFO Updated 0 examples for a1.plant"}));
  EXPECT_TRUE(get_parameter_examples("a1", "plant").empty());
  // The set is already empty, so there is nothing to delete and the call returns false; the next
  // one removes a row and returns true.
  EXPECT_FALSE(delete_parameter_examples("a1", "plant"));
  EXPECT_TRUE(delete_parameter_examples("a1", "other"));
  EXPECT_EQ(logged().back(), "INFO Parameter examples deletion successful");
}

TEST_F(StoreSemanticsTest, AFailedReplaceKeepsTheOldSet) {
  // The same value may occur twice in a set, so both must be there again after every failed
  // replace.
  ASSERT_TRUE(
      save_parameter_examples("a1", "plant", Json::parse(R"([{"value": "a"}, {"value": "a"}])")));
  const Json old_set = example_values();
  ASSERT_EQ(old_set, Json::parse(R"(["a", "a"])"));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Three of the cases put a valid item before the bad one. If items were kept one by one, "x"
  // would already be stored, or the old set gone, when the bad item is met.
  const struct {
    const char* name;
    Json examples;
    const char* error_line;  // nullptr: the error reaches the caller unlogged
  } cases[] = {
      {"second item without value", Json::parse(R"([{"value": "x"}, {"type": "t"}])"), nullptr},
      {"an item that is not a map", Json::parse(R"([{"value": "x"}, "y"])"), nullptr},
      {"NaN confidence", Json::array({{{"value", "x"}, {"confidence", nan}}}), nullptr},
      {"a list as value", Json::parse(R"([{"value": "x"}, {"value": ["y"]}])"),
       "Failed to update parameter examples: Error binding parameter 3: type 'list' is not "
       "supported"},
      {"a map as type", Json::parse(R"([{"value": "x", "type": {"k": 1}}])"),
       "Failed to update parameter examples: Error binding parameter 4: type 'dict' is not "
       "supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // There are two ways to fail. A malformed item raises an error to the caller without an error
    // line; a value the database can't bind gives a log line and false. In those messages
    // parameter 3 is the value and 4 the type.
    if (c.error_line) {
      EXPECT_FALSE(save_parameter_examples("a1", "plant", c.examples));
      EXPECT_EQ(capture_.messages(log::Level::Error), std::vector<std::string>{c.error_line});
    } else {
      EXPECT_THROW(save_parameter_examples("a1", "plant", c.examples), Error);
      EXPECT_TRUE(capture_.messages(log::Level::Error).empty());
    }
    EXPECT_EQ(example_values(), old_set);
  }
}

TEST_F(StoreSemanticsTest, ValuesOfAKindTheColumnsDoNotHoldAreRefusedBeforeAnyWrite) {
  // One valid row of each kind comes first, so a refused call that still overwrote something would
  // change the snapshot.
  ASSERT_TRUE(save_template_semantics("a1", "purpose", "domain"));
  ASSERT_TRUE(save_parameter_semantics("a1", "plant", "name", "A plant"));
  ASSERT_TRUE(save_parameter_examples("a1", "plant", Json::parse(R"([{"value": "fern"}])")));
  // Takes whole rows, with ids and times, so the comparison covers more than the text columns the
  // calls would set.
  const auto stored = [] {
    return Json::array({Json(rows("SELECT * FROM template_semantics")), Json(rows("SELECT * FROM parameter_semantics"))});
  };
  const Json before = stored();
  const struct {
    const char* name;
    // Wrapped in a function so that the call runs inside the try block, where its error can be
    // compared. The arguments accept any JSON kind at compile time, so the kind is checked only
    // when the call runs.
    std::function<bool()> call;
    const char* message;
  } cases[] = {
      {"null purpose", [] { return save_template_semantics("a1", nullptr, "d"); },
       "'template_purpose' must be text, not null"},
      {"number as domain", [] { return save_template_semantics("a1", "p", 7); },
       "'domain_context' must be text, not number"},
      {"map as output structure", [] { return save_template_semantics("a1", "p", "d", Json::object()); },
       "'output_structure' must be text or null, not object"},
      {"text as version", [] { return save_template_semantics("a1", "p", "d", nullptr, nullptr, nullptr, nullptr, "2"); },
       "'version' must be an integer, not string"},
      {"number as atom id", [] { return update_template_semantics(1, "p", "d"); }, "'atom_id' must be text, not number"},
      {"number as parameter name", [] { return save_parameter_semantics("a1", 7, "t", "d"); },
       "'parameter_name' must be text, not number"},
      {"null description", [] { return update_parameter_semantics("a1", "plant", "t", nullptr); },
       "'semantic_description' must be text, not null"},
      {"list as pattern", [] { return save_parameter_semantics("a1", "plant", "t", "d", nullptr, Json::array()); },
       "'value_pattern' must be text or null, not array"},
      {"number as example parameter", [] { return save_parameter_examples("a1", 7, Json::array()); },
       "'parameter_name' must be text, not number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const WrongTypeError& error) {
      // The message names the column and the kind received. "text or null" marks the optional
      // columns and plain "text" the required ones.
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  EXPECT_EQ(stored(), before);
  // Example sets are not in the snapshot, so they are compared here by value.
  EXPECT_EQ(example_values(), Json::array({"fern"}));
}

}  // namespace
}  // namespace ravik::db
