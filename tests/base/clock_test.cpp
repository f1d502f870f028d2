/*
 * Compares now() with std::time and checks the shape of formatted local time, so no expected time
 * is hard-coded.
 */
#include "ravik/base/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace ravik::clock {
namespace {

TEST(Clock, NowIsEpochSecondsWithFraction) {
  // Whole seconds drop the fraction, so a later now() shouldn't fall below this.
  const double before = static_cast<double>(std::time(nullptr));
  const double now_value = now();
  EXPECT_GE(now_value, before);
  EXPECT_LT(now_value, before + 2.0);
}

TEST(Clock, LocalTimeTextUsesStrftime) {
  const std::string text = local_time_text("%Y-%m-%d %H:%M:%S");
  ASSERT_EQ(text.size(), 19u) << text;
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[13], ':');
  // An empty format must give empty text.
  EXPECT_EQ(local_time_text(""), "");
}

}  // namespace
}  // namespace ravik::clock
