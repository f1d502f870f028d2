/*
 * Checks the factory that turns a provider key into a tuner: which concrete type a key yields,
 * that two calls share no object or uploaded data, and that a key outside the known four throws
 * InvalidValueError quoting it unaltered.
 */
#include "ravik/finetuning/trainers/tuner_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/finetuning/trainers/cloud_tuner.h"
#include "ravik/finetuning/trainers/gpu_rental_tuner.h"
#include "ravik/finetuning/trainers/home_tuner.h"
#include "ravik/finetuning/trainers/marketplace_tuner.h"

namespace ravik::finetuning::trainers {
namespace {

// A pointer cast yields null on a mismatch instead of throwing, so a wrong type or a null tuner
// both give false.
template <class Expected>
bool is_a(const std::unique_ptr<TunerBase>& tuner) {
  return dynamic_cast<const Expected*>(tuner.get()) != nullptr;
}

TEST(GetTrainer, EachKeyBuildsItsBackEnd) {
  EXPECT_TRUE(is_a<CloudTuner>(get_trainer("gcp")));
  EXPECT_TRUE(is_a<GpuRentalTuner>(get_trainer("runpod")));
  EXPECT_TRUE(is_a<MarketplaceTuner>(get_trainer("vastai")));
  EXPECT_TRUE(is_a<HomeTuner>(get_trainer("local")));
}

TEST(GetTrainer, EveryCallBuildsAnIndependentTrainer) {
  const auto first = get_trainer("local");
  const auto second = get_trainer("local");
  // Both trainers are alive here, so equal addresses could not come from reused memory.
  ASSERT_NE(first.get(), second.get());
  first->upload_data(std::make_shared<const Json>(Json::array({{{"input", {{"text", "a"}}}, {"output", {{"text", "b"}}}}})));
  EXPECT_NE(dynamic_cast<const HomeTuner&>(*first).training_examples(), nullptr);
  EXPECT_EQ(dynamic_cast<const HomeTuner&>(*second).training_examples(), nullptr);
}

TEST(GetTrainer, AnyOtherKeyIsRefusedWithTheKeyAsPassed) {
  // Near misses show that matching is exact: no case folding, no trimming, and no prefixes such as
  // "vast" for "vastai".
  for (const std::string key : {"Local", "GCP", "local ", " runpod", "", "aws", "vast"}) {
    try {
      get_trainer(key);
      ADD_FAILURE() << "accepted '" << key << "'";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Unknown provider: " + key);
    }
  }
}

}  // namespace
}  // namespace ravik::finetuning::trainers
