/*
 * Checks Trainer through its return values and its log lines. Tests of the log put a CaptureSink
 * in place before the calls and compare what trainer_lines() returns, so text, level and order all
 * count. Training and evaluation are expected to give the same metrics whatever the arguments, and
 * saving and loading to leave the disk alone.
 */
#include "ravik/trainer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ravik/base/paths.h"
#include "ravik/log.h"
#include "tests/support/scratch_dir.h"

namespace ravik {
namespace {

using ::testing::ElementsAre;
using testing_support::ScratchDir;

// An Info record becomes "I:" and its message, another level "?:", so a wrong level fails the
// comparison like a wrong text. Records of other loggers are dropped.
std::vector<std::string> trainer_lines(const log::CaptureSink& capture) {
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.logger == "ravik.trainer") lines.push_back((record.level == log::Level::Info ? "I:" : "?:") + record.message);
  }
  return lines;
}

TEST(Trainer, ConstructionKeepsBothFieldsAndLogsThem) {
  log::CaptureSink capture;
  const Trainer trainer("tiny-detector", "data/train.json");
  EXPECT_EQ(trainer.model_name(), "tiny-detector");
  EXPECT_EQ(trainer.dataset_path(), "data/train.json");
  EXPECT_THAT(trainer_lines(capture), ElementsAre("I:Initialized trainer for model tiny-detector with dataset data/train.json"));
}

TEST(Trainer, TrainLogsItsArgumentsAndReportsFixedMetrics) {
  // Made before a sink exists, so the construction line is not among those compared below.
  const Trainer trainer("m", "d");
  struct Case {
    std::function<Json()> call;
    const char* start;
  };
  // Zero and negative values are logged as given, neither refused nor adjusted.
  const std::vector<Case> cases = {
      {[&] { return trainer.train(); }, "I:Starting training for 3 epochs with batch size 8"},
      {[&] { return trainer.train(0, 0); }, "I:Starting training for 0 epochs with batch size 0"},
      {[&] { return trainer.train(-2, 64); }, "I:Starting training for -2 epochs with batch size 64"},
  };
  for (const auto& c : cases) {
    // A new sink for each case holds the lines of that call alone.
    log::CaptureSink capture;
    const Json metrics = c.call();
    // Compared as text, so the order of the keys counts too. The log line shows the same metrics
    // in Python's spelling, with single quotes.
    EXPECT_EQ(dumps(metrics), R"({"loss": 0.1, "accuracy": 0.95})");
    EXPECT_THAT(trainer_lines(capture),
                ElementsAre(c.start, "I:Training completed with metrics: {'loss': 0.1, 'accuracy': 0.95}"));
  }
}

TEST(Trainer, EvaluateCountsTheExamplesAndReportsFixedMetrics) {
  const Trainer trainer("m", "d");
  // The count is the length of the array: the second one has 3 elements, the empty object
  // included.
  for (const auto& [test_data, count] : std::vector<std::pair<Json, int>>{{Json::array(), 0}, {Json::parse(R"([{"x": 1}, {}, {"y": [2]}])"), 3}}) {
    log::CaptureSink capture;
    EXPECT_EQ(dumps(trainer.evaluate(test_data)), R"({"precision": 0.92, "recall": 0.88})");
    EXPECT_THAT(trainer_lines(capture),
                ElementsAre("I:Evaluating model on " + std::to_string(count) + " test examples",
                            "I:Evaluation completed with metrics: {'precision': 0.92, 'recall': 0.88}"));
  }
}

// Each result is changed before the call is repeated. If the trainer handed out a shared object,
// the second result would show a loss of 9.0 or lack "recall".
TEST(Trainer, ReturnedMetricsAreTheCallersOwn) {
  const Trainer trainer("m", "d");
  auto metrics = trainer.train();
  metrics["loss"] = 9.0;
  metrics["extra"] = true;
  EXPECT_EQ(dumps(trainer.train()), R"({"loss": 0.1, "accuracy": 0.95})");
  auto evaluation = trainer.evaluate(Json::array());
  evaluation.erase("recall");
  EXPECT_EQ(dumps(trainer.evaluate(Json::array())), R"({"precision": 0.92, "recall": 0.88})");
}

TEST(Trainer, SavingAndLoadingOnlyLogAndTouchNoFile) {
  ScratchDir scratch;
  // Neither the folders nor the file to load exist, so real file access would fail or leave a
  // trace.
  const auto missing_folder_file = scratch / "not/there/model.bin";
  const auto missing_file = scratch / "absent.bin";
  const Trainer trainer("m", "d");
  log::CaptureSink capture;
  trainer.save_model(missing_folder_file);
  trainer.load_model(missing_file);
  EXPECT_THAT(trainer_lines(capture),
              ElementsAre("I:Saving model to " + missing_folder_file, "I:Model saved successfully",
                          "I:Loading model from " + missing_file, "I:Model loaded successfully"));
  // Looks at the topmost folder, so that even a parent folder created without the file is noticed.
  EXPECT_FALSE(paths::exists(scratch / "not"));
  EXPECT_FALSE(paths::exists(missing_file));
}

}  // namespace
}  // namespace ravik
