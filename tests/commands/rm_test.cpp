/*
 * Exercises removal of atoms, projects and all projects at once, from the choice of target to the
 * effect on store and disk. Most tests describe the call in a Targets value and pass it to the
 * fixture's remove(), which feeds the answers, captures the output and turns a command error into
 * a string. The clone folder tests build real folders in the scratch area, because removing a
 * project deletes its folder only when that is a recorded clone. The last test goes through the
 * command line.
 */
#include "ravik/commands/rm.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <sstream>

#include "ravik/base/errors.h"
#include "ravik/base/work_folder_lock.h"
#include "ravik/cli/app.h"
#include "ravik/db/store_gateway.h"
#include "tests/clone_folders_fixture.h"
#include "tests/db/store_fixture.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using clone_testing::make_recorded_clone;
using clone_testing::UndeletableEntry;
using db::store_testing::StoreTest;
using ravik::testing::OutputCapture;
using ravik::testing::StdinFeed;

// The caller supplies the help text to rm(), so the tests can compare with this short line and not
// with the full help.
constexpr const char* kHelp = "Usage: ravik rm [OPTIONS] [PROJECT_ID]\n";
constexpr const char* kOneTarget =
    "Failed to remove target: Please specify only one of: project_id, --path, --atom, or --all";

// The model may also be an empty string or null, two cases in which the command leaves out its
// "Model" line.
Json atom(const std::string& id, Json model = "gpt-4o") {
  return {{"id", id},          {"provider", "openai"}, {"file_path", "src/app.py"},
          {"line_number", 10}, {"detector", "llm"},    {"model", std::move(model)}};
}

// Every field has a default, so a test names just the options it gives with designated
// initializers. An unset optional and an empty or zero value are kept distinct, which the target
// checks depend on.
struct Targets {
  std::optional<std::int64_t> project_id = std::nullopt;
  std::optional<std::string> path = std::nullopt;
  std::optional<std::string> atom = std::nullopt;
  bool all = false;
  bool force = false;
};

struct Outcome {
  std::string output;
  std::string error;  // the command error's message, empty on success
};

class RmTest : public StoreTest {
 protected:
  // Without atoms the project gets an empty list. The timestamp matters where several projects are
  // listed, as the newest comes first.
  std::int64_t save(const std::string& repo_path, double timestamp = 1, Json atoms = Json::array()) {
    return db::save_project({{"repo_path", repo_path}, {"timestamp", timestamp}, {"atoms", std::move(atoms)}});
  }

  // Runs the command with `answers` typed ahead for its questions.
  static Outcome remove(const Targets& t, const std::string& answers = "") {
    StdinFeed input(answers);
    OutputCapture output;
    try {
      rm(t.project_id, t.path, t.atom, t.all, t.force, kHelp);
    } catch (const CommandError& e) {
      // The text printed before the failure is returned with the message, so a test can check that
      // nothing was shown first. Exceptions of other types pass through and fail the test.
      return {output.text(), e.what()};
    }
    return {output.text(), ""};
  }

  static bool stored(std::int64_t project_id) { return db::get_project(project_id).has_value(); }
};

TEST_F(RmTest, WithoutATargetTheHelpIsPrinted) {
  // The single atom is there to be lost: the project must survive every call below, the one with
  // the force flag alone included.
  const std::int64_t id = save("/repos/alpha", 1, {atom("a1")});
  // A project id of 0 and an empty path or atom id count as no target when given alone.
  for (const Targets& t : std::vector<Targets>{{}, {.project_id = 0}, {.path = ""}, {.atom = ""}, {.force = true}}) {
    // Without clearing, the log line of an earlier round would satisfy the check in this one.
    capture_.clear();
    const Outcome outcome = remove(t);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.output, kHelp);
    EXPECT_TRUE(logged_line("ERROR No target specified - need project ID, path, atom ID, or --all flag"));
  }
  EXPECT_TRUE(stored(id));
}

TEST_F(RmTest, OnlyOneTargetPerRun) {
  const std::int64_t id = save("/repos/alpha", 1, {atom("a1")});
  // Here an option counts as soon as it is given, whatever its value: id 0 or an empty path beside
  // another target is a conflict, although alone it is no target at all.
  for (const Targets& t : std::vector<Targets>{{.project_id = id, .atom = "a1"},
                                               {.path = "/repos/alpha", .all = true},
                                               {.project_id = 0, .path = "/repos/alpha"},
                                               {.path = "", .atom = "a1"}}) {
    // Forced, so no confirmation could stop a removal if the conflict went unnoticed.
    const Outcome outcome = remove({t.project_id, t.path, t.atom, t.all, true});
    EXPECT_EQ(outcome.error, kOneTarget);
    EXPECT_EQ(outcome.output, "");
  }
  EXPECT_TRUE(
      logged_line("ERROR Error removing target: Please specify only one of: project_id, --path, --atom, or --all"));
  EXPECT_TRUE(stored(id));
  EXPECT_TRUE(db::get_atom("a1").has_value());
}

TEST_F(RmTest, AtomIsShownConfirmedAndRemoved) {
  // The three atoms differ only in id and model: a name, an empty string and null.
  save("/repos/alpha", 1, {atom("a1"), atom("a2", ""), atom("a3", nullptr)});
  struct Case {
    std::string name;
    std::string atom_id;
    bool force;
    std::string answers;
    std::string output;
    bool removed;
  };
  const std::string a1_details =
      "Atom to remove:\n  ID: a1\n  Provider: openai\n  File: src/app.py:10\n  Detector: llm\n  Model: gpt-4o\n";
  const std::string question = "Are you sure you want to remove this atom? [y/N]: ";
  // The rows share one store, so their order matters: a1 is declined twice and must still be there
  // to be confirmed in the third row. An empty answer counts as no.
  const std::vector<Case> cases = {
      {"declined", "a1", false, "n\n", a1_details + question + "Removal cancelled\n", false},
      {"default answer", "a1", false, "\n", a1_details + question + "Removal cancelled\n", false},
      {"confirmed", "a1", false, "y\n", a1_details + question + "✅ Atom a1 successfully removed\n", true},
      {"forced, empty model", "a2", true, "",
       "Atom to remove:\n  ID: a2\n  Provider: openai\n  File: src/app.py:10\n  Detector: llm\n"
       "✅ Atom a2 successfully removed\n",
       true},
      {"forced, no model", "a3", true, "",
       "Atom to remove:\n  ID: a3\n  Provider: openai\n  File: src/app.py:10\n  Detector: llm\n"
       "✅ Atom a3 successfully removed\n",
       true},
  };
  for (const Case& c : cases) {
    const Outcome outcome = remove({.atom = c.atom_id, .force = c.force}, c.answers);
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_EQ(outcome.output, c.output) << c.name;
    // Checked after every row, so a declined removal must leave the atom in the store, not merely
    // print that it was cancelled.
    EXPECT_EQ(db::get_atom(c.atom_id).has_value(), !c.removed) << c.name;
  }
  EXPECT_TRUE(logged_line("INFO Atom removal cancelled by user"));
  EXPECT_TRUE(logged_line("INFO Atom a1 removed successfully"));
}

TEST_F(RmTest, MissingTargetsFailBehindOneMessage) {
  save("/repos/alpha");
  struct Case {
    Targets targets;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{.atom = "zz"}, "Failed to remove target: Atom not found with ID: zz"},
           {{.project_id = 42}, "Failed to remove target: Project not found with ID: 42"},
           {{.path = "/repos/alpha/"}, "Failed to remove target: No project found with path: /repos/alpha/"},
       }) {
    const Outcome outcome = remove(c.targets);
    EXPECT_EQ(outcome.error, c.error);
    // Neither details nor a question may come before the error, as the target is looked up first.
    EXPECT_EQ(outcome.output, "");
  }
  EXPECT_EQ(count("projects"), 1);
}

TEST_F(RmTest, ProjectIsShownConfirmedAndRemovedFromTheStore) {
  const std::int64_t alpha = save("/repos/alpha", 1, {atom("a1"), atom("a2")});
  const std::string id = std::to_string(alpha);
  // Both runs below must show this same text, whether the project is named by id or by path.
  const std::string details = "Project to remove:\n  ID: " + id +
                              "\n  Path: /repos/alpha\n  Atoms: 2\n"
                              "Are you sure you want to remove this project and all its atoms? [y/N]: ";

  Outcome outcome = remove({.project_id = alpha}, "no\n");
  EXPECT_EQ(outcome.output, details + "Removal cancelled\n");
  EXPECT_TRUE(stored(alpha));

  // The full word "yes" is accepted as well as "y".
  outcome = remove({.path = "/repos/alpha"}, "yes\n");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output, details +
                                "Project removed from database only. Local directory not affected.\n"
                                "✅ Project " +
                                id + " successfully removed\n");
  EXPECT_FALSE(stored(alpha));
  // The atoms go with their project, though only the project was named.
  EXPECT_FALSE(db::get_atom("a1").has_value());
  EXPECT_TRUE(logged_line("INFO Not deleting local project directory at /repos/alpha"));
  EXPECT_TRUE(logged_line("INFO Project " + id + " removed successfully"));
}

TEST_F(RmTest, ForcedProjectRemovalShowsOnlyTheFolderLine) {
  const std::int64_t alpha = save("/repos/alpha");
  // Force drops the details along with the question. What remains is the line on the folder's fate
  // and the success line.
  const Outcome outcome = remove({.project_id = alpha, .force = true});
  EXPECT_EQ(outcome.output,
            "Project removed from database only. Local directory not affected.\n"
            "✅ Project " +
                std::to_string(alpha) + " successfully removed\n");
}

TEST_F(RmTest, DocumentWithoutRepositoryPathShowsAnEmptyPath) {
  const std::int64_t id = save("/repos/alpha");
  // Writes straight to the table to get a stored document with neither a repository path nor a
  // list of atoms. Removal must treat them as an empty path and zero atoms.
  run("UPDATE projects SET data = ? WHERE id = ?", {R"({"timestamp": 1})", id});
  const Outcome outcome = remove({.project_id = id}, "y\n");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output, "Project to remove:\n  ID: " + std::to_string(id) +
                                "\n  Path: \n  Atoms: 0\n"
                                "Are you sure you want to remove this project and all its atoms? [y/N]: "
                                "Project removed from database only. Local directory not affected.\n"
                                "✅ Project " +
                                std::to_string(id) + " successfully removed\n");
}

TEST_F(RmTest, AllProjectsAreRemovedOneByOne) {
  struct Case {
    std::string name;
    int projects;
    bool force;
    std::string answers;
    std::string last_line;
    std::vector<std::string> kept;
  };
  // Projects are offered newest first. With three of them, "y", "n", "y" removes p2, keeps p1 and
  // removes p0, hence a count of 2. The kept lists follow the same order, and a declined project
  // does not end the run.
  const std::vector<Case> cases = {
      {"forced", 3, true, "", "✅ Removed 3 projects\n", {}},
      {"second declined", 3, false, "y\nn\ny\n", "✅ Removed 2 projects\n", {"/repos/p1"}},
      {"all declined", 3, false, "n\nn\nn\n", "✅ Removed 0 projects\n", {"/repos/p2", "/repos/p1", "/repos/p0"}},
      {"one project", 1, true, "", "✅ Removed 1 projects\n", {}},
      {"empty store", 0, true, "", "No projects found in database\n", {}},
  };
  for (const Case& c : cases) {
    // Rows that decline leave projects behind, so each round starts from an emptied table.
    run("DELETE FROM projects");
    // The index doubles as the timestamp, which makes p2 the newest of three and fixes the order
    // of the questions.
    for (int i = 0; i < c.projects; ++i) save("/repos/p" + std::to_string(i), i);
    const Outcome outcome = remove({.all = true, .force = c.force}, c.answers);
    EXPECT_EQ(outcome.error, "") << c.name;
    // Guards the subtraction below: with shorter output it would wrap around, and substr would
    // throw on the huge offset.
    ASSERT_GE(outcome.output.size(), c.last_line.size()) << c.name;
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - c.last_line.size()), c.last_line) << c.name;
    // The question appears exactly when the run is not forced. The empty store is covered by a
    // forced row only.
    EXPECT_EQ(outcome.output.find("Are you sure") != std::string::npos, !c.force) << c.name;
    std::vector<std::string> kept;
    for (const Json& project : db::get_all_projects()) kept.push_back(project["repo_path"].get<std::string>());
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// ---- clone folders ----

TEST_F(RmTest, RecordedCloneFolderGoesWithItsProject) {
  const std::string clone = make_recorded_clone(scratch_, "work", "tool");
  const std::int64_t id = save(clone);
  const Outcome outcome = remove({.project_id = id, .force = true});
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output,
            "Removing cloned repository: " + clone + "\n✅ Project " + std::to_string(id) + " successfully removed\n");
  EXPECT_FALSE(fs::exists(clone));
  // Only the clone itself is deleted. The folder that holds the clones stays.
  EXPECT_TRUE(fs::is_directory(scratch_ / "work/ravik_repos"));
  EXPECT_TRUE(logged_line("INFO Deleting cloned repository at " + clone));
}

TEST_F(RmTest, ClonesInProgressOfAKilledInitGoWithTheCloneAndLiveOnesStay) {
  const std::string clone = make_recorded_clone(scratch_, "work", "tool");
  // write() returns the path of the file, so the checks below take its parent to get the abandoned
  // folder.
  const std::string abandoned = scratch_.write("work/ravik_repos/tool.cloning-4000001/half.py", "print(");
  const std::string live = clone + ".cloning-4000002";
  // The lock object must live to the end of the test: it is what marks this folder as belonging to
  // a running init. The abandoned folder above has the same form of name but no owner.
  const WorkFolderLock live_owner = WorkFolderLock::create(live, 0700);
  // A finished clone whose name merely looks like one in progress. Its record must weigh more than
  // its name.
  const std::string other = make_recorded_clone(scratch_, "work", "tool.cloning-4000003");
  const std::int64_t id = save(clone);

  EXPECT_EQ(remove({.project_id = id, .force = true}).error, "");

  EXPECT_FALSE(fs::exists(clone));
  EXPECT_FALSE(fs::exists(fs::path(abandoned).parent_path()));
  EXPECT_TRUE(logged_line("INFO Deleted abandoned clone in progress at " + fs::path(abandoned).parent_path().string()));
  EXPECT_TRUE(fs::is_directory(live));
  EXPECT_TRUE(fs::is_directory(other)) << "a recorded clone is never taken for a clone in progress";
}

TEST_F(RmTest, FoldersThatAreNoRecordedClonesStay) {
  struct Case {
    std::string name;
    // Called inside the loop, so each folder is built in its own round and the rows do not disturb
    // each other.
    std::function<std::string()> arrange;  // returns the stored repository path
  };
  const std::vector<Case> cases = {
      {"local folder under ravik_repos",
       [this] { return fs::path(scratch_.write("work/ravik_repos/mine/app.py", "")).parent_path().string(); }},
      {"link in ravik_repos to a recorded clone",
       [this] {
         const std::string clone = make_recorded_clone(scratch_, "work", "tool");
         fs::create_directory_symlink(clone, scratch_ / "work/ravik_repos/alias");
         return scratch_ / "work/ravik_repos/alias";
       }},
      {"copy of a recorded clone",
       [this] {
         const std::string clone = make_recorded_clone(scratch_, "work", "tool");
         fs::copy(clone, scratch_ / "work/ravik_repos/copy", fs::copy_options::recursive);
         return scratch_ / "work/ravik_repos/copy";
       }},
  };
  for (const Case& c : cases) {
    const std::string repo_path = c.arrange();
    const std::int64_t id = save(repo_path);
    const Outcome outcome = remove({.project_id = id, .force = true});
    EXPECT_EQ(outcome.output,
              "Project removed from database only. Local directory not affected.\n"
              "✅ Project " +
                  std::to_string(id) + " successfully removed\n")
        << c.name;
    EXPECT_FALSE(stored(id)) << c.name;
    // For the link this looks through to the clone behind it, so it fails if either the link or
    // its target was deleted.
    EXPECT_TRUE(fs::exists(repo_path + "/app.py")) << c.name;
    // The link and the copy row both make a clone named "tool" and need an empty work folder to do
    // so.
    fs::remove_all(scratch_ / "work");
  }
}

TEST_F(RmTest, CloneDeletedByHandLeavesOnlyTheStoreToClean) {
  const std::string clone = make_recorded_clone(scratch_, "work", "tool");
  const std::int64_t id = save(clone);
  // The project's path now leads nowhere. That is no failure: the output is the same as for a
  // local folder, and the project still leaves the store.
  fs::remove_all(clone);
  const Outcome outcome = remove({.project_id = id, .force = true});
  EXPECT_EQ(outcome.output,
            "Project removed from database only. Local directory not affected.\n"
            "✅ Project " +
                std::to_string(id) + " successfully removed\n");
  EXPECT_FALSE(stored(id));
}

TEST_F(RmTest, CloneThatCannotBeDeletedIsOnlyAWarning) {
  const std::string clone = make_recorded_clone(scratch_, "work", "tool");
  UndeletableEntry blocker(clone);
  // The block may not be possible on every machine. Without it the deletion would succeed and the
  // checks below would mean nothing.
  if (!blocker.available()) GTEST_SKIP() << "no way to make a file undeletable here";
  const std::int64_t id = save(clone);
  OutputCapture output;
  // Calls the project step directly to see its result: it still reports success, because the store
  // was cleaned even though the folder remains.
  EXPECT_TRUE(remove_project(id, true));
  const std::string printed = output.text();
  // Compares only the start of the text, as the system's own reason follows the last colon. rfind
  // with position 0 can match nowhere but at the beginning.
  EXPECT_EQ(printed.rfind("Removing cloned repository: " + clone +
                              "\n"
                              "Warning: Deleted from database but failed to remove directory: ",
                          0),
            0u)
      << printed;
  EXPECT_FALSE(stored(id));
  EXPECT_TRUE(fs::exists(clone + "/locked/held"));
  // Shown to the user as a warning, but logged once at error level.
  EXPECT_EQ(capture_.messages(log::Level::Error).size(), 1u);
}

// ---- the command line ----

TEST_F(RmTest, CommandLineHelpAndFlags) {
  const std::int64_t id = save("/repos/alpha");
  struct Case {
    std::vector<const char*> argv;
    int status;
    // Compared as a prefix. An empty string matches any output, so the failing rows check no more
    // than their status.
    std::string output_start;
  };
  // Status 2 is a usage error, an id that is not a number. Status 1 is a refusal by the command
  // itself, here for two targets. The last row really removes the project, so it has to stay last,
  // and the check after the loop depends on it.
  const std::vector<Case> cases = {
      {{"ravik", "rm"},
       0,
       "Remove a project or atom from the database.\n\nYou can specify a project by ID, path, "
       "an atom by ID, or use --all to remove all projects.\nUsage: ravik rm [OPTIONS] [PROJECT_ID]"},
      {{"ravik", "rm", "x"}, 2, ""},
      {{"ravik", "rm", "--path", "", "--atom", "a"}, 1, ""},
      {{"ravik", "rm", "--path", "/repos/alpha", "-f"}, 0, "Project removed from database only."},
  };
  for (const Case& c : cases) {
    // A new program for each row keeps options parsed in one round out of the next.
    auto fresh = cli::make_program();
    cli::add_command(*fresh, rm_command());
    std::ostringstream out, err;
    OutputCapture output;
    EXPECT_EQ(cli::run(*fresh, static_cast<int>(c.argv.size()), c.argv.data(), out, err), c.status) << err.str();
    // Help for a missing target is printed by the command to standard output, so it is found in
    // the capture and not in the program's own stream.
    EXPECT_EQ(output.text().rfind(c.output_start, 0), 0u) << output.text();
  }
  EXPECT_FALSE(stored(id));
}

}  // namespace
}  // namespace ravik::commands
