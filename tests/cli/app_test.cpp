/*
 * Runs command lines through the program and checks the exit status and what lands on each output
 * stream. Most tests use a small program built by the fixture, whose commands end in chosen ways
 * or store their options in fixture members, and call run() in this process with string streams.
 * One test walks the real command set, and the last group starts the built binary, once on a
 * terminal. Status 2 stands for a usage error, 1 for a failed command and 130 for an interrupt.
 */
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
#include "ravik/cli/commands.h"
#include "ravik/console/console.h"
#include "tests/support/pty_session.h"
#include "tests/support/scratch_dir.h"

namespace ravik::cli {
namespace {

// The body is stored as the CLI11 callback, so it runs when parsing selects the command, and
// whatever it throws travels out through the parser into run().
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
  // The options of greet and pick are bound to greeted_ and picked_, so parsing writes straight
  // into the fixture and the tests read the values there after run_with().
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
    add_command(*program_, {"pick", "Takes an id and options", [this](CLI::App& command) {
                              command.add_option("PROJECT_ID", picked_.id);
                              command.add_option("--text", picked_.text);
                              command.add_option("-l,--limit", picked_.limit);
                              command.add_flag("--force", picked_.force);
                              command.callback([] {});
                            }});
  }

  // The pointers in argv borrow from args, so the program name is inserted before any pointer is
  // taken; a later insert could move the strings and leave the pointers dangling.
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
  // The optionals keep an option that was not given apart from one given with an empty or zero
  // value.
  struct Picked {
    std::optional<std::int64_t> id, limit;
    std::optional<std::string> text;
    bool force = false;
  } picked_;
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
  // Exceptions derived from std::exception show their own message, while a thrown int has none and
  // gets a fixed text. The 130 follows the shell convention of 128 plus the signal number, with
  // SIGINT being 2.
  const std::vector<Case> cases = {
      {"succeed", 0, ""},
      {"fail", 1, "Error: Project 7 not found\n"},
      {"crash", 1, "Error: disk full\n"},
      {"abandon", 1, "\nAborted!\n"},
      {"interrupt", 130, "\nAborted!\n"},
      {"throw-int", 1, "Error: unexpected failure\n"},
  };
  // The same program object is run once per case, so a failed run must not affect the next one.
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
  // The usage shown belongs to the command that parsing had reached: an unknown first word gets
  // that of ravik, a missing --name that of ravik greet. The newline before "Error: " checks that
  // the message starts a line of its own. In the last case 7 is taken as PROJECT_ID, which leaves
  // b and c over.
  const std::vector<Case> cases = {
      {{},
       {"Usage: ravik [OPTIONS] SUBCOMMAND\n", "Try 'ravik --help' for help.\n",
        "\nError: A subcommand is required"}},
      {{"frobnicate"}, {"Usage: ravik [OPTIONS] SUBCOMMAND\n", "\nError: ", "frobnicate"}},
      {{"greet"},
       {"Usage: ravik greet [OPTIONS]\n", "Try 'ravik greet --help' for help.\n",
        "\nError: ", "--name"}},
      {{"greet", "--name", "Ada", "--loud"},
       {"Usage: ravik greet [OPTIONS]\n", "\nError: ", "--loud"}},
      // Unexpected words are named in the order they were typed.
      {{"frobnicate", "b", "c"}, {"\nError: ", "frobnicate b c\n"}},
      {{"pick", "7", "b", "c"}, {"\nError: ", ": b c\n"}},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, hence the separate label for the case without
    // arguments.
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
    const Outcome outcome = run_with(c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    for (const auto& part : c.err_parts) {
      EXPECT_NE(outcome.err.find(part), std::string::npos) << part << " missing from:\n" << outcome.err;
    }
  }
}

TEST_F(CliProgram, AnEmptyValueJoinedWithEqualsIsAnEmptyValue) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> text;
    bool force;
  };
  // An option ending in an equals sign must not take the next word as its value: in "--text= 7"
  // the 7 is left for PROJECT_ID. Just the first equals sign splits, so "--text=a=b" gives "a=b".
  const std::vector<Case> cases = {
      {{"pick", "--text="}, "", false},           {{"pick", "--text=", "7"}, "", false},
      {{"pick", "--text=", "--force"}, "", true}, {{"pick", "--text=a=b"}, "a=b", false},
      {{"pick", "--text", ""}, "", false},        {{"pick", "--force"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.at(1) + " " + (c.args.size() > 2 ? c.args[2] : ""));
    // Cleared because the fixture lives through the whole loop, and a value kept from the previous
    // case could pass for one read in this case.
    picked_ = {};
    const Outcome outcome = run_with(c.args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(picked_.text, c.text);
    EXPECT_EQ(picked_.force, c.force);
  }
  picked_ = {};
  // The word ends up as PROJECT_ID, the one positional of pick, and is refused there because it is
  // not an integer.
  EXPECT_EQ(run_with({"pick", "--", "--text="}).status, 2)
      << "after -- the word is positional, not the option";
  EXPECT_EQ(picked_.text, std::nullopt);
}

TEST_F(CliProgram, AnIntegerOutsideTheSixtyFourBitRangeIsAUsageError) {
  // The second and third values lie one step outside the limits, 2^63 - 1 and -2^63. In each row
  // the refused text comes last, so args.back() is also what the message has to quote.
  const std::vector<std::vector<std::string>> refused = {
      {"pick", "99999999999999999999"},
      {"pick", "9223372036854775808"},
      {"pick", "-9223372036854775809"},
      {"pick", "1", "--limit", "99999999999999999999"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.back());
    const Outcome outcome = run_with(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("Usage: ravik pick"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(args.back() + " is outside the range of a 64-bit integer"),
              std::string::npos)
        << outcome.err;
  }
  // Both limits themselves are accepted, and the leading minus after -l is read as part of a
  // number, not as another option.
  ASSERT_EQ(run_with({"pick", "9223372036854775807", "-l", "-9223372036854775808"}).status, 0);
  EXPECT_EQ(picked_.id, INT64_MAX);
  EXPECT_EQ(picked_.limit, INT64_MIN);
}

// Integers are read as decimal, the way Python's int() reads them, not in C's bases.
TEST_F(CliProgram, AnIntegerIsReadAsDecimalDigits) {
  // "010" gives 10, where C's automatic base detection would read octal and give 8. Blanks around
  // the number are skipped, and one underscore between two digits is a separator.
  const std::vector<std::pair<std::string, std::int64_t>> accepted = {
      {"010", 10}, {"007", 7}, {"0", 0}, {"-0", 0}, {"+5", 5}, {" 12 ", 12}, {"1_000", 1000},
      {"-00042", -42},
  };
  for (const auto& [text, number] : accepted) {
    SCOPED_TRACE(text);
    ASSERT_EQ(run_with({"pick", "--limit", text}).status, 0);
    EXPECT_EQ(picked_.limit, number);
  }
  // Underscores are refused when doubled, leading or trailing, and so are base prefixes, a lone
  // sign and fractions.
  for (const std::string text : {"0x10", "0o7", "1__0", "_1", "1_", "", "-", "1.5", "abc"}) {
    SCOPED_TRACE(text);
    const Outcome outcome = run_with({"pick", "--limit", text});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(text + " is not a valid integer"), std::string::npos)
        << outcome.err;
  }
}

// Commands are found by looking for the option and not by a list of names, so a newly registered
// command with a PROJECT_ID is covered without a change here.
TEST(CliCommands, EveryCommandTakingAProjectIdRefusesOneOutsideTheRange) {
  auto program = make_program();
  register_all(*program);
  std::size_t checked = 0;
  // With a filter, CLI11 returns the declared subcommands that pass it; without one it would
  // return those selected by the last parse.
  for (const CLI::App* command : program->get_subcommands([](CLI::App*) { return true; })) {
    if (command->get_option_no_throw("PROJECT_ID") == nullptr) continue;
    SCOPED_TRACE(command->get_name());
    ++checked;
    const std::vector<const char*> argv = {"ravik", command->get_name().c_str(),
                                           "99999999999999999999"};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run(*program, static_cast<int>(argv.size()), argv.data(), out, err), 2);
    EXPECT_NE(err.str().find("outside the range of a 64-bit integer"), std::string::npos)
        << err.str();
  }
  // A lower bound keeps the test from passing with nothing checked, for example after PROJECT_ID
  // has been renamed.
  EXPECT_GE(checked, 8u) << "roster, rm and the commands on one project";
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
      {{"roster", "99999999999999999999"}, 2, "", "outside the range of a 64-bit integer"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {RAVIK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.front());
    const process::Result result = process::run(argv);
    EXPECT_EQ(result.exit_code, c.status) << result.stderr_text;
    // find() reports an empty part at position 0 of any text, so a case that leaves a part empty
    // sets no condition on that stream.
    EXPECT_NE(result.stdout_text.find(c.stdout_part), std::string::npos) << result.stdout_text;
    EXPECT_NE(result.stderr_text.find(c.stderr_part), std::string::npos) << result.stderr_text;
  }
}

TEST(CliBinary, AnEmptyPathJoinedWithEqualsAloneShowsTheHelpOfRm) {
  const ravik::testing_support::ScratchDir scratch;
  process::Options options;
  // Points the workspace, logs and keys file into the scratch folder, so the run does not depend
  // on the settings of whoever starts the tests.
  options.extra_env = {{"WORKSPACE_ROOT", scratch.path()},
                       {"LOG_DIR", scratch.path()},
                       {"KEYS_FILE", scratch / "keys"}};
  const process::Result result = process::run({RAVIK_BINARY, "rm", "--path="}, options);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  // The help is expected on standard output with status 0, so this call is not treated as a usage
  // error.
  EXPECT_NE(result.stdout_text.find("Remove a project or atom from the database."),
            std::string::npos)
      << result.stdout_text;
}

TEST(CliBinary, RunsOnATerminal) {
  // NO_COLOR asks for output without colour codes, which could otherwise split the text searched
  // for below. The screen is searched after the program has ended.
  ravik::testing::PtySession session(std::vector<std::string>{RAVIK_BINARY, "--help"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(session.wait_exit(), 0) << session.screen();
  EXPECT_NE(session.screen().find("Usage: ravik"), std::string::npos) << session.screen();
}

}  // namespace
}  // namespace ravik::cli
