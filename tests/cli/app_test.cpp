#include "ravik/cli/app.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/process.h"
#include "ravik/console/console.h"
#include "tests/support/pty_session.h"

namespace ravik::cli {
namespace {

commands::CommandDefinition command_running(std::string name, std::function<void()> body) {
  return {name, "Runs " + name, [body](CLI::App& command) { command.callback(body); }};
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A program with one command per way a command can end, and one that takes an option.
class CliProgram : public ::testing::Test {
 protected:
  CliProgram() : program_(make_program()) {
    add_command(*program_, command_running("succeed", [] {}));
    add_command(*program_, command_running("fail", [] { throw CommandError("Project 7 not found"); }));
    add_command(*program_, command_running("crash", [] { throw std::runtime_error("disk full"); }));
    add_command(*program_, command_running("abandon", [] { throw console::Abort{}; }));
    add_command(*program_, command_running("interrupt", [] { throw Interrupted{}; }));
    add_command(*program_, command_running("throw-int", [] { throw 42; }));
    add_command(*program_, {"greet", "Greets someone", [this](CLI::App& command) {
                              command.add_option("--name", greeted_)->required();
                              command.callback([] {});
                            }});
  }

  Outcome run_with(std::vector<std::string> args) {
    args.insert(args.begin(), "ravik");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    const int status = run(*program_, static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
  }

  std::unique_ptr<CLI::App> program_;
  std::string greeted_;
};

TEST_F(CliProgram, HelpListsTheCommandsWithTheirDescriptions) {
  const Outcome outcome = run_with({"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  for (const char* expected : {"Usage: ravik", "succeed", "Runs succeed", "greet", "Greets someone"}) {
    EXPECT_NE(outcome.out.find(expected), std::string::npos) << expected << " missing from:\n" << outcome.out;
  }
}

TEST_F(CliProgram, CommandGetsItsArguments) {
  const Outcome outcome = run_with({"greet", "--name", "Ada"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(greeted_, "Ada");
}

TEST_F(CliProgram, EveryEndingBecomesAStatusAndOneMessage) {
  struct Case {
    std::string command;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"succeed", 0, ""},
      {"fail", 1, "Error: Project 7 not found\n"},
      {"crash", 1, "Error: disk full\n"},
      {"abandon", 1, "\nAborted!\n"},
      {"interrupt", 1, "\nAborted!\n"},
      {"throw-int", 1, "Error: unexpected failure\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome outcome = run_with({c.command});
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(CliProgram, UsageErrorsShowTheUsageOfTheCommandAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> err_parts;
  };
  const std::vector<Case> cases = {
      {{}, {"Usage: ravik [OPTIONS] SUBCOMMAND\n", "Try 'ravik --help' for help.\n", "\nError: A subcommand is required"}},
      {{"frobnicate"}, {"Usage: ravik [OPTIONS] SUBCOMMAND\n", "\nError: ", "frobnicate"}},
      {{"greet"}, {"Usage: ravik greet [OPTIONS]\n", "Try 'ravik greet --help' for help.\n", "\nError: ", "--name"}},
      {{"greet", "--name", "Ada", "--loud"}, {"Usage: ravik greet [OPTIONS]\n", "\nError: ", "--loud"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
    const Outcome outcome = run_with(c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    for (const auto& part : c.err_parts) {
      EXPECT_NE(outcome.err.find(part), std::string::npos) << part << " missing from:\n" << outcome.err;
    }
  }
}

TEST(CliBinary, HelpAndUsageErrorsFromTheBuiltProgram) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdout_part;
    std::string stderr_part;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: ravik", ""},
      {{"frobnicate"}, 2, "", "Error: "},
      {{}, 2, "", "Usage: ravik"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {RAVIK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.front());
    const process::Result result = process::run(argv);
    EXPECT_EQ(result.exit_code, c.status) << result.stderr_text;
    EXPECT_NE(result.stdout_text.find(c.stdout_part), std::string::npos) << result.stdout_text;
    EXPECT_NE(result.stderr_text.find(c.stderr_part), std::string::npos) << result.stderr_text;
  }
}

TEST(CliBinary, RunsOnATerminal) {
  ravik::testing::PtySession session(std::vector<std::string>{RAVIK_BINARY, "--help"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(session.wait_exit(), 0) << session.screen();
  EXPECT_NE(session.screen().find("Usage: ravik"), std::string::npos) << session.screen();
}

}  // namespace
}  // namespace ravik::cli
