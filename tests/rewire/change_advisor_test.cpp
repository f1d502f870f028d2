/*
 * Exercises the step that asks strategies for change records on an atom and stores the results
 * with a project. execute_strategy first asks whether the strategy applies, then takes its record
 * and fills in an id if there is none; execute_all_strategies does this for each strategy in turn.
 * save_diffs appends one execution to the project's stored document. Log lines are part of what is
 * checked, so the tests compare them word for word and clear the capture between runs.
 */
#include "ravik/rewire/change_advisor.h"

#include <gtest/gtest.h>

#include "ravik/base/errors.h"
#include "ravik/base/regex.h"
#include "tests/rewire/rewire_fixture.h"

namespace ravik::rewire {
namespace {

using rewire_testing::atom_entry;
using rewire_testing::recommending;
using rewire_testing::ScriptedStrategy;

const Atom ATOM("a1", "ollama", "app/main.py", 3, "LocalRuntimeFinder", "llama3");

// Matches lower-case version 4 UUIDs only: the third group must start with 4 and the fourth with
// 8, 9, a or b.
bool is_uuid4(const std::string& text) {
  return Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").search(text).has_value();
}

class ChangeAdvisorTest : public rewire_testing::RewireStoreTest {
 protected:
  // Narrows the captured log to the advisor's own logger, so lines from other loggers do not upset
  // the exact comparisons.
  std::vector<std::string> advisor_log() const { return logged_from("ravik.rewire.change_advisor"); }
};

TEST_F(ChangeAdvisorTest, DecliningStrategyIsNeverAskedForADiff) {
  // The second function is the answer to whether the strategy applies. The first would return a
  // valid record, so a result of nullopt together with diffs_asked at 0 shows that it was not
  // called.
  ScriptedStrategy declining("picky", [](const Atom& atom) { return ChangeRecord(atom.id, "picky"); },
                             [](const Atom&) { return false; });
  ChangeAdvisor advisor({});
  EXPECT_EQ(advisor.execute_strategy(ATOM, declining), std::nullopt);
  EXPECT_EQ(declining.diffs_asked, 0);
  EXPECT_EQ(advisor_log(), (std::vector<std::string>{"DEBUG Strategy picky cannot be applied to atom a1"}));
}

TEST_F(ChangeAdvisorTest, RecordWithoutAnIdGetsOneNamedAfterTheStrategy) {
  struct Case {
    Json diff_id;
    bool replaced;
  };
  // An empty string and null both count as having no id; any other id has to be kept as it is.
  for (const Case& c : {Case{"", true}, Case{nullptr, true}, Case{"kept-id", false}}) {
    SCOPED_TRACE(dumps(c.diff_id));
    // The log is compared as a whole at the end of each round, so lines from the round before have
    // to go first.
    capture_.clear();
    ScriptedStrategy strategy("fine_tuned_model", [&c](const Atom& atom) {
      return ChangeRecord(atom.id, "fine_tuned_model", nullptr, "m", Json::object(), c.diff_id);
    });
    ChangeAdvisor advisor({});
    const std::optional<ChangeRecord> record = advisor.execute_strategy(ATOM, strategy);
    ASSERT_TRUE(record);
    const std::string id = record->diff_id.get<std::string>();
    if (c.replaced) {
      // A UUID of 36 characters, an underscore and the 16 of the strategy's name make 53.
      ASSERT_EQ(id.size(), 37u + std::string("fine_tuned_model").size());
      EXPECT_TRUE(is_uuid4(id.substr(0, 36))) << id;
      EXPECT_EQ(id.substr(36), "_fine_tuned_model");
    } else {
      EXPECT_EQ(id, "kept-id");
    }
    EXPECT_EQ(advisor_log(),
              (std::vector<std::string>{"DEBUG Executing strategy fine_tuned_model on atom a1",
                                        "DEBUG Strategy fine_tuned_model generated diff " + id + " for atom a1"}));
  }
}

TEST_F(ChangeAdvisorTest, RunsEveryStrategyInOrderAndKeepsOnlyTheirRecords) {
  Strategies strategies;
  strategies.push_back(recommending("first", "m1"));
  // Returning nullopt means the strategy had nothing to propose. It is logged and skipped, leaves
  // no gap in the result and does not stop the strategies after it.
  strategies.push_back(std::make_unique<ScriptedStrategy>("silent", [](const Atom&) { return std::nullopt; }));
  strategies.push_back(recommending("second", "m2"));
  ChangeAdvisor advisor(std::move(strategies));

  const std::vector<ChangeRecord> records = advisor.execute_all_strategies(ATOM);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].strategy_name, "first");
  EXPECT_EQ(records[1].strategy_name, "second");
  EXPECT_TRUE(logged_line("DEBUG Strategy silent did not generate a diff for atom a1"));
  EXPECT_EQ(advisor_log().back(), "DEBUG Generated 2 diffs for atom a1");

  capture_.clear();
  // With no strategies the result is empty, but the closing count is still logged.
  EXPECT_TRUE(ChangeAdvisor({}).execute_all_strategies(ATOM).empty());
  EXPECT_EQ(advisor_log(), (std::vector<std::string>{"DEBUG Generated 0 diffs for atom a1"}));
}

TEST_F(ChangeAdvisorTest, StrategyErrorsPassThrough) {
  Strategies strategies;
  strategies.push_back(recommending("first", "m1"));
  strategies.push_back(std::make_unique<ScriptedStrategy>(
      "broken", [](const Atom&) -> std::optional<ChangeRecord> { throw InvalidValueError("runner down"); }));
  ChangeAdvisor advisor(std::move(strategies));
  // The exception from the second strategy leaves execute_all_strategies directly, so the record
  // already made by the first is not returned either.
  EXPECT_THROW(advisor.execute_all_strategies(ATOM), InvalidValueError);
}

TEST_F(ChangeAdvisorTest, SavesOneExecutionRecordGroupedByAtom) {
  const std::int64_t project_id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2")}));
  const ChangeRecord first(Json("a2"), "s", nullptr, "m1", Json::object(), "d1");
  const ChangeRecord second(Json("a2"), "s", "openai", nullptr, Json{{"k", 1}}, "d2");
  const ChangeRecord third(Json("a1"), "s", nullptr, "m3", Json::object(), "d3");
  // a2 is listed before a1 on purpose: the stored diffs must come out as d1, d2, d3, in the order
  // given here and not sorted by atom id.
  const ChangeRecordsByAtom by_atom = {{"a2", {first, second}}, {"a1", {third}}};

  const std::string execution_id = ChangeAdvisor({}).save_diffs(project_id, by_atom);
  EXPECT_TRUE(is_uuid4(execution_id)) << execution_id;

  const Json document = stored_document(project_id);
  ASSERT_EQ(document["rewire_executions"].size(), 1u);
  const Json& execution = document["rewire_executions"][0];
  // All three records end up in one flat list within a single execution; the grouping survives
  // only as their order. Both sides are compared as serialised text.
  EXPECT_EQ(dumps(execution), dumps(Json{{"id", execution_id},
                                         {"project_id", project_id},
                                         {"timestamp", 1700000000.25},
                                         {"diffs", Json::array({first.to_dict(), second.to_dict(), third.to_dict()})}}));
  // The rest of the document is written back as read.
  EXPECT_EQ(document["db_id"], project_id);
  EXPECT_EQ(document["atoms"].size(), 2u);
  EXPECT_TRUE(logged_line("INFO Saved rewire execution " + execution_id + " with 3 diffs"));
}

TEST_F(ChangeAdvisorTest, AppendsAfterEarlierExecutionsEvenWhenThereIsNothingToRecord) {
  // These two entries hold only an id and a list of diffs, and they must come back unchanged,
  // without being brought into the shape of new executions.
  const Json earlier = Json::array({{{"id", "e1"}, {"diffs", Json::array()}}, {{"id", "e2"}, {"diffs", Json::array()}}});
  const std::int64_t project_id = save_demo_project(Json::array({atom_entry("a1")}), {{"rewire_executions", earlier}});
  ChangeAdvisor advisor({});

  const std::string first = advisor.save_diffs(project_id, {});
  // An atom with an empty list of records counts the same as no atoms at all: an execution with
  // its own id and no diffs is still added, which makes four with the two earlier ones.
  const std::string second = advisor.save_diffs(project_id, {{"a1", {}}});
  EXPECT_NE(first, second);
  const Json stored = executions(project_id);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0], earlier[0]);
  EXPECT_EQ(stored[1], earlier[1]);
  EXPECT_EQ(stored[2]["id"], first);
  EXPECT_EQ(stored[3]["id"], second);
  EXPECT_EQ(stored[3]["diffs"], Json::array());
  EXPECT_TRUE(logged_line("INFO Saved rewire execution " + second + " with 0 diffs"));
}

TEST_F(ChangeAdvisorTest, DocumentWithoutExecutionsGetsItsFirstOne) {
  const std::int64_t project_id = save_demo_project(Json::array({atom_entry("a1")}));
  // Guards the premise of the test: if the fixture began to write this key, the check below would
  // no longer show that save_diffs creates the list.
  ASSERT_FALSE(stored_document(project_id).contains("rewire_executions"));
  ChangeAdvisor({}).save_diffs(project_id, {});
  EXPECT_EQ(executions(project_id).size(), 1u);
}

TEST_F(ChangeAdvisorTest, MissingProjectIsRefusedWithoutWriting) {
  try {
    ChangeAdvisor({}).save_diffs(42, {});
    FAIL() << "expected an invalid-value error";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "Project 42 not found");
  }
  EXPECT_TRUE(logged_line("ERROR Project 42 not found"));
  // A refused save must not create a project row as a side effect.
  EXPECT_EQ(count("projects"), 0);
}

TEST_F(ChangeAdvisorTest, DocumentWithoutTimestampIsRecordedAsZeroButNotStored) {
  // The row is inserted directly so that its JSON can lack a timestamp, while the column of that
  // name holds 0. The calls below use id 1, so this has to be the first row in the table.
  run("INSERT INTO projects (name, path, timestamp, data) VALUES (?, ?, ?, ?)",
      {"demo", "/repos/demo", 0, R"({"repo_path": "/repos/demo"})"});
  // The zero in the column does not stand in for the absent key: the save throws, and the document
  // must still be without executions afterwards.
  EXPECT_THROW(ChangeAdvisor({}).save_diffs(1, {}), MissingKeyError);
  EXPECT_FALSE(stored_document(1).contains("rewire_executions"));
}

}  // namespace
}  // namespace ravik::rewire
