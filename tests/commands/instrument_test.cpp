/*
 * Checks that instrument prints one completion line and logs its three steps in order.
 */
#include "ravik/commands/instrument.h"

#include <gtest/gtest.h>

#include "ravik/log.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

TEST(Instrument, ReportsCompletionAndLogsEachStep) {
  log::CaptureSink capture;
  ravik::testing::OutputCapture output;
  instrument();
  EXPECT_EQ(output.text(), "Instrumenting Complete\n");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Starting instrumentation", "Instrumenting CodeBase",
                                                          "Instrumentation complete"}));
  // Filtering by level leaves only the middle message, so the other two must have a different
  // level.
  EXPECT_EQ(capture.messages(log::Level::Debug), std::vector<std::string>{"Instrumenting CodeBase"});
}

}  // namespace
}  // namespace ravik::commands
