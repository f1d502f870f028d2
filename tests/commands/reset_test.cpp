/*
 * Runs the reset command both through the command-line program and by direct call, and checks its
 * exit status, its text and what is left in the store. Most tests feed standard input from a
 * string and capture output. The two that need a real terminal, for Ctrl-C and for colours, use a
 * pseudo-terminal session instead. Text arrives by two routes, the process's standard output and
 * the streams handed to the program, and the checks keep them apart.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <sstream>

#include "ravik/base/errors.h"
#include "ravik/cli/app.h"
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
    // What the program writes to its error stream: "Error: ..." for a failed command, "Aborted!"
    // for a question left without an answer.
    std::string err;
  };

  // Runs `ravik reset ...` with `typed` as all there is to read on standard input.
  static Outcome run_command(std::vector<const char*> argv, const std::string& typed = "") {
    // The program name goes in front because argument parsing skips argv[0]. The vector is taken
    // by value, so the test table stays unchanged.
    argv.insert(argv.begin(), "ravik");
    auto program = cli::make_program();
    cli::add_command(*program, reset_command());
    StdinFeed answers(typed);
    OutputCapture output;
    std::ostringstream out, err;
    const int status = cli::run(*program, static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, output.text(), out.str(), err.str()};
  }

  // Returns void because gtest's ASSERT macros can only be used in void functions. A failure here
  // leaves this helper, not the calling test.
  void store_one_project() {
    db::save_project({{"repo_path", "/repos/alpha"}, {"timestamp", 1}, {"atoms", Json::array()}});
    ASSERT_EQ(count("projects"), 1);
  }
};

// Ends without a newline, and typed-ahead answers are not echoed, so the next message follows on
// the same line of captured output.
constexpr const char* kQuestion = "This will delete all existing data. Reset the database? [y/N]: ";

TEST_F(ResetTest, AsksFirstUnlessForced) {
  struct Case {
    std::vector<const char*> argv;
    std::string typed;
    int status;
    std::string output;
    std::string err;
    std::int64_t projects_left;
  };
  // An empty line takes the default, no, and ends with status 0. Input that ends before any answer
  // is an abort: status 1, with a leading newline in the error text, and the project stays.
  const std::vector<Case> cases = {
      {{"reset", "--force"}, "", 0, "Database reset successful!\n", "", 0},
      {{"reset"}, "y\n", 0, std::string(kQuestion) + "Database reset successful!\n", "", 0},
      {{"reset"}, "\n", 0, std::string(kQuestion) + "Reset cancelled\n", "", 1},
      {{"reset"}, "no\n", 0, std::string(kQuestion) + "Reset cancelled\n", "", 1},
      {{"reset"}, "", 1, kQuestion, "\nAborted!\n", 1},  // input closed before an answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.argv.size() > 1 ? "--force" : "asked") + ", typed: " + c.typed);
    // Declined rounds leave their project behind, and store_one_project() insists on a count of
    // exactly one.
    db::wipe_store();
    store_one_project();
    const Outcome outcome = run_command(c.argv, c.typed);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(count("projects"), c.projects_left);
  }
}

TEST_F(ResetTest, CtrlCAtTheQuestionLeavesTheStoreAlone) {
  store_one_project();
  ravik::testing::PtySession session([] {
    auto program = cli::make_program();
    cli::add_command(*program, reset_command());
    const char* argv[] = {"ravik", "reset"};
    return cli::run(*program, 2, argv, std::cout, std::cerr);
  });
  // The key is sent only once the question is on screen, so that the interrupt meets the waiting
  // prompt and not the program's start. 130 is 128 + 2, the usual status for an interrupt signal.
  ASSERT_TRUE(session.wait_for("[y/N]: "));
  session.type("\x03");
  EXPECT_EQ(session.wait_exit(), 130) << session.screen();
  EXPECT_NE(session.screen().find("Aborted!"), std::string::npos) << session.screen();
  EXPECT_EQ(count("projects"), 1);
}

TEST_F(ResetTest, FailedResetIsReportedThreeWays) {
  db::set_database_path_for_tests(scratch_ / "missing-folder/ravik.db");
  const Outcome outcome = run_command({"reset", "--force"});
  EXPECT_EQ(outcome.status, 1);
  // The reset first takes every project's lock, whose file lies beside the database.
  const std::string reason =
      "[Errno 2] No such file or directory: '" + scratch_ / "missing-folder/ravik.db.lock" + "'";
  // The same reason must appear on standard output, in the command error and in the log, each with
  // its own prefix.
  EXPECT_EQ(outcome.output, "Database reset failed: " + reason + "\n");
  EXPECT_EQ(outcome.err, "Error: Failed to reset database: " + reason + "\n");
  EXPECT_TRUE(logged_line("ERROR Database reset failed: " + reason));
}

TEST_F(ResetTest, OutcomeLinesAreBoldOnATerminal) {
  const std::string missing = scratch_ / "missing-folder/ravik.db";
  ravik::testing::PtySession session([missing] {
    // An inherited NO_COLOR would ask for plain text and so hide the escape sequences checked
    // below.
    unsetenv("NO_COLOR");
    reset(true);
    db::set_database_path_for_tests(missing);
    try {
      reset(true);
    } catch (const CommandError&) {
      // Status 0 means the second reset threw as expected. Getting past it without an exception
      // gives 1 and fails the test.
      return 0;
    }
    return 1;
  });
  ASSERT_EQ(session.wait_exit(), 0) << session.screen();
  // The terminal turns each "\n" into "\r\n". The codes 1;32 and 1;31 are bold green and bold red.
  EXPECT_EQ(session.screen(),
            "\x1b[1;32mDatabase reset successful!\x1b[0m\r\n"
            "\x1b[1;31mDatabase reset failed: [Errno 2] No such file or directory: '" +
                missing + ".lock'\x1b[0m\r\n");
}

TEST_F(ResetTest, HelpNamesTheWarningAndTheFlag) {
  const Outcome outcome = run_command({"reset", "--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  // The first text spans several paragraphs, so it also pins the line breaks and the indentation
  // of the help.
  for (const char* expected : {"Reset the database to the current schema.\n\nWARNING: This will delete all existing "
                               "data.\n\nArgs:\n    force: If True, reset without confirmation\n",
                               "--force", "Force reset without confirmation"}) {
    EXPECT_NE(outcome.help.find(expected), std::string::npos) << expected << " missing from:\n" << outcome.help;
  }
}

}  // namespace
}  // namespace ravik::commands
