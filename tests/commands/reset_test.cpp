#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "ravik/base/errors.h"
#include "ravik/commands/wipe_store.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"
#include "tests/support/pty_session.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

using db::store_testing::StoreTest;
using ravik::testing::OutputCapture;
using ravik::testing::StdinFeed;

class ResetTest : public StoreTest {
 protected:
  struct Outcome {
    int status;
    std::string output;  // standard output
    std::string help;    // what the program writes to its own output stream
    std::string err;
  };

  // Runs `ravik reset ...` with nothing to read on standard input.
  static Outcome run_command(std::vector<const char*> argv) {
    argv.insert(argv.begin(), "ravik");
    auto program = cli::make_program();
    cli::add_command(*program, reset_command());
    StdinFeed no_answers("");
    OutputCapture output;
    std::ostringstream out, err;
    const int status = cli::run(*program, static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, output.text(), out.str(), err.str()};
  }
};

TEST_F(ResetTest, EmptiesTheStoreAtOnceWithOrWithoutForce) {
  for (const auto& argv : std::vector<std::vector<const char*>>{{"reset"}, {"reset", "--force"}}) {
    db::save_project({{"repo_path", "/repos/alpha"}, {"timestamp", 1}, {"atoms", Json::array()}});
    ASSERT_EQ(count("projects"), 1);
    const Outcome outcome = run_command(argv);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.output, "Database reset successful!\n");
    EXPECT_EQ(count("projects"), 0);
    EXPECT_EQ(count("atoms"), 0);
  }
}

TEST_F(ResetTest, FailedResetIsReportedThreeWays) {
  db::set_database_path_for_tests(scratch_ / "missing-folder/ravik.db");
  const Outcome outcome = run_command({"reset"});
  EXPECT_EQ(outcome.status, 1);
  const std::string reason = "unable to open database file";
  EXPECT_EQ(outcome.output, "Database reset failed: " + reason + "\n");
  EXPECT_EQ(outcome.err, "Error: Failed to reset database: " + reason + "\n");
  EXPECT_TRUE(logged_line("ERROR Database reset failed: " + reason));
}

TEST_F(ResetTest, OutcomeLinesAreBoldOnATerminal) {
  const std::string missing = scratch_ / "missing-folder/ravik.db";
  ravik::testing::PtySession session([missing] {
    unsetenv("NO_COLOR");
    reset(false);
    db::set_database_path_for_tests(missing);
    try {
      reset(true);
    } catch (const CommandError&) {
      return 0;
    }
    return 1;
  });
  ASSERT_EQ(session.wait_exit(), 0) << session.screen();
  EXPECT_EQ(session.screen(),
            "\x1b[1;32mDatabase reset successful!\x1b[0m\r\n"
            "\x1b[1;31mDatabase reset failed: unable to open database file\x1b[0m\r\n");
}

TEST_F(ResetTest, HelpNamesTheWarningAndTheFlag) {
  const Outcome outcome = run_command({"reset", "--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  for (const char* expected : {"Reset the database to the current schema.\n\nWARNING: This will delete all existing "
                               "data.\n\nArgs:\n    force: If True, reset without confirmation\n",
                               "--force", "Force reset without confirmation"}) {
    EXPECT_NE(outcome.help.find(expected), std::string::npos) << expected << " missing from:\n" << outcome.help;
  }
}

}  // namespace
}  // namespace ravik::commands
