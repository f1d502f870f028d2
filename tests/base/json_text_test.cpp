/*
 * Checks the JSON writers, the reader and the comparison helpers against Python's behaviour,
 * partly through golden tables and partly through cases written out here. The writers refuse what
 * has no valid JSON form, the reader refuses what the writers could not put back, and both stop at
 * the same nesting depth. Several tests therefore send text through loads and then dumps, so a
 * failure there may come from either side.
 */
#include "ravik/base/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ravik/base/errors.h"
#include "ravik/base/printf_format.h"
#include "tests/base/base_fixture.h"

namespace ravik {
namespace {

using testing_support::load_base_fixture;

TEST(JsonTextDumps, MatchesPythonGoldens) {
  for (const Json& c : load_base_fixture("json_dumps.json")) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_EQ(dumps(c["value"]), c["dumps"].get<std::string>());
    EXPECT_EQ(dumps_indent(c["value"]), c["indent"].get<std::string>());
    EXPECT_EQ(dumps_indent(c["value"], 2, false), c["indent_unicode"].get<std::string>());
  }
}

TEST(JsonTextDumps, FloatReprMatchesPython) {
  const Json fixture = load_base_fixture("printf.json");
  for (const Json& pair : fixture["floats"]) {
    EXPECT_EQ(float_repr(pair[0].get<double>()), pair[1].get<std::string>());
  }
}

TEST(JsonTextDumps, RefusesNanAndInfinityAnywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last value hides the NaN inside an object inside an array, so checking only the outermost
  // value would not be enough.
  for (const Json& value : {Json(nan), Json(inf), Json(-inf), Json::array({1, Json::object({{"x", nan}})})}) {
    EXPECT_THROW(dumps(value), InvalidValueError);
    EXPECT_THROW(dumps_indent(value), InvalidValueError);
  }
}

// Covers three kinds of bad bytes: 0xff, which never occurs in UTF-8, an encoded surrogate, and a
// lead byte with nothing after it. The second stands in a key, so keys must be checked as well as
// values. The third shows that writing without escapes doesn't skip the check.
TEST(JsonTextDumps, RefusesStringsThatAreNotUtf8) {
  EXPECT_THROW(dumps(Json("ok \xff")), InvalidValueError);
  EXPECT_THROW(dumps(Json::object({{"\xed\xa0\x80", 1}})), InvalidValueError);
  EXPECT_THROW(dumps_indent(Json("\xc3"), 2, false), InvalidValueError);
}

// Zero is not the same as no indentation: each element still gets its own line, only without
// leading spaces.
TEST(JsonTextDumps, IndentZeroBreaksLinesWithoutSpaces) {
  EXPECT_EQ(dumps_indent(Json::parse(R"({"a": [1, 2]})"), 0), "{\n\"a\": [\n1,\n2\n]\n}");
}

TEST(JsonTextLoads, MatchesPythonGoldens) {
  for (const Json& c : load_base_fixture("json_loads.json")) {
    const std::string text = c["text"].get<std::string>();
    SCOPED_TRACE(text);
    // An entry holds either "error" or the expected "dumps" text. Values are compared in written
    // form, which also covers key order and the difference between 1 and 1.0.
    if (c.contains("error")) {
      EXPECT_THROW(loads(text), DecodeError);
    } else {
      EXPECT_EQ(dumps(loads(text)), c["dumps"].get<std::string>());
    }
  }
}

// The second "a" replaces the value 1 but stays ahead of "b", as assigning to an existing key of a
// Python dict does.
TEST(JsonTextLoads, DuplicateKeyKeepsFirstPlaceAndLastValue) {
  const Json value = loads(R"({"a": 1, "b": 2, "a": {"x": 3}})");
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value.begin().key(), "a");
  EXPECT_EQ(dumps(value), R"({"a": {"x": 3}, "b": 2})");
}

// Python accepts these, but they cannot be written back as JSON, so they are refused on entry.
TEST(JsonTextLoads, RefusesNonFiniteNumbersAndByteOrderMark) {
  // 1e400 is well-formed JSON but too large for a double, so it would turn into infinity.
  for (const char* text : {"NaN", "Infinity", "-Infinity", "[1e400]", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(loads(text), DecodeError);
  }
}

TEST(JsonTextLoads, ErrorMessageNamesThePlace) {
  try {
    loads("{\"a\": tru}");
    FAIL() << "no error";
  } catch (const DecodeError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("line 1, column"), std::string::npos) << message;
    // The JSON library's own message prefix must not reach the user.
    EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
  }
}

// The second number is 2^64 - 1, the largest that still fits an unsigned 64-bit integer and so
// stays exact. The first is far beyond it and keeps only a double's precision.
TEST(JsonTextLoads, IntegersBeyondUint64BecomeFloats) {
  const Json big = loads("123456789012345678901234567890");
  ASSERT_TRUE(big.is_number_float());
  EXPECT_DOUBLE_EQ(big.get<double>(), 1.2345678901234568e29);
  EXPECT_TRUE(loads("18446744073709551615").is_number_unsigned());
}

// Text nested `depth` levels deep around one number, alternating objects and arrays when `mixed`.
std::string nested_text(std::size_t depth, bool mixed) {
  // Odd levels become objects when mixed, so depth 3 gives [{"k": [7]}]. The closing loop counts
  // down with the same odd and even test, which pairs each bracket with its opener. Its condition
  // compares before decrementing, so the unsigned counter runs from depth - 1 to 0 and the loop
  // also copes with depth 0.
  std::string text;
  for (std::size_t level = 0; level < depth; ++level) text += mixed && level % 2 ? "{\"k\": " : "[";
  text += "7";
  for (std::size_t level = depth; level-- > 0;) text += mixed && level % 2 ? "}" : "]";
  return text;
}

// Deep nesting from a model reply used to overflow the stack in whichever recursive walk met it
// first; now it stops at the reader, and everything the reader lets in can be walked.
TEST(JsonTextDepth, EveryWalkCopesWithTheDeepestReadableValue) {
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "objects and arrays" : "arrays");
    const std::string text = nested_text(kMaxJsonDepth, mixed);
    const Json value = loads(text);
    const Json copy = value;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
    EXPECT_TRUE(json_equal(copy, value));
    EXPECT_EQ(copy, value);
    EXPECT_EQ(loads(dumps(value)), value);
    EXPECT_EQ(loads(dumps_indent(value)), value);
    // For this text the Python form differs from JSON only in its quotes, because it holds nothing
    // but brackets, the key "k" and a number. The swap would not work for true, null or strings
    // with quotes in them.
    std::string repr = dumps(value);
    std::replace(repr.begin(), repr.end(), '"', '\'');
    EXPECT_EQ(python_repr(value), repr);
  }
}

TEST(JsonTextDepth, DeeperTextIsADecodeErrorAndDeeperValuesAreNotWritten) {
  // One level too deep; the sizes that used to kill the reader and the commands; an unclosed text.
  for (const std::size_t depth : {kMaxJsonDepth + 1, std::size_t{25'000}, std::size_t{200'000}}) {
    for (const bool mixed : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + (mixed ? " objects and arrays" : " arrays"));
      EXPECT_THROW(loads(nested_text(depth, mixed)), DecodeError);
    }
  }
  EXPECT_THROW(loads(std::string(200'000, '[')), DecodeError);

  // The reader never returns a value this deep, so the deepest readable one is wrapped in one more
  // array in memory. The writers need their own limit for values built that way.
  Json deeper = loads(nested_text(kMaxJsonDepth, false));
  deeper = Json::array({std::move(deeper)});
  EXPECT_THROW(dumps(deeper), InvalidValueError);
  EXPECT_THROW(dumps_indent(deeper), InvalidValueError);
}

// A map's own insertion searches its keys, which made large objects quadratic.
TEST(JsonTextLoads, LargeObjectsKeepPythonKeyOrderAndDuplicateRule) {
  constexpr int kKeys = 100'000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The loop leaves a comma after each member, and these last three complete the object. Two of
  // them repeat keys, so only "new" adds to the size: 100,001 members in all.
  text += R"("k5": "again", "k99999": {"x": 1}, "new": null})";

  const Json value = loads(text);
  ASSERT_EQ(value.size(), static_cast<std::size_t>(kKeys) + 1);
  // Walks the members by iterator, since looking up each key by name could mean a search through
  // the object each time. After the loop it stands on the one member past the numbered keys.
  auto member = value.begin();
  for (int i = 0; i < kKeys; ++i, ++member) ASSERT_EQ(member.key(), "k" + std::to_string(i));
  EXPECT_EQ(member.key(), "new");
  EXPECT_EQ(value["k4"], 4);
  EXPECT_EQ(value["k5"], "again");
  EXPECT_EQ(dumps(value["k99999"]), R"({"x": 1})");
  EXPECT_TRUE(value["new"].is_null());
}

// Numbers compare by exact value across types, and true and false count as 1 and 0. Converting
// both sides to double would wrongly match 2^53 + 1 with 2^53, or 2^64 - 1 with 2^64; casting -1
// to unsigned would wrongly match it with 2^64 - 1. Key order is ignored at any depth, but array
// order counts.
TEST(JsonTextEqual, FollowsPythonEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true},
      {R"({"a": [1, {"x": 1, "y": 2}]})", R"({"a": [1.0, {"y": 2, "x": 1}]})", true},
      {R"([1, 2])", R"([2, 1])", false},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": null})", R"({"b": null})", false},
      {"1", "1.0", true},
      {"true", "1", true},
      {"false", "0.0", true},
      {"true", "2", false},
      {R"("1")", "1", false},
      {"null", "false", false},
      {"null", "null", true},
      {"9007199254740993", "9007199254740992.0", false},
      {"18446744073709551615", "18446744073709551616.0", false},
      {"-1", "18446744073709551615", false},
      {R"("é")", R"("\u00e9")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(json_equal(Json::parse(c.a), Json::parse(c.b)), c.equal);
    // The same pair the other way round, since the two sides may hold different number types and
    // take different branches.
    EXPECT_EQ(json_equal(Json::parse(c.b), Json::parse(c.a)), c.equal);
  }
}

// Containers and strings count by being non-empty, not by their content: [0], {"": null} and a
// single space are all true.
TEST(JsonTruthiness, FollowsPython) {
  for (const char* falsy : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(truthy(Json::parse(falsy))) << falsy;
  }
  for (const char* truthy_text :
       {"true", "1", "-1", "0.5", "18446744073709551615", "\" \"", "[0]", "{\"\": null}"}) {
    EXPECT_TRUE(truthy(Json::parse(truthy_text))) << truthy_text;
  }
}

}  // namespace
}  // namespace ravik
