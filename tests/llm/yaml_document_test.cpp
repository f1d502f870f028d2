/*
 * Pins down the YAML reader load() and the writer dump_quoted_text_tree(). By default load() gives
 * plain scalars their YAML 1.1 types, while Scalars::Text keeps them as written except for nulls.
 * Input it will not read must raise YamlError, and a tree the writer cannot express raises
 * WrongTypeError. The two halves meet in the round trip, where written text must read back as the
 * same tree in both modes.
 */
#include "ravik/llm/yaml_document.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ravik::llm::yaml {
namespace {

// Needed beside the comparison of values because Json treats the integer 1 and the float 1.0 as
// equal; without it "1." could come back as an integer unnoticed.
std::string kind(const Json& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_null()) return "null";
  if (value.is_string()) return "text";
  if (value.is_number_integer()) return "int";
  if (value.is_number_float()) return "float";
  return "collection";
}

struct ScalarCase {
  std::string written;
  Json typed;
};

TEST(YamlDocument, PlainScalarsTakeYaml11TypesAndQuotedOnesStayText) {
  // A leading 0 means octal, so 017 is 8 + 7 = 15, but 09 has no octal reading and stays text. 1e5
  // stays text for want of a dot, while 1.0e+3 is a float. 1:30 is not read as a base 60 number,
  // nor 2024-01-01 as a date.
  const std::vector<ScalarCase> cases = {
      {"yes", true},        {"Off", false},         {"TRUE", true},        {"n", "n"},
      {"~", nullptr},       {"null", nullptr},      {"", nullptr},         {"12", 12},
      {"-3", -3},           {"+7", 7},              {"1_000", 1000},       {"0x1F", 31},
      {"017", 15},          {"0b101", 5},           {"09", "09"},          {"1.5", 1.5},
      {"1.", 1.0},          {"1.0e+3", 1000.0},     {"1e5", "1e5"},        {".5", 0.5},
      {"'yes'", "yes"},     {"\"12\"", "12"},       {"!!str 12", "12"},    {"!!int \"7\"", 7},
      {"!!float 3", 3.0},   {"gpt-4o", "gpt-4o"},   {"1:30", "1:30"},      {"2024-01-01", "2024-01-01"},
  };
  for (const ScalarCase& c : cases) {
    const Json document = load("value: " + c.written + "\n");
    EXPECT_EQ(document["value"], c.typed) << c.written;
    EXPECT_EQ(kind(document["value"]), kind(c.typed)) << c.written;
  }
  EXPECT_TRUE(std::isinf(load("x: -.inf")["x"].get<double>()));
  // NaN equals nothing, itself included, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(load("x: .NaN")["x"].get<double>()));
}

TEST(YamlDocument, TextModeKeepsEveryScalarAsWritten) {
  // "~" and the empty value still become null here, and a value tagged !!int keeps its text "3".
  const Json document = load("a: yes\nb: 0x1F\nc: 1.5\nd: '007'\ne: ~\nf:\ng: !!int 3\n", Scalars::Text);
  EXPECT_EQ(document, Json::parse(R"({"a": "yes", "b": "0x1F", "c": "1.5", "d": "007", "e": null,
                                      "f": null, "g": "3"})"));
}

TEST(YamlDocument, LaterDuplicateKeyWinsAndKeepsTheFirstPlace) {
  const Json document = load("a: 1\nb: 2\na: 3\n");
  // Compared as dumped text, which shows the order of the keys as well as their values.
  EXPECT_EQ(dumps(document), R"({"a": 3, "b": 2})");
}

TEST(YamlDocument, NestedStructuresAndKeysAsText) {
  const Json document = load("model:\n  name: x\n  list: [1, two, {k: no}]\n1: one\n");
  EXPECT_EQ(document, Json::parse(R"({"model": {"name": "x", "list": [1, "two", {"k": false}]}, "1": "one"})"));
}

TEST(YamlDocument, BlockScalarEndingInLinesOfSpacesKeepsThemAll) {
  // The line with Y sets the indentation to one space, which each later line loses: two spaces
  // leave one, four leave three. The last line gains a line break although the input ends without
  // one.
  EXPECT_EQ(load(" |\n Y\n  \n  \n    "), Json("Y\n \n \n   \n"));
  EXPECT_EQ(load("a: |\n "), Json::parse(R"({"a": ""})"));
  EXPECT_EQ(load("a: |\n  x\n\n  y\nb: >\n  folded\n  text\n"), Json::parse(R"({"a": "x\n\ny\n", "b": "folded text\n"})"));
}

// Having no content is not an error, so callers must be ready for null where they expect a map.
TEST(YamlDocument, TextsWithoutADocumentGiveNull) {
  for (const char* text : {"", "\n\n", "# only a comment\n", "---\n"}) {
    EXPECT_TRUE(load(text).is_null()) << text;
  }
}

TEST(YamlDocument, RefusesWhatSafeLoadingRefuses) {
  const std::vector<std::string> refused = {
      "a: 1\n---\nb: 2\n",                      // two documents
      "x: !!python/object:os.system 1\n",      // a constructor tag
      "x: !custom 1\n",                        // a local tag
      "x: !!int twelve\n",                     // a standard tag on a value of another type
      "x: [1, 2\n",                            // malformed
      "? [a, b]\n: 1\n",                       // a key that is not a scalar
      "x: 99999999999999999999999\n",          // beyond 64 bits
  };
  for (const std::string& text : refused) {
    EXPECT_THROW(load(text), YamlError) << text;
  }
}

TEST(YamlDocument, AnchorsAreRepeatedByTheirAliases) {
  // An alias may stand for a key too: *n gives the key "k". The space before its colon keeps the
  // colon out of the alias name.
  const Json document = load("base: &b {url: 'http://x', n: 1}\nfirst: *b\nname: &n k\n*n : v\n");
  EXPECT_EQ(document, Json::parse(R"({"base": {"url": "http://x", "n": 1}, "first": {"url": "http://x", "n": 1},
                                      "name": "k", "k": "v"})"));
}

// Each of these once made the reader loop, exhaust memory or overflow the stack; every one must
// end with an error, and no error may quote the text (a key file holds keys).
TEST(YamlDocument, HostileTextsEndWithAnErrorThatQuotesNothing) {
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each level lists the one before it nine times. a0 holds 9 items, a1 81, and a9 would hold
  // 9^10, about 3.5 billion, from a text of only a few hundred characters.
  for (int level = 1; level < 10; ++level) {
    const std::string previous = "*a" + std::to_string(level - 1);
    laughs += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + previous;
    for (int i = 1; i < 9; ++i) laughs += ", " + previous;
    laughs += "]\n";
  }
  // Neither value is written more than 600 lists deep, but with the alias followed b reaches
  // 1,200. Counting the brackets in the text alone would miss that.
  std::string deep_by_alias = "a: &a " + std::string(600, '[') + std::string(600, ']') + "\nb: ";
  deep_by_alias += std::string(600, '[') + "*a" + std::string(600, ']') + "\n";
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"a lone comma", ","},
      {"a tag before a comma", "!,"},
      {"a dash, a carriage return, a comma", "-\r,"},
      {"aliases that multiply", laughs},
      {"lists nested 100,000 deep", std::string(100000, '[')},
      {"maps nested 100,000 deep", [] {
         std::string text;
         for (int i = 0; i < 100000; ++i) text += "{k: ";
         return text;
       }()},
      {"an alias nested below its own depth", deep_by_alias},
      {"an alias of nothing", "a: *missing\n"},
      {"an alias of the node it stands in", "a: &x [*x]\n"},
      {"bytes that are not UTF-8", "a: \xff\n"},
      {"a NUL in a block scalar's header", std::string("a: |\0b\n  sk-SENTINEL-7f3a\n", 26)},
      {"a control character", "a: \x01\n"},
      {"a tag handle holding a key", "openai:\n  default: !sk-SENTINEL-7f3a! x\n"},
      {"a local tag holding a key", "openai:\n  default: !sk-SENTINEL-7f3a x\n"},
      {"an escape holding a key", "openai: \"\\sk-SENTINEL-7f3a\"\n"},
      {"an integer tag on a key", "openai: !!int sk-SENTINEL-7f3a\n"},
  };
  for (const auto& [name, text] : hostile) {
    // Text mode has to refuse these as well, so it still checks a tag such as !!int against its
    // value even though it returns text.
    for (const Scalars scalars : {Scalars::Typed, Scalars::Text}) {
      try {
        load(text, scalars);
        ADD_FAILURE() << name << " was read";
      } catch (const YamlError& e) {
        // Other exception types are not caught here and so fail the test.
        EXPECT_EQ(std::string(e.what()).find("SENTINEL"), std::string::npos) << name << ": " << e.what();
      }
    }
  }
}

TEST(YamlDocument, QuotedTreeReadsBackAsTheSameTexts) {
  const std::vector<std::string> awkward = {
      "yes", "~", "", "12", "0x1F", "1.5", "a: b # c", "'single' and \"double\"", "back\\slash",
      "line\nbreak", "tab\there", "é ü 漢字", "-dash", "[list]", "{map}", "@at", "%percent", " padded ",
      "\x01control",
  };
  Json tree = Json::object();
  for (std::size_t i = 0; i < awkward.size(); ++i) {
    // Uses each text once as an outer key, once as an inner key and once as a value. The inner key
    // is taken from the opposite end of the list: the first text is paired with the last, and the
    // middle one with itself.
    tree[awkward[i]][awkward[awkward.size() - 1 - i]] = awkward[i];
  }
  const std::string written = dump_quoted_text_tree(tree);
  EXPECT_EQ(load(written, Scalars::Text), tree);
  // Holds because keys and values are quoted alike; a plain yes would come back as true in this
  // mode.
  EXPECT_EQ(load(written, Scalars::Typed), tree);
  EXPECT_NE(written.find("\"yes\":"), std::string::npos) << written;
}

// A number, a list and a root that is bare text are each refused rather than turned into text.
TEST(YamlDocument, QuotedTreeHoldsOnlyMapsAndTexts) {
  EXPECT_THROW(dump_quoted_text_tree(Json::parse(R"({"a": {"b": 1}})")), WrongTypeError);
  EXPECT_THROW(dump_quoted_text_tree(Json::parse(R"({"a": ["b"]})")), WrongTypeError);
  EXPECT_THROW(dump_quoted_text_tree(Json("text")), WrongTypeError);
  // An empty tree must be written as an explicit empty map, because an empty text would load as
  // null.
  EXPECT_EQ(load(dump_quoted_text_tree(Json::object())), Json::object());
}

}  // namespace
}  // namespace ravik::llm::yaml
