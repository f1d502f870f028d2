/*
 * Checks that rewire runs criticize and then transform on one project, and that a dry run stops
 * after the analysis. Most tests hand rewire a factory for strategies whose runners record
 * requests, then compare the printed text, the logged milestones and the stored atoms. The
 * milestones show how far a run came and in which order. The command-line test goes through the
 * standard strategies instead, and expects them to refuse for want of a base model.
 */
#include "ravik/commands/rewire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/configuration.h"
#include "ravik/rewire/rewire_strategies/model_switch_plan.h"
#include "ravik/rewire/rewire_strategies/tuned_model_swap.h"
#include "tests/rewire/command_run.h"
#include "tests/rewire/rewire_fixture.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

using rewire::rewire_testing::atom_entry;
using rewire::rewire_testing::run_command;

class RewireTest : public rewire::rewire_testing::RewireStoreTest {
 protected:
  // Returns what the command printed. Repeated calls in one test work on the same store and add to
  // the same list of runner requests, as the second-run test needs for its store.
  std::string rewire_printing(std::int64_t project_id, bool dry_run) {
    ravik::testing::OutputCapture output;
    rewire(project_id, dry_run, [this] {
      rewire::Strategies strategies;
      strategies.push_back(std::make_unique<rewire::rewire_strategies::ModelChangeRewireStrategy>());
      // Takes the real configuration but recording runners, so the fine-tuning path is followed
      // and its requests can be counted without training a model.
      strategies.push_back(std::make_unique<rewire::rewire_strategies::FineTunedModelRewireStrategy>(
          configuration(), rewire::rewire_testing::recording_runners(runner_calls_)));
      return strategies;
    });
    return output.text();
  }

  // The start and end lines of the three commands, in the order they were logged.
  std::vector<std::string> command_milestones() const {
    // Picks lines by their wording and puts the logger's name in front, which tells apart the
    // three commands. The "Rewiring " prefix also lets in lines that do not end in " complete", so
    // an unexpected outcome line of rewire would upset the comparison. The capture is not cleared
    // here: a second call also returns the earlier lines.
    std::vector<std::string> milestones;
    for (const auto& record : capture_.records()) {
      const std::string& message = record.message;
      if (message.starts_with("Starting ") || message.ends_with(" complete") || message.starts_with("Rewiring ")) {
        milestones.push_back(record.logger + ": " + message);
      }
    }
    return milestones;
  }

  std::size_t runner_requests() const { return runner_calls_->size(); }

  // Held by shared pointer because the recording runners are given it too: the test can still read
  // the requests after the command has finished with its strategies.
  std::shared_ptr<std::vector<rewire::rewire_testing::RunnerCall>> runner_calls_ =
      std::make_shared<std::vector<rewire::rewire_testing::RunnerCall>>();
};

TEST_F(RewireTest, CriticizesThenTransforms) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2")}));

  const std::string printed = rewire_printing(id, false);

  // The execution id is made during the run, so it is read back from the store to build the
  // expected text.
  const std::string execution_id = executions(id).at(0)["id"];
  EXPECT_TRUE(printed.ends_with("Criticize execution " + execution_id + " recorded with 2 diffs.\n"
                                "Applying transformations to 2 atoms...\n"
                                "Applying transformations\n"
                                "Applied transformations: 2 successful, 0 failed\n"))
      << printed;
  // Two originals plus one new version of each: transform adds atoms and leaves the old ones in
  // place.
  EXPECT_EQ(atom_ids(id).size(), 4u);
  EXPECT_EQ(command_milestones(),
            (std::vector<std::string>{"ravik.commands.rewire: Starting rewiring operation for project 1",
                                      "ravik.commands.criticize: Starting criticize operation for project 1",
                                      "ravik.commands.criticize: Criticize operation complete",
                                      "ravik.commands.transform: Starting transform operation for project 1",
                                      "ravik.commands.transform: Transform operation complete",
                                      "ravik.commands.rewire: Rewiring operation complete"}));
}

// The analysis still runs in full, with one runner request for each of the two atoms, but the
// stored document must be identical before and after. Neither a completion line of criticize nor
// any line of transform is logged.
TEST_F(RewireTest, DryRunOnlyCriticizes) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2")}));
  const std::string before = dumps(stored_document(id));

  const std::string printed = rewire_printing(id, true);

  EXPECT_TRUE(printed.ends_with("\nDRY RUN: No changes were made to the database.\n")) << printed;
  EXPECT_EQ(runner_requests(), 2u);
  EXPECT_EQ(dumps(stored_document(id)), before);
  EXPECT_EQ(command_milestones(),
            (std::vector<std::string>{"ravik.commands.rewire: Starting rewiring operation for project 1",
                                      "ravik.commands.criticize: Starting criticize operation for project 1",
                                      "ravik.commands.rewire: Rewiring operation complete"}));
}

TEST_F(RewireTest, ProjectWithoutAtomsStillReachesTransform) {
  const std::int64_t id = save_demo_project(Json::array());
  // The first line comes from criticize and the second from transform, so finding no atoms is not
  // an error and does not end the run early.
  EXPECT_EQ(rewire_printing(id, false),
            "No LLM atoms found in the project.\n"
            "No change recommendations found. Run 'ravik criticize' first.\n");
  EXPECT_TRUE(logged_line("INFO Rewiring operation complete"));
}

TEST_F(RewireTest, SecondRunTransformsTheRecordsOfBothRuns) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1")}));
  rewire_printing(id, false);
  rewire_printing(id, false);

  // The second criticize also analyses the first version, and the second transform applies the
  // records of both runs: a further version of a1, and a version of the first version.
  const Json stored = executions(id);
  // The first run leaves a1 and one version, so the second criticize has two atoms to analyse and
  // records two diffs. The second transform then adds two atoms, which makes four in all.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["diffs"].size(), 2u);
  const std::vector<std::string> ids = atom_ids(id);
  ASSERT_EQ(ids.size(), 4u);
  // New atoms are appended, so position 1 holds the version from the first run and positions 2 and
  // 3 those from the second. A version of a version extends its source's id with a further "_v"
  // suffix.
  EXPECT_TRUE(ids[1].starts_with("a1_v"));
  EXPECT_TRUE(ids[2].starts_with("a1_v"));
  EXPECT_TRUE(ids[3].starts_with(ids[1] + "_v"));
  std::size_t versions_of_a1 = 0;
  // Each match adds one. The suffix must end in exactly "a1", so the atom derived from a1's first
  // version is not counted.
  for (const std::string& message : capture_.messages()) versions_of_a1 += message.ends_with(" derived from a1");
  EXPECT_EQ(versions_of_a1, 2u);
  EXPECT_EQ(stored_document(id)["atoms"][3]["derived_from"], ids[1]);
}

TEST_F(RewireTest, CommandLine) {
  // The missing project is noticed in criticize, after both start lines are logged. The error then
  // ends the whole run: transform never starts, and no completion line appears.
  auto outcome = run_command(rewire_command(), {"42"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.report, "Error: Project 42 not found\n");
  EXPECT_EQ(command_milestones(),
            (std::vector<std::string>{"ravik.commands.rewire: Starting rewiring operation for project 42",
                                      "ravik.commands.criticize: Starting criticize operation for project 42"}));

  // A project id that is not a number is a usage error, status 2, unlike the status 1 of a command
  // that ran and failed.
  EXPECT_EQ(run_command(rewire_command(), {"x"}).status, 2);

  // The standard runner trains for real: with no base model on this machine it refuses before
  // any atom, and the command ends with that one line, storing nothing.
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1")}));
  // The empty string stands for no flag and is not passed on. A dry run needs the base model as
  // well, so all three forms fail alike.
  for (const char* flag : {"--dry-run", "-d", ""}) {
    std::vector<std::string> arguments = {std::to_string(id)};
    if (*flag != '\0') arguments.push_back(flag);
    outcome = run_command(rewire_command(), arguments);
    EXPECT_EQ(outcome.status, 1) << flag;
    EXPECT_TRUE(outcome.report.starts_with("Error: The base model ")) << outcome.report;
    EXPECT_EQ(std::count(outcome.report.begin(), outcome.report.end(), '\n'), 1) << outcome.report;
  }
  // After three refused runs the project still has just its original atom.
  EXPECT_EQ(atom_ids(id).size(), 1u);

  outcome = run_command(rewire_command(), {"--help"});
  for (const char* line : {"Modify and update project connections and dependencies.",
                           "This command runs 'criticize' followed by 'transform' to:",
                           "1. Analyze atoms for potential improvements",
                           "2. Apply the suggested changes to create new atom versions",
                           "PROJECT_ID is the ID of the project to rewire."}) {
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << " missing from:\n" << outcome.out;
  }
}

}  // namespace
}  // namespace ravik::commands
