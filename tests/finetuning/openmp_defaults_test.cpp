/*
 * Checks the path from processor tick counters to an OpenMP thread count: a text sample becomes
 * idle and total ticks, two samples become a number of idle cores, and that number is limited by
 * the usable cores. These steps are tested on fixed numbers. The last test calls
 * settle_openmp_defaults on the real machine, so it can only bound the thread count, and it
 * changes process-wide variables that it removes at the end.
 */
#include "ravik/finetuning/openmp_defaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace ravik::finetuning {
namespace {

// The guest field is a fixed 400, larger than the other counters in use, so adding it by mistake
// would turn a total of 200 into 600.
std::string stat_line(unsigned long long user, unsigned long long idle, unsigned long long iowait,
                      unsigned long long steal) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " " +
         std::to_string(iowait) + " 0 0 " + std::to_string(steal) +
         " 400 0\ncpu0 1 0 0 1 0 0 0 0 0 0\n";
}

TEST(OpenmpDefaults, ReadsTheAggregateLineWithIoWaitIdleAndStealBusy) {
  const auto times = parse_cpu_times(stat_line(100, 50, 10, 40));
  ASSERT_TRUE(times);
  // Idle is 50 + 10 for iowait; the total is 100 + 50 + 10 + 40, with steal counted as busy.
  EXPECT_EQ(times->idle, 60u);
  EXPECT_EQ(times->total, 200u);  // guest time is already counted in user time
  EXPECT_FALSE(parse_cpu_times(""));
  EXPECT_FALSE(parse_cpu_times("intr 1 2 3\ncpu  1 2 3 4\n"));
  EXPECT_FALSE(parse_cpu_times("cpu  0 0 0 0 0 0 0 0\n"));
}

TEST(OpenmpDefaults, IdleCoresAreTheIdleShareOfTheTicksBetweenSamples) {
  // For the second row, 400 of the 800 new ticks are idle, which over 8 cores gives 4.0.
  const CpuTimes before{1000, 4000};
  struct Case {
    CpuTimes after;
    double idle_cores;
  } cases[] = {
      {{1800, 4800}, 8.0},  // every tick idle
      {{1400, 4800}, 4.0},  // half of them
      {{1000, 4800}, 0.0},  // none: busy, or stolen by the host
      {{1000, 4000}, 0.0},  // no time passed
      {{900, 4800}, 0.0},   // counters that went backwards are not believed
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(idle_cores_between(before, c.after, 8), c.idle_cores)
        << c.after.idle << "/" << c.after.total;
  }
}

// A nearly whole core counts as one: 7.8 gives 8 but 7.6 gives 7. With 8 usable cores the floor is
// 2, and the result is at least 1 even when no usable core is reported.
TEST(OpenmpDefaults, ThreadsFollowTheMostlyIdleCoresButKeepAQuarterOfTheUsableOnes) {
  struct Case {
    double idle;
    int usable, threads;
  } cases[] = {
      {8.0, 8, 8}, {7.8, 8, 8}, {7.6, 8, 7},  {4.7, 8, 4}, {3.8, 8, 4},
      {0.0, 8, 2}, {2.6, 8, 2}, {16.0, 4, 4},  // idle cores outside this process's affinity are not
                                               // its own
      {0.0, 2, 1}, {0.0, 1, 1}, {3.0, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(threads_for(c.idle, c.usable), c.threads) << c.idle << " idle of " << c.usable;
  }
}

TEST(OpenmpDefaults, TheUsersSettingsWinAndOnlyMissingOnesAreSet) {
  ::setenv("OMP_WAIT_POLICY", "ACTIVE", 1);
  ::setenv("OMP_NUM_THREADS", "3", 1);
  // False means nothing had to be set, as both variables were already there.
  EXPECT_FALSE(settle_openmp_defaults());
  EXPECT_STREQ(std::getenv("OMP_WAIT_POLICY"), "ACTIVE");
  EXPECT_STREQ(std::getenv("OMP_NUM_THREADS"), "3");

  ::unsetenv("OMP_NUM_THREADS");
  EXPECT_TRUE(settle_openmp_defaults());
  EXPECT_STREQ(std::getenv("OMP_WAIT_POLICY"), "ACTIVE");
  const int threads = std::stoi(std::getenv("OMP_NUM_THREADS"));
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, static_cast<int>(std::thread::hardware_concurrency()));

  ::unsetenv("OMP_WAIT_POLICY");
  // OMP_NUM_THREADS is still there from the previous call, so only the policy is filled in and the
  // earlier count must survive.
  EXPECT_TRUE(settle_openmp_defaults());
  EXPECT_STREQ(std::getenv("OMP_WAIT_POLICY"), "PASSIVE");
  EXPECT_EQ(std::stoi(std::getenv("OMP_NUM_THREADS")), threads);
  ::unsetenv("OMP_WAIT_POLICY");
  ::unsetenv("OMP_NUM_THREADS");
}

}  // namespace
}  // namespace ravik::finetuning
