/*
 * Drives SimpleLLMDetector::detect against a scripted model and checks both what it returns and
 * what it logs. Each test first tells the model how to reply, then calls detect, then reads the
 * returned list, the captured log records and, in one test, the prompts the model received. The
 * fixture's parts share the process's logging, so a test that calls detect repeatedly and counts
 * records must clear the capture between calls.
 */
#include "ravik/atom_detectors/plain_finder.h"

#include <gtest/gtest.h>

#include "ravik/log.h"
#include "tests/atom_detectors/detection_model.h"
#include "tests/llm/scratch_log.h"

namespace ravik::atom_detectors {
namespace {

// The adjacent raw strings join into one JSON object. The model is named under "model_name" here
// but comes out under "model" in the detection.
constexpr const char* kAnswer =
    R"({"provider": "openai", "model_name": "gpt-4o", "framework": "openai", "confidence": 0.85, )"
    R"("line_number": 12})";

class SimpleLLMDetectorTest : public ::testing::Test {
 protected:
  // Keeps only the texts logged under the detector's own logger name, in the order they were
  // captured. Without the filter, records from other loggers, such as the gateway's on a failed
  // call, would upset the counts the tests make.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
      if (record.logger == "ravik.atom_detectors.plain_finder") out.push_back(record.message);
    }
    return out;
  }

  // Members are built from top to bottom and destroyed in reverse, so the detector is created
  // last, when the log folder, the model and the capture are in place, and goes away first.
  ravik::testing::ScratchLog log_folder;
  ravik::testing::DetectionModel model;
  log::CaptureSink capture;
  const SimpleLLMDetector detector;
};

TEST_F(SimpleLLMDetectorTest, AnswerBecomesOneDetectionAndEveryCallAsksAnew) {
  model.answer(kAnswer);
  const std::string code = "import openai\n\nclient.chat.completions.create(model='gpt-4o', messages={'a': 1})\n";
  const std::vector<Json> first = detector.detect(code);
  const std::vector<Json> second = detector.detect(code);

  ASSERT_EQ(first.size(), 1u);
  // The id differs on each call, so it is taken out before the rest is compared as text. Comparing
  // text also pins the key order and the way 0.85 is written.
  Json without_id = first[0];
  without_id.erase("id");
  EXPECT_EQ(dumps(without_id), R"({"provider": "openai", "model": "gpt-4o", "framework": "openai", )"
                               R"("confidence": 0.85, "detector": "SimpleLLMDetector", "line_number": 12})");
  // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(first[0]["id"].get<std::string>().size(), 36u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0]["id"], first[0]["id"]);
  // Two equal entries show that the second call reached the model again instead of reusing the
  // first answer.
  EXPECT_EQ(model.prompts(), (std::vector<std::string>{code, code})) << "the whole text, unchanged, once per call";
  EXPECT_TRUE(messages().empty());
}

// Runs each answer through one detector and expects either a single detection or an empty list. A
// missing line number becomes 1, " 7" becomes 7 and 12.0 becomes 12, while null, "six" and 6.5 are
// refused. Numbers, booleans and null given as provider, model or framework come out as null, but
// a list or map there refuses the answer.
TEST_F(SimpleLLMDetectorTest, AnswersAreTakenAsTheyStandOrRefusedWithOneRecord) {
  // The two expectations are independent: the answers "null" and "{}" give no detection and no
  // record either, so an empty result alone doesn't imply a logged error.
  const struct {
    const char* answer;
    const char* detection;  // without "id" and "detector"; null: no detection
    const char* record;     // the start of the one record logged, or "" for none
  } cases[] = {
      {R"({"provider": "p", "model_name": "m", "framework": "f", "confidence": 0.1})",
       R"({"provider": "p", "model": "m", "framework": "f", "confidence": 0.1, "line_number": 1})", ""},
      {R"({"provider": "p", "model_name": "m", "framework": "f", "confidence": "high", "line_number": null})",
       nullptr, "Error processing content: 'line_number' must be an integer, not null"},
      {R"({"provider": "p", "model_name": "m", "framework": "f", "confidence": 1, "line_number": "six"})",
       nullptr, "Error processing content: 'line_number' must be an integer, not \"six\""},
      {R"({"provider": "p", "model_name": "m", "framework": "f", "confidence": 1, "line_number": 6.5})",
       nullptr, "Error processing content: 'line_number' must be an integer, not 6.5"},
      {"\n  {\"provider\": 1, \"model_name\": true, \"framework\": null, \"confidence\": 2, \"line_number\": "
       "\" 7\"}\n\n",
       R"({"provider": null, "model": null, "framework": null, "confidence": 2, "line_number": 7})", ""},
      {R"({"provider": "p", "model_name": "m", "framework": "f", "confidence": 1, "line_number": 12.0})",
       R"({"provider": "p", "model": "m", "framework": "f", "confidence": 1, "line_number": 12})", ""},
      {R"({"pattern_type": "x", "provider": "p", "extra": [1], "model_name": "m", "framework": "f", )"
       R"("confidence": 1})",
       R"({"provider": "p", "model": "m", "framework": "f", "confidence": 1, "line_number": 1})", ""},
      {"null", nullptr, ""},
      {"{}", nullptr, ""},
      {R"({"provider": "p", "model": "m", "framework": "f", "confidence": 1})", nullptr,
       "Error processing content: 'model_name'"},
      {R"({"provider": "p", "model_name": "m", "framework": "f"})", nullptr,
       "Error processing content: 'confidence'"},
      {R"({"provider": ["p"], "model_name": "m", "framework": "f", "confidence": 1})", nullptr,
       "Error processing content: 'provider' must be a single JSON value, not a list"},
      {R"({"provider": "p", "model_name": {"id": "m"}, "framework": "f", "confidence": 1})", nullptr,
       "Error processing content: 'model_name' must be a single JSON value, not a dict"},
      {R"({"provider": "p", "model_name": "m", "framework": "f", "confidence": 1, "line_number": [3]})", nullptr,
       "Error processing content: 'line_number' must be a single JSON value, not a list"},
      {R"([{"provider": "p", "model_name": "m", "framework": "f", "confidence": 1}])", nullptr,
       "LLM analysis failed: expected the answer to be a dict, got list"},
      {R"("a text")", nullptr, "LLM analysis failed: expected the answer to be a dict, got str"},
      {R"(Here it is: {"provider": "p", "model_name": "m", "framework": "f", "confidence": 1})", nullptr,
       "LLM analysis failed: "},
      {"```json\n{\"provider\": \"p\", \"model_name\": \"m\", \"framework\": \"f\", \"confidence\": 1}\n```",
       nullptr, "LLM analysis failed: "},
  };
  for (const auto& c : cases) {
    model.answer(c.answer);
    // Drops what the previous case logged; otherwise the count of one record below would fail from
    // the second refused answer on.
    capture.clear();
    const std::vector<Json> found = detector.detect("code");
    if (c.detection == nullptr) {
      EXPECT_TRUE(found.empty()) << c.answer;
    } else {
      ASSERT_EQ(found.size(), 1u) << c.answer;
      Json rest = found[0];
      // The id is random and the detector name is the same in each case, so both are left out of
      // the table and removed here.
      rest.erase("id");
      rest.erase("detector");
      EXPECT_EQ(dumps(rest), c.detection) << c.answer;
    }
    const auto records = messages();
    if (std::string(c.record).empty()) {
      EXPECT_TRUE(records.empty()) << c.answer;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.answer;
      // Only the start is compared, because for text that is not JSON the table gives just the
      // prefix and leaves the parser's own wording open.
      EXPECT_TRUE(records[0].starts_with(c.record)) << c.answer << " logged " << records[0];
    }
  }
}

// A failed request must not escape detect as an exception: the caller gets an empty list, as for
// an unusable answer, and the log tells the cases apart.
TEST_F(SimpleLLMDetectorTest, FailedModelCallIsLoggedAsAFailedAnalysis) {
  model.fail_with_status(500);
  EXPECT_TRUE(detector.detect("code").empty());
  const auto records = messages();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("LLM analysis failed: ")) << records[0];
  // This count covers error records of all loggers, unlike messages(), which is why it is 2 here
  // and 1 above.
  EXPECT_EQ(capture.messages(log::Level::Error).size(), 2u) << "the gateway's own record, then this detector's";
}

}  // namespace
}  // namespace ravik::atom_detectors
