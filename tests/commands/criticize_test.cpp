/*
 * Saves small demo projects, runs criticize on them with scripted or recording strategies, and
 * compares the printed report, the stored executions and the log lines. The usual path is to save
 * a project, build a strategy factory, run criticize while its output is captured, then read the
 * project back. The runner calls are collected in a vector that the fixture shares with the
 * strategies it builds, so a test can tell whether an atom was worked on apart from whether a
 * record was stored. The last test goes through the command itself, with arguments, exit status
 * and error report.
 */
#include "ravik/commands/criticize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/failure_causes.h"
#include "ravik/base/regex.h"
#include "ravik/log.h"
#include "ravik/rewire/rewire_strategies/model_switch_plan.h"
#include "ravik/rewire/rewire_strategies/tuned_model_swap.h"
#include "tests/rewire/command_run.h"
#include "tests/rewire/rewire_fixture.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

using rewire::Strategies;
using rewire::rewire_testing::atom_entry;
using rewire::rewire_testing::recommending;
using rewire::rewire_testing::recording_runners;
using rewire::rewire_testing::run_command;
using rewire::rewire_testing::RunnerCall;
using rewire::rewire_testing::ScriptedStrategy;

// The first group is greedy and the last takes digits alone, so a strategy name may hold
// underscores itself: after the UUID, "fine_tuned_model_2" splits into "fine_tuned_model" and "2".
// The two anchors make extra text on either side a mismatch.
const Regex RUN_DIFF_ID("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}_(.+)_([0-9]+)$");

// "<strategy>_<n>" of an id criticize gave a record.
std::string numbered_part(const Json& diff_id) {
  // An id of the wrong form comes back as "malformed: ..." and so equals none of the expected
  // parts. The failed comparison then shows the id, and the groups are not read without a match.
  const auto match = RUN_DIFF_ID.search(diff_id.get<std::string>());
  return match ? *match->group(1) + "_" + *match->group(2) : "malformed: " + diff_id.get<std::string>();
}

// The test framework builds a new fixture object for each test, so the recorded runner calls start
// out empty every time.
class CriticizeTest : public rewire::rewire_testing::RewireStoreTest {
 protected:
  // The standard strategies, the fine-tuned one with a recording runner.
  StrategyFactory standard_strategies(std::optional<std::string> runner_failure = std::nullopt,
                                      std::optional<std::string> failing_atom = std::nullopt) {
    // The strategies are held by unique_ptr and can't be copied, so the factory builds a new list
    // on each call. It captures this and must not outlive the fixture; the two failure settings
    // are copied into it.
    return [this, runner_failure, failing_atom] {
      Strategies strategies;
      // This strategy adds no records for the demo atoms, which is why reports made with both
      // strategies list fine_tuned_model alone in their breakdown.
      strategies.push_back(std::make_unique<rewire::rewire_strategies::ModelChangeRewireStrategy>());
      strategies.push_back(std::make_unique<rewire::rewire_strategies::FineTunedModelRewireStrategy>(
          configuration(), recording_runners(runner_calls_, runner_failure, failing_atom)));
      return strategies;
    };
  }

  // The text is read while the capture is still alive. If criticize throws, the text is lost with
  // the capture, so a test that expects an exception has to hold a capture of its own.
  std::string criticize_printing(std::int64_t project_id, bool dry_run, const StrategyFactory& strategies) {
    ravik::testing::OutputCapture output;
    criticize(project_id, dry_run, strategies);
    return output.text();
  }

  static std::vector<std::string> numbered_parts(const Json& diffs) {
    std::vector<std::string> parts;
    for (const Json& diff : diffs) parts.push_back(numbered_part(diff["diff_id"]));
    return parts;
  }

  // Shared ownership lets the recording runners write to the vector and the test read it after the
  // strategies are gone.
  std::shared_ptr<std::vector<RunnerCall>> runner_calls_ = std::make_shared<std::vector<RunnerCall>>();
};

TEST_F(CriticizeTest, RecordsOneExecutionWithRunNumberedDiffs) {
  // The second atom names its own model while the first keeps the default of atom_entry. The tuned
  // names checked below, "llama3@tuned" and "tinyllama@tuned", show that each record builds on its
  // own atom's model.
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2", "tinyllama")}));

  const std::string printed = criticize_printing(id, false, standard_strategies());

  const Json stored = executions(id);
  ASSERT_EQ(stored.size(), 1u);
  const Json& execution = stored[0];
  // The whole text is compared, so an extra line or a changed blank line fails too. The literal
  // "project 1" relies on the first project saved in a test getting id 1.
  EXPECT_EQ(printed,
            "Analyzing atoms for potential changes\n"
            "Analysis summary for project 1:\n"
            "  Total atoms processed: 2\n"
            "  Atoms with potential changes: 2\n"
            "  Atoms with no changes: 0\n"
            "  Total number of diffs: 2\n"
            "\n"
            "Strategy breakdown:\n"
            "  fine_tuned_model: 2 diffs\n"
            "\n"
            "Criticize execution " + execution["id"].get<std::string>() + " recorded with 2 diffs.\n");
  EXPECT_EQ(execution["project_id"], id);
  // An exact match needs a fixed clock. The fraction .25 is held exactly by a double, so no
  // rounding gets in the way.
  EXPECT_EQ(execution["timestamp"], 1700000000.25);
  const Json& diffs = execution["diffs"];
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(numbered_parts(diffs), (std::vector<std::string>{"fine_tuned_model_1", "fine_tuned_model_2"}));
  EXPECT_EQ(diffs[0]["atom_id"], "a1");
  EXPECT_EQ(diffs[0]["model"], "llama3@tuned");
  EXPECT_EQ(diffs[1]["atom_id"], "a2");
  EXPECT_EQ(diffs[1]["model"], "tinyllama@tuned");
  // A key with nothing to recommend is left out of the record, not stored as null.
  EXPECT_FALSE(diffs[0].contains("provider"));
  EXPECT_TRUE(logged_line("INFO Criticism analysis complete. 2 atoms processed, 2 atoms with diffs, 0 atoms without diffs."));
  // back() checks the order as well: the completion line has to be the last one this logger wrote.
  EXPECT_EQ(logged_from("ravik.commands.criticize").back(), "INFO Criticize operation complete");
}

TEST_F(CriticizeTest, NumbersRunAcrossAtomsAndSkipAtomsWithoutRecords) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2"), atom_entry("a3")}));
  const StrategyFactory strategies = [] {
    Strategies list;
    // The last function says which atoms the strategy applies to, the one before it makes the
    // record. Here skip_a2 takes a1 and a3 while only_a3 takes a3, so a2 is processed but gets no
    // record from either.
    list.push_back(std::make_unique<ScriptedStrategy>(
        "skip_a2", [](const Atom& atom) { return ChangeRecord(atom.id, "skip_a2"); },
        [](const Atom& atom) { return atom.id != "a2"; }));
    list.push_back(std::make_unique<ScriptedStrategy>(
        "only_a3", [](const Atom& atom) { return ChangeRecord(atom.id, "only_a3"); },
        [](const Atom& atom) { return atom.id == "a3"; }));
    return list;
  };

  const std::string printed = criticize_printing(id, false, strategies);

  // The atom counts and the diff count differ on purpose: a1 has one record and a3 has two, which
  // makes 2 atoms with changes but 3 diffs.
  EXPECT_NE(printed.find("  Total atoms processed: 3\n"
                         "  Atoms with potential changes: 2\n"
                         "  Atoms with no changes: 1\n"
                         "  Total number of diffs: 3\n"
                         "\n"
                         "Strategy breakdown:\n"
                         "  skip_a2: 2 diffs\n"
                         "  only_a3: 1 diffs\n"),
            std::string::npos)
      << printed;
  const Json diffs = executions(id)[0]["diffs"];
  // One counter runs through the whole execution and does not restart for an atom or a strategy:
  // a1 takes 1, then a3 takes 2 from skip_a2 and 3 from only_a3. The skipped a2 leaves no gap.
  EXPECT_EQ(numbered_parts(diffs), (std::vector<std::string>{"skip_a2_1", "skip_a2_2", "only_a3_3"}));
  EXPECT_EQ(diffs[1]["atom_id"], "a3");
  EXPECT_EQ(diffs[2]["atom_id"], "a3");
}

TEST_F(CriticizeTest, RunWithoutRecordsStillStoresAnEmptyExecution) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2")}));
  // With the model change strategy alone both atoms are analysed without error and without a
  // record, which is a different case from a failure.
  const StrategyFactory declining = [] {
    Strategies list;
    list.push_back(std::make_unique<rewire::rewire_strategies::ModelChangeRewireStrategy>());
    return list;
  };

  const std::string printed = criticize_printing(id, false, declining);

  const Json stored = executions(id);
  ASSERT_EQ(stored.size(), 1u);
  // The key must hold an empty array, neither null nor missing, so that readers of an execution
  // can loop over its diffs without a special case.
  EXPECT_EQ(stored[0]["diffs"], Json::array());
  // With no strategy to list, the breakdown heading stays and the blank line follows it directly.
  EXPECT_NE(printed.find("  Atoms with no changes: 2\n"
                         "  Total number of diffs: 0\n"
                         "\n"
                         "Strategy breakdown:\n"
                         "\n"
                         "Criticize execution " + stored[0]["id"].get<std::string>() + " recorded with 0 diffs.\n"),
            std::string::npos)
      << printed;
}

TEST_F(CriticizeTest, DryRunAsksTheRunnerButStoresNothing) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2")}));
  // Comparing the whole serialized document catches any write to the project, not just an added
  // execution.
  const std::string before = dumps(stored_document(id));

  const std::string printed = criticize_printing(id, true, standard_strategies());

  // A dry run still does the full analysis, one runner call per atom; it is the storing that is
  // left out.
  EXPECT_EQ(runner_calls_->size(), 2u);
  EXPECT_EQ(dumps(stored_document(id)), before);
  EXPECT_NE(printed.find("  fine_tuned_model: 2 diffs\n\nDRY RUN: No changes were made to the database.\n"),
            std::string::npos)
      << printed;
  // The completion line belongs to runs that store their result, so its absence shows that the dry
  // run ended before that step.
  EXPECT_FALSE(logged_line("INFO Criticize operation complete"));
}

TEST_F(CriticizeTest, AnAtomTheRunnerFailsOnIsCountedAndTheOthersAreStored) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2"), atom_entry("a3")}));

  // The runner fails for a2 alone, placed in the middle so that the test sees both the atom before
  // the failure and the one after it.
  const std::string printed = criticize_printing(id, false, standard_strategies("training crashed", "a2"));

  // Three calls mean that the failure on a2 did not stop the run before a3.
  EXPECT_EQ(runner_calls_->size(), 3u);
  const Json stored = executions(id);
  ASSERT_EQ(stored.size(), 1u);
  const Json& diffs = stored[0]["diffs"];
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(diffs[0]["atom_id"], "a1");
  EXPECT_EQ(diffs[1]["atom_id"], "a3");
  // A failed atom uses up no number: a1 has 1 and a3 has 2.
  EXPECT_EQ(numbered_parts(diffs), (std::vector<std::string>{"fine_tuned_model_1", "fine_tuned_model_2"}));
  const std::string log_file = log::file_path().value_or("?");
  // A failed atom is counted under "no changes" (3 processed, 2 with changes, 1 without) and again
  // in the failure notice, which follows the breakdown without a blank line between them.
  EXPECT_EQ(printed,
            "Analyzing atoms for potential changes\n"
            "Analysis summary for project 1:\n"
            "  Total atoms processed: 3\n"
            "  Atoms with potential changes: 2\n"
            "  Atoms with no changes: 1\n"
            "  Total number of diffs: 2\n"
            "\n"
            "Strategy breakdown:\n"
            "  fine_tuned_model: 2 diffs\n"
            "⚠️  Failed to analyze 1 atoms\n"
            "   1 atom: training crashed\n"
            "   Details in " +
                log_file +
                "\n"
                "\n"
                "Criticize execution " +
                stored[0]["id"].get<std::string>() + " recorded with 2 diffs.\n");
  EXPECT_TRUE(logged_line("ERROR Error analyzing atom a2: training crashed"));
  EXPECT_TRUE(logged_line("INFO Criticize operation complete"));
}

TEST_F(CriticizeTest, WhenEveryAtomFailsTheRunStillEndsWithItsSummary) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2")}));
  const std::string before = dumps(stored_document(id));

  // Without a failing atom named, the runner fails for each atom it is given.
  const std::string printed = criticize_printing(id, true, standard_strategies("no examples"));

  EXPECT_EQ(dumps(stored_document(id)), before);
  EXPECT_NE(printed.find("  Atoms with no changes: 2\n"), std::string::npos) << printed;
  // Failures with the same cause share one line with a count, so two atoms give "2 atoms: no
  // examples" and not two lines.
  EXPECT_NE(
      printed.find("⚠️  Failed to analyze 2 atoms\n   2 atoms: no examples\n   Details in "),
      std::string::npos)
      << printed;
  EXPECT_NE(printed.find("DRY RUN: No changes were made to the database."), std::string::npos);
}

// Atoms without a template come first and fail for an expected reason; the model's failure on
// the templated one still has a line of its own, under the cause found where it failed rather
// than the error that it led to.
TEST_F(CriticizeTest, EachCauseOfFailureIsCountedAndNoneHidesAnother) {
  // a1 and a2 lack a template, a3 times out and a4 succeeds, so the summary has to show 3 failures
  // in two groups, 2 and 1.
  const std::int64_t id = save_demo_project(
      Json::array({atom_entry("a1"), atom_entry("a2"), atom_entry("a3"), atom_entry("a4")}));
  const std::string timed_out =
      "Request to model gpt-4o-mini failed: No reply from http://127.0.0.1:9/v1/chat/completions "
      "within 3 s";
  const StrategyFactory strategies = [timed_out] {
    Strategies list;
    list.push_back(std::make_unique<ScriptedStrategy>(
        "fine_tuned_model", [timed_out](const Atom& atom) -> std::optional<ChangeRecord> {
          if (atom.id == "a4") return ChangeRecord(atom.id, "fine_tuned_model");
          // The cause is noted before the throw, and the two texts go to different places: for a3
          // the printed summary shows the timeout, while the log line carries the exception's own
          // message.
          note_failure(atom.id == "a3" ? timed_out : "no template to learn from");
          throw InvalidValueError("No training examples for atom " + atom.id.get<std::string>());
        }));
    return list;
  };

  const std::string printed = criticize_printing(id, false, strategies);

  EXPECT_NE(printed.find("⚠️  Failed to analyze 3 atoms\n"
                         "   2 atoms: no template to learn from\n"
                         "   1 atom: " +
                         timed_out +
                         "\n"
                         "   Details in " +
                         log::file_path().value_or("?") + "\n"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(logged_line("ERROR Error analyzing atom a3: No training examples for atom a3"));
  // The record of a4 is stored although the three atoms before it failed.
  EXPECT_EQ(executions(id)[0]["diffs"].size(), 1u);
}

// Ctrl-C while the second of three atoms is analysed: the first atom's record is stored as it
// finished, the next run goes on with that execution record without asking for the first atom
// again, and the run after that is a run of its own.
TEST_F(CriticizeTest, AnInterruptedRunKeepsWhatItFinishedAndTheNextRunGoesOnFromThere) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2"), atom_entry("a3")}));
  std::vector<std::string> asked;
  // The strategies capture this flag and the asked list by reference, so one factory serves all
  // three runs and clearing the flag changes what the next run does.
  bool interrupt_at_a2 = true;
  const StrategyFactory strategies = [&] {
    Strategies list;
    list.push_back(std::make_unique<ScriptedStrategy>("fine_tuned_model", [&](const Atom& atom) {
      // The atom is noted before the interruption is thrown, so asked lists what was begun, not
      // what was finished.
      asked.push_back(atom.id.get<std::string>());
      // Unlike the errors of the tests above, which are counted per atom, Interrupted has to leave
      // criticize and reach the caller.
      if (interrupt_at_a2 && atom.id == "a2") throw Interrupted{};
      return std::optional<ChangeRecord>(ChangeRecord(atom.id, "fine_tuned_model"));
    }));
    return list;
  };

  std::string printed;
  {
    // The capture is opened here because the text printed before the exception is needed
    // afterwards. The inner block ends it before the next run opens its own.
    ravik::testing::OutputCapture output;
    EXPECT_THROW(criticize(id, false, strategies), Interrupted);
    printed = output.text();
  }
  Json stored = executions(id);
  ASSERT_EQ(stored.size(), 1u);
  const std::string execution_id = stored[0]["id"].get<std::string>();
  // The unfinished mark is what tells this execution from a complete one. It holds the record of
  // a1 alone, as a2 was cut off before it returned one.
  EXPECT_EQ(stored[0]["unfinished"], true);
  EXPECT_EQ(numbered_parts(stored[0]["diffs"]), (std::vector<std::string>{"fine_tuned_model_1"}));
  EXPECT_NE(printed.find("\nInterrupted: the recommendations of 1 atom are kept in criticize execution " +
                         execution_id + "; the next criticize goes on from there.\n"),
            std::string::npos)
      << printed;

  interrupt_at_a2 = false;
  asked.clear();
  printed = criticize_printing(id, false, strategies);
  // The interrupted a2 is asked for again from the start, since nothing of it was kept, and a1 is
  // not repeated.
  EXPECT_EQ(asked, (std::vector<std::string>{"a2", "a3"}));
  // Searching backwards from position 0 can match at the start only, so this checks that the
  // notice is the first thing printed.
  EXPECT_EQ(printed.rfind("Going on with criticize execution " + execution_id +
                              ", which was interrupted: 1 atom done already, not analysed again.\n",
                          0),
            0u)
      << printed;
  // The summary of the resumed run covers the whole execution: 1 atom from the first run and 2
  // from this one.
  EXPECT_NE(printed.find("  Atoms with potential changes: 3\n"), std::string::npos) << printed;
  stored = executions(id);
  ASSERT_EQ(stored.size(), 1u);
  // The same record is completed in place: its id stays, the unfinished key is removed rather than
  // set to false, and the numbering goes on with 2 and 3 after the stored 1.
  EXPECT_EQ(stored[0]["id"], execution_id);
  EXPECT_FALSE(stored[0].contains("unfinished"));
  EXPECT_EQ(numbered_parts(stored[0]["diffs"]),
            (std::vector<std::string>{"fine_tuned_model_1", "fine_tuned_model_2", "fine_tuned_model_3"}));

  // A finished execution is not taken up again, so this run asks for all three atoms and adds a
  // second execution.
  asked.clear();
  criticize_printing(id, false, strategies);
  EXPECT_EQ(asked, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(executions(id).size(), 2u);
}

TEST_F(CriticizeTest, ProjectWithoutAtomsGetsANoteOnly) {
  // The project already holds an execution, so the comparison below also shows that a run without
  // atoms neither removes it nor adds an empty one.
  const std::int64_t id = save_demo_project(Json::array(), {{"rewire_executions", Json::array({{{"id", "e1"}}})}});
  const std::string before = dumps(stored_document(id));

  // Equality, not a search: not even the "Analyzing atoms" heading may come before the note.
  EXPECT_EQ(criticize_printing(id, false, standard_strategies()), "No LLM atoms found in the project.\n");
  EXPECT_EQ(dumps(stored_document(id)), before);
  EXPECT_TRUE(logged_line("WARNING No atoms found in project 1"));
  EXPECT_TRUE(runner_calls_->empty());
}

TEST_F(CriticizeTest, SecondRunAddsASecondExecutionNumberedAfresh) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1")}));
  criticize_printing(id, false, standard_strategies());
  criticize_printing(id, false, standard_strategies());

  const Json stored = executions(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0]["id"], stored[1]["id"]);
  const Json& first = stored[0]["diffs"][0]["diff_id"];
  const Json& second = stored[1]["diffs"][0]["diff_id"];
  // The number starts again at 1 in each execution, so two ids of the same strategy differ by
  // their leading UUID alone.
  EXPECT_EQ(numbered_part(first), "fine_tuned_model_1");
  EXPECT_EQ(numbered_part(second), "fine_tuned_model_1");
  EXPECT_NE(first, second);
}

// An atom whose call is gone, and every version made from it, has nothing left to tune; a
// version's own copy of a stale mark counts for nothing while its source is live.
TEST_F(CriticizeTest, StaleAtomsAndTheirVersionsAreNeverAnalysed) {
  // The chain is gone_v2 from gone_v1 from gone, and just gone carries the mark. Both versions are
  // left out only if derived_from is followed to its root; one step from gone_v2 would reach
  // gone_v1, which has no mark.
  Json gone = atom_entry("gone");
  gone["stale"] = true;
  Json gone_v1 = atom_entry("gone_v1");
  gone_v1["derived_from"] = "gone";
  Json gone_v2 = atom_entry("gone_v2");
  gone_v2["derived_from"] = "gone_v1";
  Json live_v1 = atom_entry("live_v1");
  live_v1["derived_from"] = "live";
  live_v1["stale"] = true;
  const std::int64_t id =
      save_demo_project(Json::array({gone_v2, atom_entry("live"), gone, gone_v1, live_v1}));
  auto asked = std::make_shared<std::vector<Json>>();
  const StrategyFactory recording = [asked] {
    Strategies list;
    list.push_back(std::make_unique<ScriptedStrategy>("record", [asked](const Atom& atom) {
      asked->push_back(atom.id);
      return std::nullopt;
    }));
    return list;
  };

  const std::string printed = criticize_printing(id, true, recording);

  // The order of analysis is not under test here, so the ids are sorted before they are compared.
  std::sort(asked->begin(), asked->end());
  EXPECT_EQ(*asked, (std::vector<Json>{"live", "live_v1"}));
  EXPECT_NE(printed.find("  Total atoms processed: 2\n"), std::string::npos) << printed;

  // With every atom withheld the run says so, rather than that there are none.
  Json removed = atom_entry("removed");
  removed["stale"] = true;
  Json unsure = atom_entry("unsure");
  // An atom marked unexamined is withheld just as a stale one is; with one of each, no atom of
  // this project is left to analyse.
  unsure["unexamined"] = true;
  const std::int64_t withheld = save_demo_project(Json::array({removed, unsure}), Json::object(), "/repos/other");
  asked->clear();
  EXPECT_EQ(criticize_printing(withheld, true, recording),
            "Every LLM atom of the project is stale or was not re-examined ('ravik roster' marks them); "
            "none is analyzed.\n");
  EXPECT_TRUE(asked->empty());
}

TEST_F(CriticizeTest, CommandLine) {
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a1")}));

  // A missing project is a one-line failure with nothing printed by the command.
  auto outcome = run_command(criticize_command(), {"42"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.report, "Error: Project 42 not found\n");
  EXPECT_TRUE(logged_line("ERROR Project 42 not found"));

  // An argument that is not a number is refused with status 2, unlike the 1 of a run that fails.
  // The missing log line shows that it was not taken as project 0.
  outcome = run_command(criticize_command(), {"seven"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_FALSE(logged_line("INFO Starting criticize operation for project 0"));

  // The standard runner trains for real: with no base model on this machine it refuses before
  // any atom is worked on, saying where a checkpoint goes and which setting names it.
  for (const char* flag : {"--dry-run", "-d", ""}) {
    std::vector<std::string> arguments = {std::to_string(id)};
    if (*flag != '\0') arguments.push_back(flag);
    outcome = run_command(criticize_command(), arguments);
    EXPECT_EQ(outcome.status, 1) << flag;
    EXPECT_EQ(outcome.out, "") << flag;
    EXPECT_TRUE(outcome.report.starts_with("Error: The base model 'qwen/qwen2.5-coder-32b-instruct' to fine-tune "
                                           "is not on this machine"))
        << outcome.report;
    EXPECT_NE(outcome.report.find("models/qwen/qwen2.5-coder-32b-instruct, or set BASE_MODEL"), std::string::npos)
        << outcome.report;
  }
  // The real run of the loop was refused before it stored anything, so the project has not gained
  // even an empty list of executions.
  EXPECT_FALSE(stored_document(id).contains("rewire_executions"));

  outcome = run_command(criticize_command(), {"--help"});
  EXPECT_NE(outcome.out.find("Analyze atoms in a project and generate change recommendations."), std::string::npos);
  EXPECT_NE(outcome.out.find("PROJECT_ID is the ID of the project to analyze."), std::string::npos);
  EXPECT_NE(outcome.out.find("Show what would be changed without modifying the database"), std::string::npos);
}

}  // namespace
}  // namespace ravik::commands
