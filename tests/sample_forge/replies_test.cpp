// The tolerant readers of model replies: which reading of a reply is accepted, what comes back,
// and what a hopeless reply leaves in the log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/log.h"
#include "ravik/sample_forge/sample_forge.h"
#include "tests/llm/scratch_log.h"

namespace ravik {
namespace {

// These are the texts of the thrown errors. The log's last line is worded differently and also
// quotes the reply, so the two are checked separately.
constexpr const char* kSemanticFailure = "Could not parse semantic JSON from LLM response after trying all strategies";
constexpr const char* kDatasetFailure = "Could not parse JSON from LLM response after trying all strategies";

// One reply with its outcome. Since null in `expected` stands for refusal, a case cannot ask for a
// parser that returns null.
struct ReplyCase {
  const char* label;
  std::string reply;
  Json expected;          // null when the reply must be refused
  std::string last_line;  // the parser's last log message
};

// Runs tables of replies through either parser and compares the result, the thrown error and the
// last log line.
class ReplyParsers : public ::testing::Test {
 protected:
  // Keeps the parser's own logger, so lines logged elsewhere cannot shift the positions that the
  // tests index.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    for (const auto& record : capture_.records()) {
      if (record.logger == "ravik.sample_forge") lines.push_back(record.message);
    }
    return lines;
  }

  // A template because the two parsers are passed as different callables, a function and a lambda;
  // what they return has to convert to `Json` for the comparison.
  template <class Parse>
  void check(const std::vector<ReplyCase>& cases, Parse parse, const char* failure) {
    for (const ReplyCase& c : cases) {
      SCOPED_TRACE(c.label);
      // Without this, a parser that logged nothing would be judged by the last line of the
      // previous case.
      capture_.clear();
      if (c.expected.is_null()) {
        try {
          parse(c.reply);
          // Non-fatal, so the log check below and the remaining cases still run.
          ADD_FAILURE() << "accepted";
        } catch (const InvalidValueError& error) {
          EXPECT_STREQ(error.what(), failure);
        }
      } else {
        EXPECT_EQ(Json(parse(c.reply)), c.expected);
      }
      // Fatal on purpose: calling `back()` on an empty vector is undefined, so the table stops
      // here if nothing was logged.
      ASSERT_FALSE(messages().empty());
      EXPECT_EQ(messages().back(), c.last_line);
    }
  }

  // Declared before the capture, so it is set up first and outlives it, as members are destroyed
  // in reverse order.
  ravik::testing::ScratchLog log_folder_;
  log::CaptureSink capture_;
};

TEST_F(ReplyParsers, SemanticReplyIsTakenFromTheFirstReadingThatHoldsADescription) {
  // The extra key shows that the whole object comes back, not just the description inside it.
  const Json described = {{"template_semantics", {{"template_purpose", "care tips"}}}, {"extra", 1}};
  const std::string object = dumps(described);
  const auto accepted = [](const char* strategy) {
    return std::string("Successfully parsed semantic response using strategy '") + strategy + "'";
  };
  // The strategy named in each accepted line is the first whose reading holds the key, so it also
  // shows that the earlier ones failed. "JSON" in capitals is not stripped as a fence tag and
  // falls through to object extraction. A null description passes, because the key's presence is
  // what counts. Two objects are refused: extraction does not settle for the first of them.
  check(
      {
          {"plain object, other keys kept", object, described, accepted("direct")},
          {"json fence", "```json\n" + object + "\n```", described, accepted("clean_markdown")},
          {"bare fence", "  ```\n" + object + "\n```  ", described, accepted("clean_markdown")},
          {"prose around", "Here it is:\n" + object + "\nHope that helps.", described, accepted("extract_object")},
          {"prose around a fence", "Sure!\n```json\n" + object + "\n```\nBye", described, accepted("extract_object")},
          {"capitalised fence tag", "```JSON\n" + object + "\n```", described, accepted("extract_object")},
          {"array around the object", "[" + object + "]", described, accepted("extract_object")},
          {"null description", R"({"template_semantics": null})", Json{{"template_semantics", nullptr}},
           accepted("direct")},
          {"two objects in prose", object + " and also " + object, nullptr,
           "All semantic parsing strategies failed. Raw response: '" + object + " and also " + object + "'"},
          {"no description key", R"({"a": 1})", nullptr,
           R"(All semantic parsing strategies failed. Raw response: '{"a": 1}')"},
          {"empty", "", nullptr, "All semantic parsing strategies failed. Raw response: ''"},
          {"fence marks only", "```json```", nullptr, "All semantic parsing strategies failed. Raw response: '```json```'"},
      },
      parse_semantic_response, kSemanticFailure);
}

TEST_F(ReplyParsers, SemanticReadingsAreLoggedInOrder) {
  EXPECT_THROW(parse_semantic_response(R"({"a": 1})"), InvalidValueError);
  // A reply that parses but lacks the key passes through all four strategies, with two lines for
  // each: 1 + 4 × 2 + 1 = 10 lines, in this order.
  std::vector<std::string> expected = {"Parsing semantic analysis response"};
  for (const char* strategy : {"direct", "clean_markdown", "extract_object", "clean_and_extract"}) {
    expected.push_back(std::string("Trying semantic strategy '") + strategy + "'");
    expected.push_back("Missing 'template_semantics' key in response");
  }
  expected.push_back(R"(All semantic parsing strategies failed. Raw response: '{"a": 1}')");
  EXPECT_EQ(messages(), expected);

  capture_.clear();
  // The first two readings give an array and are turned down for their type. The third takes the
  // object out of it, so the fourth is never tried. The description is an empty object, which is
  // enough.
  parse_semantic_response(R"([{"template_semantics": {}}])");
  const std::vector<std::string> array_first = {
      "Parsing semantic analysis response",
      "Trying semantic strategy 'direct'",
      "Result is not a dict: array",
      "Trying semantic strategy 'clean_markdown'",
      "Result is not a dict: array",
      "Trying semantic strategy 'extract_object'",
      "Successfully parsed semantic response using strategy 'extract_object'",
  };
  EXPECT_EQ(messages(), array_first);

  capture_.clear();
  EXPECT_THROW(parse_semantic_response("not json"), InvalidValueError);
  const auto lines = messages();
  // The same ten-line layout: the outcome of strategy n, counted from 1, stands at index 2n, so 2
  // belongs to the first and 8 to the fourth.
  ASSERT_EQ(lines.size(), 10u);
  // `rfind` with position 0 tests for a prefix. The text after it comes from the JSON parser and
  // is left unchecked.
  EXPECT_EQ(lines[2].rfind("Semantic strategy 'direct' failed: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[8].rfind("Semantic strategy 'clean_and_extract' failed: ", 0), 0u) << lines[8];
}

TEST_F(ReplyParsers, DatasetReplyIsRepairedOrRecoveredAsFarAsItCanBe) {
  // The count covers the items that were kept, so a reply of three entries with one usable item
  // reports 1.
  const auto accepted = [](const char* strategy, int count) {
    return std::string("Successfully parsed JSON using strategy '") + strategy + "' with " + std::to_string(count) +
           " valid items";
  };
  // Replies rescued object by object end with this line and not with the name of a strategy.
  const auto recovered = [](int count) {
    return "Recovered " + std::to_string(count) + " objects using partial parsing";
  };
  const std::string pair = R"([{"input": "a", "output": "b"}, {"input": "c", "output": {"k": 1}}])";
  const Json pair_items = Json::parse(pair);
  // The same array is accepted when it is the whole reply and refused once prose surrounds it, as
  // the two cases using it show.
  const std::string nested = R"([{"input": {"items": [{"a": 1}]}, "output": "x"}])";
  // An item is kept when it has both an input and an output key, even if the output is null;
  // `{"input": "b"}` and 3 are dropped. A reply left with no items is refused, though `[]` is
  // valid JSON. Partial recovery passes over `{"bad": }` and returns the objects on either side of
  // it, and it turns a single object into a list of one. The last case fixes how the log quotes a
  // reply: an apostrophe switches the quotes to double ones, and the line break is escaped.
  check(
      {
          {"items without output are dropped",
           R"([{"input": "a", "output": null, "rank": 2}, {"input": "b"}, 3])",
           Json::parse(R"([{"input": "a", "output": null, "rank": 2}])"), accepted("direct", 1)},
          {"fenced", "```json\n" + pair + "\n```", pair_items, accepted("clean_markdown", 2)},
          {"prose around", "Examples:\n" + pair + "\nEnjoy", pair_items, accepted("extract_array", 2)},
          {"missing comma between objects", R"([{"input": 1, "output": 2} {"input": 3, "output": 4}])",
           Json::parse(R"([{"input": 1, "output": 2}, {"input": 3, "output": 4}])"), accepted("fix_issues", 2)},
          {"bare quotes inside a string", R"x([{"input": 1, "output": "say "hi" now"}])x",
           Json::parse(R"([{"input": 1, "output": "say \"hi\" now"}])"), accepted("fix_issues", 1)},
          {"trailing comma with string values", R"([{"input": "a", "output": "b"},])",
           Json::parse(R"([{"input": "a", "output": "b"}])"), recovered(1)},
          {"single object", R"({"input": 1, "output": 2})", Json::parse(R"([{"input": 1, "output": 2}])"),
           recovered(1)},
          {"objects in prose", R"(First {"input": "a", "output": "b"} then {"bad": } and {"input": "c", "output": {"d": 1}})",
           Json::parse(R"([{"input": "a", "output": "b"}, {"input": "c", "output": {"d": 1}}])"), recovered(2)},
          {"deep items in a bare array", nested, Json::parse(nested), accepted("direct", 1)},
          {"deep items in prose", "Here: " + nested + " done", nullptr,
           R"(All JSON parsing strategies failed. Raw response: 'Here: [{"input": {"items": [{"a": 1}]}, "output": "x"}] done')"},
          {"empty array", "[]", nullptr, "All JSON parsing strategies failed. Raw response: '[]'"},
          {"numbers", "[1, 2]", nullptr, "All JSON parsing strategies failed. Raw response: '[1, 2]'"},
          {"empty", "", nullptr, "All JSON parsing strategies failed. Raw response: ''"},
          {"prose with quotes and a line break", "It's\nnot \u00e9 JSON", nullptr,
           "All JSON parsing strategies failed. Raw response: \"It's\\nnot \u00e9 JSON\""},
      },
      [](const std::string& reply) { return robust_json_parse(reply); }, kDatasetFailure);
}

TEST_F(ReplyParsers, DatasetReadingsAreLoggedOnlyWhenTheyFailToParse) {
  // `[]` parses but holds no items, and that is passed over silently: the four strategies leave
  // one line each. The semantic parser differs here, as it logs a reason for such a reading.
  EXPECT_THROW(robust_json_parse("[]"), InvalidValueError);
  const std::vector<std::string> expected = {
      "Attempting to parse JSON from LLM response",
      "Trying strategy 'direct'",
      "Trying strategy 'clean_markdown'",
      "Trying strategy 'extract_array'",
      "Trying strategy 'fix_issues'",
      "Attempting partial JSON recovery",
      "All JSON parsing strategies failed. Raw response: '[]'",
  };
  EXPECT_EQ(messages(), expected);

  capture_.clear();
  robust_json_parse(R"(Here {"input": 1, "output": 2} done)");
  const auto lines = messages();
  // Here the strategies fail to parse, which adds a failure line to each: 1 + 4 × 2, then the
  // recovery attempt and its result, make 11.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[2].rfind("Strategy 'direct' failed: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[8].rfind("Strategy 'fix_issues' failed: ", 0), 0u) << lines[8];
  EXPECT_EQ(lines[9], "Attempting partial JSON recovery");
  EXPECT_EQ(lines[10], "Recovered 1 objects using partial parsing");
}

TEST_F(ReplyParsers, ALongHopelessReplyShowsOnlyItsStart) {
  // The log quotes the first 500 of these 2000 characters. The y's fill the last 500, so a cut
  // taken from the wrong end would show, as would a longer one.
  const std::string reply = std::string(1500, 'x') + std::string(500, 'y');
  EXPECT_THROW(parse_semantic_response(reply), InvalidValueError);
  EXPECT_EQ(messages().back(), "All semantic parsing strategies failed. Raw response: '" + std::string(500, 'x') + "'");
  // The log is not cleared in between; `back()` reads the newest line, which now belongs to the
  // second parser.
  EXPECT_THROW(robust_json_parse(reply), InvalidValueError);
  EXPECT_EQ(messages().back(), "All JSON parsing strategies failed. Raw response: '" + std::string(500, 'x') + "'");
}

}  // namespace
}  // namespace ravik
