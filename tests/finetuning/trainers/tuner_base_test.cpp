/*
 * Runs one table of named tuner operations against two kinds of object. The plain base class must
 * throw NotImplementedError with an empty message from each of them, while the three remote back
 * ends must take the same calls without throwing, logging or changing the examples. The second
 * test picks operations by table index, so the table and its call orders belong together.
 */
#include "ravik/finetuning/trainers/tuner_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/finetuning/trainers/cloud_tuner.h"
#include "ravik/finetuning/trainers/gpu_rental_tuner.h"
#include "ravik/finetuning/trainers/marketplace_tuner.h"
#include "ravik/log.h"

namespace ravik::finetuning::trainers {
namespace {

using Operation = std::function<void(TunerBase&)>;

const TrainingExamples kExamples = std::make_shared<const Json>(Json::parse(R"([
  {"input": {"text": "a"}, "output": {"text": "b"}},
  {"input": {"question": "why"}, "output": {"text": "because", "score": 1}}
])"));

// Rows are addressed by position further down: {0, 1, 3, 4} means launch, upload, train, shut
// down, and 2 is the upload of an empty array. Append new rows at the end, or those orders change
// meaning.
const std::vector<std::pair<std::string, Operation>> kOperations = {
    {"launch_instance", [](TunerBase& tuner) { tuner.launch_instance(); }},
    {"upload_data", [](TunerBase& tuner) { tuner.upload_data(kExamples); }},
    {"upload_data(empty)", [](TunerBase& tuner) { tuner.upload_data(std::make_shared<const Json>(Json::array())); }},
    {"run_training", [](TunerBase& tuner) { tuner.run_training(); }},
    {"shutdown", [](TunerBase& tuner) { tuner.shutdown(); }},
};

TEST(TunerBase, EveryOperationRaisesNotImplementedWithAnEmptyMessageOnEveryCall) {
  TunerBase tuner;
  for (const auto& [name, operation] : kOperations) {
    for (int call = 0; call < 2; ++call) {
      try {
        operation(tuner);
        // This does not end the test, so the remaining operations are still tried.
        ADD_FAILURE() << name << " returned";
      } catch (const NotImplementedError& error) {
        EXPECT_STREQ(error.what(), "") << name;
      }
    }
  }
}

struct RemoteBackEnd {
  const char* name;
  std::function<std::unique_ptr<TunerBase>()> make;
};

const std::vector<RemoteBackEnd> kRemoteBackEnds = {
    {"GpuRentalTuner", [] { return std::make_unique<GpuRentalTuner>(); }},
    {"CloudTuner", [] { return std::make_unique<CloudTuner>(); }},
    {"MarketplaceTuner", [] { return std::make_unique<MarketplaceTuner>(); }},
};

TEST(RemoteBackEnds, AcceptEveryOperationInAnyOrderSilentlyAndLeaveTheExamplesAlone) {
  // Copied by value, because a second pointer to the same Json would show no difference after a
  // change.
  const Json examples_before = *kExamples;
  // The job order first, then orders a careless caller might use.
  const std::vector<std::vector<std::size_t>> orders = {{0, 1, 3, 4}, {4, 0}, {3, 1}, {0, 0, 2, 4, 4}};
  for (const auto& back_end : kRemoteBackEnds) {
    for (const auto& order : orders) {
      log::CaptureSink capture;
      const std::unique_ptr<TunerBase> tuner = back_end.make();  // used through the interface
      for (const auto index : order) {
        EXPECT_NO_THROW(kOperations[index].second(*tuner)) << back_end.name << " " << kOperations[index].first;
      }
      EXPECT_TRUE(capture.records().empty()) << back_end.name;
    }
  }
  EXPECT_EQ(*kExamples, examples_before);
}

}  // namespace
}  // namespace ravik::finetuning::trainers
