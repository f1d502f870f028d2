/*
 * Runs the transform command against projects saved in a test store and checks what it prints,
 * what it logs and which atoms exist afterwards. A test saves a project whose `rewire_executions`
 * list holds change records, calls the command, then rereads the store. Records are grouped by
 * atom across executions, so the printed counts are of atoms, not of records. Applying adds a
 * version beside the source atom and leaves the stored executions as they were, so results are
 * found through `derived_from` or by their place after the saved atoms.
 */
#include "ravik/commands/transform.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ravik/base/errors.h"
#include "ravik/db/store_call_sites.h"
#include "tests/rewire/command_run.h"
#include "tests/rewire/rewire_fixture.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

using rewire::rewire_testing::atom_entry;
using rewire::rewire_testing::run_command;

// The record comes from ChangeRecord itself, so it has the keys that the command reads back. A
// test that needs an unreadable record starts from this one and erases a key.
Json diff(const std::string& atom_id, const std::string& model, const std::string& diff_id) {
  return ChangeRecord(Json(atom_id), "fine_tuned_model", nullptr, model, Json::object(), diff_id).to_dict();
}

// `project_id` is fixed at 1 whatever id the saved project gets, so the two can differ in a test
// that saves several projects.
Json execution(const std::string& id, Json diffs) {
  return {{"id", id}, {"project_id", 1}, {"timestamp", 1700000000.25}, {"diffs", std::move(diffs)}};
}

class TransformTest : public rewire::rewire_testing::RewireStoreTest {
 protected:
  // The text is lost if transform throws, which is why the test of an unreadable record holds a
  // capture of its own.
  std::string transform_printing(std::int64_t project_id) {
    ravik::testing::OutputCapture output;
    transform(project_id);
    return output.text();
  }

  // The saved entries of the versions derived from `source`, oldest first.
  Json versions_of(std::int64_t project_id, const std::string& source) {
    Json versions = Json::array();
    const Json document = stored_document(project_id);
    for (const Json& entry : document["atoms"]) {
      // An atom without the key gives null here, which equals no string, so atoms that were saved
      // directly are passed over instead of raising an error.
      if (entry.value("derived_from", Json()) == source) versions.push_back(entry);
    }
    return versions;
  }
};

TEST_F(TransformTest, AppliesEveryExecutionToEachNamedAtomOnce) {
  // Three records name two atoms: a gets d1 and d3, b gets d2, and c gets none. The summary
  // therefore says 2, and the three saved atoms grow to 5.
  const Json executions = Json::array({
      execution("e1", Json::array({diff("a", "m1", "d1"), diff("b", "mb", "d2")})),
      execution("e2", Json::array({diff("a", "m2", "d3")})),
  });
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a"), atom_entry("b"), atom_entry("c")}),
                                            {{"rewire_executions", executions}});

  EXPECT_EQ(transform_printing(id),
            "Applying transformations to 2 atoms...\n"
            "Applying transformations\n"
            "Applied transformations: 2 successful, 0 failed\n");

  // a's version carries the records of both executions, oldest first.
  const std::vector<std::string> applier_log = logged_from("ravik.rewire.change_applier");
  const std::vector<std::string> applied_to_a = {"DEBUG Applied diff d1 to atom a", "DEBUG Applied diff d3 to atom a"};
  // std::search wants the two lines next to each other. A run that went execution by execution
  // would log d2 for atom b between them and fail here.
  EXPECT_NE(std::search(applier_log.begin(), applier_log.end(), applied_to_a.begin(), applied_to_a.end()),
            applier_log.end());
  const std::vector<std::string> ids = atom_ids(id);
  // The loop below starts at begin() + 3, which is out of range with fewer ids, so a wrong count
  // has to end the test here.
  ASSERT_EQ(ids.size(), 5u);
  std::vector<std::string> version_models;  // "<source>_v <model>"
  for (const std::string& atom_id : std::vector<std::string>(ids.begin() + 3, ids.end())) {
    // The sources have one-letter ids, so the first three characters are the source and "_v". The
    // rest of a version's id is left open.
    version_models.push_back(atom_id.substr(0, 3) + " " + db::get_atom(atom_id)->model.get<std::string>());
  }
  std::sort(version_models.begin(), version_models.end());
  // a has a single version with m2: the record of the later execution is applied over m1 on the
  // same version.
  EXPECT_EQ(version_models, (std::vector<std::string>{"a_v m2", "b_v mb"}));
  EXPECT_EQ(logged_from("ravik.commands.transform"),
            (std::vector<std::string>{"INFO Starting transform operation for project 1", "INFO Loaded project: Unknown",
                                      "INFO Transform operation complete"}));
}

TEST_F(TransformTest, AtomThatIsGoneCountsAsFailed) {
  const Json executions = Json::array({execution("e1", Json::array({diff("a", "m1", "d1"), diff("b", "mb", "d2")}))});
  const std::int64_t id =
      save_demo_project(Json::array({atom_entry("a"), atom_entry("b")}), {{"rewire_executions", executions}});
  // Deleting after saving leaves d1 naming an atom that no longer exists. That atom counts as
  // failed and b is still applied, so the store ends with b and its version.
  ASSERT_TRUE(db::delete_atom("a"));

  const std::string printed = transform_printing(id);
  EXPECT_TRUE(printed.ends_with("Applied transformations: 1 successful, 1 failed\n")) << printed;
  EXPECT_TRUE(logged_line("ERROR Atom a not found in project 1"));
  EXPECT_EQ(atom_ids(id).size(), 2u);
}

// The records of an atom whose call is gone (stale), or may be (unexamined), and of the versions
// of such an atom, are kept but not applied: no version of a deleted call is made.
TEST_F(TransformTest, RecordsOfStaleAndUnexaminedAtomsAreSkippedAndCounted) {
  Json gone = atom_entry("gone");
  gone["stale"] = true;
  Json gone_v1 = atom_entry("gone_v1");
  // gone_v1 carries no mark of its own and is withheld because its source is stale. With gone and
  // unsure that makes the 3 atoms of the skip note, leaving live as the one atom applied.
  gone_v1["derived_from"] = "gone";
  Json unsure = atom_entry("unsure");
  unsure["unexamined"] = true;
  const Json executions = Json::array({execution(
      "e1", Json::array({diff("gone", "m1", "d1"), diff("gone_v1", "m1", "d2"), diff("unsure", "m1", "d3"),
                         diff("live", "m1", "d4")}))});
  const std::int64_t id = save_demo_project(Json::array({atom_entry("live"), gone, gone_v1, unsure}),
                                            {{"rewire_executions", executions}});

  EXPECT_EQ(transform_printing(id),
            "Skipped the recommendations of 3 atoms whose call is gone or was not re-examined\n"
            "Applying transformations to 1 atoms...\n"
            "Applying transformations\n"
            "Applied transformations: 1 successful, 0 failed\n");
  EXPECT_EQ(versions_of(id, "gone").size(), 1u) << "only the one it had";
  EXPECT_EQ(versions_of(id, "unsure").size(), 0u);
  EXPECT_EQ(versions_of(id, "live").size(), 1u);
  EXPECT_EQ(stored_document(id)["rewire_executions"], executions);

  // With every named atom withheld, nothing is applied and no other note is given.
  db::set_unexamined_marks({"live"}, true);
  EXPECT_EQ(transform_printing(id),
            "Skipped the recommendations of 4 atoms whose call is gone or was not re-examined\n");
  EXPECT_EQ(versions_of(id, "live").size(), 1u);
}

// Nothing marks a record as used, so a second run derives another version from a. The first
// version is named by no record, so the count stays at 1 atom.
TEST_F(TransformTest, EveryRunMakesFurtherVersions) {
  const Json executions = Json::array({execution("e1", Json::array({diff("a", "m1", "d1")}))});
  const std::int64_t id = save_demo_project(Json::array({atom_entry("a")}), {{"rewire_executions", executions}});
  transform_printing(id);
  EXPECT_EQ(transform_printing(id),
            "Applying transformations to 1 atoms...\n"
            "Applying transformations\n"
            "Applied transformations: 1 successful, 0 failed\n");
  const std::vector<std::string> ids = atom_ids(id);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "a");
  EXPECT_TRUE(ids[1].starts_with("a_v") && ids[2].starts_with("a_v"));
  EXPECT_NE(ids[1], ids[2]);
}

TEST_F(TransformTest, NothingToApplyGivesANote) {
  struct Case {
    std::string name;
    Json extra;
    std::string warning;
  };
  // The first two cases have no execution at all. The third has one with an empty diff list and
  // one without the key, which gives a different log warning but the same note to the user.
  const std::vector<Case> cases = {
      {"never criticized", Json::object(), "WARNING No rewire executions found in project "},
      {"empty executions", {{"rewire_executions", Json::array()}}, "WARNING No rewire executions found in project "},
      {"executions without diffs",
       {{"rewire_executions", Json::array({execution("e1", Json::array()), {{"id", "e2"}}})}},
       "WARNING No atoms with diffs found in project "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = save_demo_project(Json::array({atom_entry("a")}), c.extra, "/repos/" + c.name);
    // The whole document is compared as text, so a run with nothing to apply may not write even a
    // small change to the project.
    const std::string before = dumps(stored_document(id));

    EXPECT_EQ(transform_printing(id), "No change recommendations found. Run 'ravik criticize' first.\n");
    EXPECT_TRUE(logged_line(c.warning + std::to_string(id)));
    EXPECT_EQ(dumps(stored_document(id)), before);
  }
}

TEST_F(TransformTest, RecordThatCannotBeReadEndsTheRunKeepingEarlierVersions) {
  Json broken = diff("b", "mb", "d2");
  // a comes before the unreadable record of b, so its version is already saved when the error is
  // thrown, and it is not rolled back. The closing count is never printed.
  broken.erase("strategy_name");
  const Json executions = Json::array({execution("e1", Json::array({diff("a", "m1", "d1"), broken}))});
  const std::int64_t id =
      save_demo_project(Json::array({atom_entry("a"), atom_entry("b")}), {{"rewire_executions", executions}});

  std::string printed;
  {
    // This capture lives outside the throwing call, so the text printed before the error can still
    // be read.
    ravik::testing::OutputCapture output;
    EXPECT_THROW(transform(id), MissingKeyError);
    printed = output.text();
  }
  EXPECT_EQ(printed, "Applying transformations to 2 atoms...\nApplying transformations\n");
  EXPECT_EQ(versions_of(id, "a").size(), 1u);
  EXPECT_FALSE(logged_line("INFO Transform operation complete"));
}

TEST_F(TransformTest, CommandLine) {
  auto outcome = run_command(transform_command(), {"42"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.report, "Error: Project 42 not found\n");
  EXPECT_TRUE(logged_line("ERROR Project 42 not found"));

  // A non-numeric id, a missing id and an unknown option are usage errors with status 2, while a
  // well-formed id of no project gives status 1.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"x1"}, {}, {"1", "--dry-run"}}) {
    EXPECT_EQ(run_command(transform_command(), args).status, 2);
  }

  outcome = run_command(transform_command(), {"--help"});
  EXPECT_NE(outcome.out.find("Apply previously generated changes to atoms in a project."), std::string::npos);
  EXPECT_NE(outcome.out.find("PROJECT_ID is the ID of the project to transform."), std::string::npos);
}

}  // namespace
}  // namespace ravik::commands
