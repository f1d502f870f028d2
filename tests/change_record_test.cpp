/*
 * Pins down how a ChangeRecord gets its id and how it is turned into a Json map and back.
 * to_dict() leaves out fields that are not set, and from_dict() fills the gaps again, so the two
 * are tested apart and then as a round trip. The tests share no state; where ids would get in the
 * way of a comparison, a fixed one is passed as the last constructor argument.
 */
#include "ravik/change_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/regex.h"

namespace ravik {
namespace {

using ::testing::ElementsAreArray;

// Returns the keys in the order the map yields them. ElementsAreArray compares position by
// position, so the tests using this also fix the order in which to_dict writes its fields.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

TEST(ChangeRecord, ChangeIdIsTwoVersion4UuidsJoinedByUnderscore) {
  const Regex uuid4_pair(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
      "_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const ChangeRecord first("a1", "model_change");
  const ChangeRecord second("a1", "model_change");
  const auto id = first.diff_id.get<std::string>();
  // A UUID in text form has 32 hex digits and 4 hyphens, so 36 characters; two of them and the
  // underscore make 36 + 1 + 36 = 73, with the underscore at index 36.
  EXPECT_EQ(id.size(), 73u);
  EXPECT_EQ(id[36], '_');
  EXPECT_TRUE(uuid4_pair.full_match(id)) << id;
  EXPECT_NE(first.diff_id, second.diff_id);

  const Json without_id = {{"atom_id", "a1"}, {"strategy_name", "s"}};
  // With no diff_id key, from_dict makes a new id on each call, so reading the same data twice
  // gives two different records.
  EXPECT_NE(ChangeRecord::from_dict(without_id).diff_id, ChangeRecord::from_dict(without_id).diff_id);
  EXPECT_TRUE(uuid4_pair.full_match(ChangeRecord::from_dict(without_id).diff_id.get<std::string>()));
}

TEST(ChangeRecord, ToDictWritesOnlyTheFieldsThatAreSet) {
  struct Case {
    const char* name;
    ChangeRecord record;
    std::vector<std::string> keys;
  };
  // Null is what marks a field as not set: its key is left out, while a text of no characters is
  // still written. Metadata that was not passed is left out too.
  const std::vector<Case> cases = {
      {"nothing set", ChangeRecord("a1", "s"), {"diff_id", "atom_id", "strategy_name"}},
      {"empty texts are values", ChangeRecord("a1", "s", "", ""),
       {"diff_id", "atom_id", "strategy_name", "provider", "model"}},
      {"model only", ChangeRecord("a1", "s", nullptr, "tuned-1"), {"diff_id", "atom_id", "strategy_name", "model"}},
      {"metadata last", ChangeRecord("a1", "s", "local", nullptr, {{"reason", "cheaper"}}),
       {"diff_id", "atom_id", "strategy_name", "provider", "metadata"}},
      {"null metadata", ChangeRecord("a1", "s", nullptr, nullptr, nullptr), {"diff_id", "atom_id", "strategy_name"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(keys_of(c.record.to_dict()), ElementsAreArray(c.keys)) << c.name;
  }
  const ChangeRecord with_values("a1", "s", "", "m", {{"k", 1}}, "fixed-id");
  EXPECT_EQ(with_values.to_dict(), Json({{"diff_id", "fixed-id"},
                                         {"atom_id", "a1"},
                                         {"strategy_name", "s"},
                                         {"provider", ""},
                                         {"model", "m"},
                                         {"metadata", {{"k", 1}}}}));
}

// The presence of a key decides, not its value. A provider key that holds null still beats the
// older type key, and a diff_id that holds null stays null instead of being replaced by a
// generated id.
TEST(ChangeRecord, FromDictTakesPresentKeysAsTheyAre) {
  struct Case {
    const char* name;
    Json data;
    ChangeRecord expected;
  };
  const std::vector<Case> cases = {
      {"legacy type key",
       {{"diff_id", "d"}, {"atom_id", "a"}, {"strategy_name", "s"}, {"type", "openai"}},
       ChangeRecord("a", "s", "openai", nullptr, Json::object(), "d")},
      {"provider wins over type",
       {{"diff_id", "d"}, {"atom_id", "a"}, {"strategy_name", "s"}, {"type", "openai"}, {"provider", "local"}},
       ChangeRecord("a", "s", "local", nullptr, Json::object(), "d")},
      {"provider null wins over type",
       {{"diff_id", "d"}, {"atom_id", "a"}, {"strategy_name", "s"}, {"type", "openai"}, {"provider", nullptr}},
       ChangeRecord("a", "s", nullptr, nullptr, Json::object(), "d")},
      {"extra keys ignored, nulls kept",
       {{"diff_id", nullptr}, {"atom_id", "a"}, {"strategy_name", "s"}, {"created_at", 1.0},
        {"model", "m"}, {"metadata", nullptr}},
       ChangeRecord("a", "s", nullptr, "m", nullptr, nullptr)},
  };
  for (const auto& c : cases) {
    // A copy taken before the call shows that from_dict leaves its argument unchanged.
    const Json before = c.data;
    EXPECT_EQ(ChangeRecord::from_dict(c.data), c.expected) << c.name;
    EXPECT_EQ(dumps(c.data), dumps(before)) << c.name;
  }
}

// atom_id is checked before strategy_name: with both absent, as in the first case, the error names
// atom_id.
TEST(ChangeRecord, FromDictNamesTheFirstMissingRequiredKey) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "atom_id"},
      {{{"strategy_name", "s"}}, "atom_id"},
      {{{"atom_id", "a"}, {"provider", "p"}}, "strategy_name"},
  };
  for (const auto& [data, key] : cases) {
    try {
      ChangeRecord::from_dict(data);
      ADD_FAILURE() << data << ": no error";
    } catch (const MissingKeyError& error) {
      EXPECT_EQ(error.key(), key) << data;
    }
  }
  // Data that is not a map gets a different error type from a map that lacks a key.
  EXPECT_THROW(ChangeRecord::from_dict(Json::array()), WrongTypeError);
}

TEST(ChangeRecord, RoundTripsThroughItsDictForm) {
  // Null metadata is not among these records: to_dict drops it, and from_dict gives a record
  // without that key an empty object.
  for (const auto& record : {ChangeRecord("a1", "s"), ChangeRecord("a1", "s", "local", "tuned", {{"epochs", 3}}),
                             ChangeRecord("a1", "s", "", "", Json::object())}) {
    EXPECT_EQ(ChangeRecord::from_dict(record.to_dict()), record) << record;
  }
}

}  // namespace
}  // namespace ravik
