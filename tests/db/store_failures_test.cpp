// What every store function logs and returns when its row is missing or the database fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "ravik/db/project_lock.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"

namespace ravik::db {
namespace {

using StoreFailuresTest = store_testing::StoreTest;

// One row of the table of missing-row checks. The call wraps its result in Json so that functions
// returning a bool and those returning a row id or -1 fit the same field. The lines are the
// complete log expected from the call, in order, not just its errors.
struct Case {
  const char* name;
  std::function<Json()> call;
  Json result;
  std::vector<std::string> lines;
};

// Counted after each missing-row case to show that the call left no row behind in any of these
// tables. A table absent from this list would not be checked.
const std::vector<std::string> kTables = {
    "projects",           "workflows",           "workflow_atoms",    "atoms",
    "atom_metadata",      "atom_templates",      "template_params",   "atom_data",
    "template_semantics", "parameter_semantics", "parameter_examples"};

TEST_F(StoreFailuresTest, AMissingRowIsReportedAndNothingIsWritten) {
  // Two kinds of missing row are mixed here. "ghost" has no atom at all, so a call stops at the
  // atom check. "a1" exists without any further rows, so a call gets past that check and fails on
  // the template, semantics or examples. The deprecated names log their warning first and then the
  // same lines as upsert_atom_metadata, which shows that they pass the work on.
  const Case cases[] = {
      {"upsert_atom_metadata",
       [] { return Json(upsert_atom_metadata("ghost", "t")); },
       false,
       {"INFO Upserting metadata for atom ghost", "ERROR Atom not found with ID: ghost"}},
      {"save_atom_metadata",
       [] { return Json(save_atom_metadata("ghost")); },
       false,
       {"WARNING save_atom_metadata is deprecated, use upsert_atom_metadata instead",
        "INFO Upserting metadata for atom ghost", "ERROR Atom not found with ID: ghost"}},
      {"update_atom_metadata",
       [] { return Json(update_atom_metadata("ghost")); },
       false,
       {"WARNING update_atom_metadata is deprecated, use upsert_atom_metadata instead",
        "INFO Upserting metadata for atom ghost", "ERROR Atom not found with ID: ghost"}},
      {"delete_atom_metadata",
       [] { return Json(delete_atom_metadata("ghost")); },
       false,
       {"INFO Deleting atom metadata for atom: ghost",
        "INFO Atom metadata deletion failed (not found)"}},
      {"save_atom_template",
       [] { return Json(save_atom_template("ghost", "t")); },
       false,
       {"INFO Saving template for atom ghost, version 1", "ERROR Atom not found with ID: ghost"}},
      {"update_atom_template",
       [] { return Json(update_atom_template("a1", "t", 3)); },
       false,
       {"INFO Updating template for atom a1, version 3",
        "ERROR No template found for atom with ID: a1"}},
      {"delete_atom_template",
       [] { return Json(delete_atom_template("ghost")); },
       false,
       {"INFO Deleting template for atom: ghost", "INFO Template deletion failed (not found)"}},
      {"save_template_params",
       [] {
         // This writer returns the new row's id on success, so its failure value is -1 and not
         // false.
         return Json(save_template_params("a1", {{"x", 1}}));
       },
       -1,
       {"INFO Saving template parameters for atom a1",
        "ERROR No template found for atom with ID: a1"}},
      {"update_template_params",
       [] { return Json(update_template_params(99, Json::object())); },
       false,
       {"INFO Updating template parameters with ID: 99",
        "ERROR No template parameters found with ID: 99"}},
      {"delete_template_params",
       [] { return Json(delete_template_params(99)); },
       false,
       {"INFO Deleting template parameters with ID: 99",
        "INFO Template parameters deletion failed (not found)"}},
      {"save_atom_data",
       [] { return Json(save_atom_data("ghost", Json::object(), Json::object())); },
       -1,
       {"INFO Saving data for atom ghost", "ERROR Atom not found with ID: ghost"}},
      {"update_atom_data",
       [] { return Json(update_atom_data(99, Json::object())); },
       false,
       {"INFO Updating atom data with ID: 99", "ERROR No atom data found with ID: 99"}},
      {"delete_atom_data",
       [] { return Json(delete_atom_data(99)); },
       false,
       {"INFO Deleting atom data with ID: 99", "INFO Atom data deletion failed (not found)"}},
      {"delete_atom",
       [] { return Json(delete_atom("ghost")); },
       false,
       {"INFO Deleting atom ghost and all related data", "WARNING Atom not found with ID: ghost"}},
      {"delete_project",
       [] { return Json(delete_project(99)); },
       false,
       {"INFO Deleting project with ID: 99", "WARNING Project not found with ID: 99"}},
      {"save_template_semantics",
       [] { return Json(save_template_semantics("ghost", "purpose", "domain")); },
       false,
       {"INFO Saving template semantics for atom ghost", "ERROR Atom not found with ID: ghost"}},
      {"update_template_semantics",
       [] { return Json(update_template_semantics("a1", "purpose", "domain")); },
       false,
       {"INFO Updating template semantics for atom a1",
        "ERROR No template semantics found for atom with ID: a1"}},
      {"delete_template_semantics",
       [] { return Json(delete_template_semantics("a1")); },
       false,
       {"INFO Deleting template semantics for atom: a1",
        "INFO Template semantics deletion failed (not found)"}},
      {"update_parameter_semantics",
       [] { return Json(update_parameter_semantics("a1", "plant", "type", "description")); },
       false,
       {"INFO Updating parameter semantics for a1.plant",
        "ERROR No parameter semantics found for a1.plant"}},
      {"delete_parameter_semantics",
       [] { return Json(delete_parameter_semantics("a1", "plant")); },
       false,
       {"INFO Deleting parameter semantics for a1.plant",
        "INFO Parameter semantics deletion failed (not found)"}},
      {"delete_parameter_examples",
       [] { return Json(delete_parameter_examples("a1", "plant")); },
       false,
       {"INFO Deleting examples for a1.plant",
        "INFO Parameter examples deletion failed (not found)"}},
  };
  // The cases above only hold lambdas; none runs before the loop, so the atom they rely on can
  // still be added here.
  run("INSERT INTO atoms (atom_id, provider, file_path, line_number, detector) "
      "VALUES ('a1', 'ollama', 'app.py', 1, 'd')");
  // The store is not reset between cases: since a failed call writes nothing, each case finds the
  // same single atom. A stray write would also fail the cases that follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is compared as a whole, so the lines of the previous case have to be dropped before
    // the call.
    capture_.clear();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(logged(), c.lines);
    // Only the planted atom may exist: 1 row in atoms and 0 in the other tables.
    for (const auto& table : kTables) EXPECT_EQ(count(table), table == "atoms" ? 1 : 0) << table;
  }
}

TEST_F(StoreFailuresTest, AWriterLogsADatabaseErrorAndReturnsItsFailureValue) {
  // Names the table to drop before the call and the one error line expected. The info lines are
  // not compared here, unlike in the missing-row cases.
  struct WriterCase {
    const char* table;
    std::function<Json()> call;
    Json result;
    const char* line;
  };
  // The failure value depends on the function: -1 where a row id would be returned, false
  // elsewhere. Saving and updating parameter examples report the same text, "Failed to update
  // parameter examples", so the log alone does not tell which of the two was called.
  const WriterCase cases[] = {
      {"atom_metadata", [] { return Json(upsert_atom_metadata("a1", "t")); }, false,
       "Failed to upsert atom metadata: no such table: atom_metadata"},
      {"atom_metadata", [] { return Json(delete_atom_metadata("a1")); }, false,
       "Failed to delete atom metadata: no such table: atom_metadata"},
      {"atom_templates", [] { return Json(save_atom_template("a1", "t")); }, false,
       "Failed to save template: no such table: atom_templates"},
      {"atom_templates", [] { return Json(update_atom_template("a1", "t")); }, false,
       "Failed to update template: no such table: atom_templates"},
      {"atom_templates", [] { return Json(delete_atom_template("a1")); }, false,
       "Failed to delete template: no such table: atom_templates"},
      {"template_params", [] { return Json(save_template_params("a1", Json::object())); }, -1,
       "Failed to save template parameters: no such table: template_params"},
      {"template_params", [] { return Json(update_template_params(1, Json::object())); }, false,
       "Failed to update template parameters: no such table: template_params"},
      {"template_params", [] { return Json(delete_template_params(1)); }, false,
       "Failed to delete template parameters: no such table: template_params"},
      {"atom_data", [] { return Json(save_atom_data("a1", Json::object(), Json::object())); }, -1,
       "Failed to save atom data: no such table: atom_data"},
      {"atom_data", [] { return Json(update_atom_data(1)); }, false,
       "Failed to update atom data: no such table: atom_data"},
      {"atom_data", [] { return Json(delete_atom_data(1)); }, false,
       "Failed to delete atom data: no such table: atom_data"},
      // Reported by the trigger that takes the project's workflows with it.
      {"workflows", [] { return Json(delete_project(1)); }, false,
       "Failed to delete project: no such table: main.workflows"},
      {"template_semantics", [] { return Json(save_template_semantics("a1", "p", "d")); }, false,
       "Failed to save template semantics: no such table: template_semantics"},
      {"template_semantics", [] { return Json(update_template_semantics("a1", "p", "d")); }, false,
       "Failed to update template semantics: no such table: template_semantics"},
      {"template_semantics", [] { return Json(delete_template_semantics("a1")); }, false,
       "Failed to delete template semantics: no such table: template_semantics"},
      {"parameter_semantics", [] { return Json(save_parameter_semantics("a1", "x", "t", "d")); },
       false, "Failed to save parameter semantics: no such table: parameter_semantics"},
      {"parameter_semantics", [] { return Json(update_parameter_semantics("a1", "x", "t", "d")); },
       false, "Failed to update parameter semantics: no such table: parameter_semantics"},
      {"parameter_semantics", [] { return Json(delete_parameter_semantics("a1", "x")); }, false,
       "Failed to delete parameter semantics: no such table: parameter_semantics"},
      {"parameter_examples", [] { return Json(save_parameter_examples("a1", "x", Json::array())); },
       false, "Failed to update parameter examples: no such table: parameter_examples"},
      {"parameter_examples",
       [] { return Json(update_parameter_examples("a1", "x", Json::array())); }, false,
       "Failed to update parameter examples: no such table: parameter_examples"},
      {"parameter_examples", [] { return Json(delete_parameter_examples("a1", "x")); }, false,
       "Failed to delete parameter examples: no such table: parameter_examples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The atom's project_id and delete_project(1) both count on this row getting id 1.
    run("INSERT INTO projects (path) VALUES ('/p')");
    run("INSERT INTO atoms (atom_id, project_id) VALUES ('a1', 1)");
    // Without a template, save_template_params would stop at its own check and return -1 with a
    // different message, never reaching the dropped table.
    run("INSERT INTO atom_templates (atom_id) VALUES ('a1')");
    // The table goes only after the rows are in, because the inserts above need atom_templates and
    // the cases that drop it would otherwise fail in their own setup.
    run(std::string("DROP TABLE ") + c.table);
    capture_.clear();
    EXPECT_EQ(c.call(), c.result);
    // Comparing the whole list also rules out a second line for the same failure.
    EXPECT_EQ(capture_.messages(log::Level::Error), std::vector<std::string>{c.line});
    // For delete_project this shows that the project's row outlives the failed removal of its
    // workflows; for the other cases it shows that the failure stayed within their own table.
    EXPECT_EQ(count("projects"), 1);
    EXPECT_EQ(count("atoms"), 1);
    // Brings back the dropped table and removes the planted rows, so that the next case can insert
    // the same ids again.
    wipe_store();
  }
}

TEST_F(StoreFailuresTest, AReaderLogsADatabaseErrorOnceAndRaisesIt) {
  // There is no result field: a reader throws on a database error, because an empty result already
  // means that nothing was found. The lambdas drop what the functions return.
  const struct {
    const char* name;
    const char* table;
    std::function<void()> call;
    const char* line;
  } cases[] = {
      {"get_atom", "atoms", [] { get_atom("a1"); }, "Failed to get atom: no such table: atoms"},
      {"get_atom_metadata", "atom_metadata", [] { get_atom_metadata("a1"); },
       "Failed to get atom metadata: no such table: atom_metadata"},
      {"get_atom_template", "atom_templates", [] { get_atom_template("a1"); },
       "Failed to get atom template: no such table: atom_templates"},
      {"get_template_params", "template_params", [] { get_template_params("a1", 1); },
       "Failed to get template parameters: no such table: template_params"},
      {"get_atom_data", "atom_data", [] { get_atom_data("a1"); },
       "Failed to get atom data: no such table: atom_data"},
      {"get_project", "projects", [] { get_project(1); },
       "Failed to get project: no such table: projects"},
      {"get_project_by_path", "projects", [] { get_project_by_path("/p"); },
       "Failed to get project by path: no such table: projects"},
      {"get_all_projects", "projects", [] { get_all_projects(); },
       "Failed to get all projects: no such table: projects"},
      {"get_template_semantics", "template_semantics", [] { get_template_semantics("a1"); },
       "Failed to get template semantics: no such table: template_semantics"},
      {"get_parameter_semantics", "parameter_semantics", [] { get_parameter_semantics("a1"); },
       "Failed to get parameter semantics: no such table: parameter_semantics"},
      {"get_parameter_examples", "parameter_examples", [] { get_parameter_examples("a1", "x"); },
       "Failed to get parameter examples: no such table: parameter_examples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("INSERT INTO atoms (atom_id) VALUES ('a1')");
    run("INSERT INTO atom_templates (atom_id) VALUES ('a1')");
    run(std::string("DROP TABLE ") + c.table);
    capture_.clear();
    // The call must do both: pass the error to its caller and leave one line in the log. A line
    // repeated on the way up would make the next comparison fail.
    EXPECT_THROW(c.call(), DatabaseError);
    EXPECT_EQ(capture_.messages(log::Level::Error), std::vector<std::string>{c.line});
    // Each case has to start from the full set of tables, since the next one plants an atom and a
    // template before dropping its own.
    wipe_store();
  }
}

TEST_F(StoreFailuresTest, ADatabaseThatCannotBeOpenedFailsLikeAnyDatabaseError) {
  // SQLite creates a missing database file but not the folders above it, so opening fails before
  // any statement runs.
  set_database_path_for_tests(scratch_ / "no/such/folder/ravik.db");
  // The failure values are the same as for a missing table: false, -1, or an exception from a
  // reader. save_project is a writer, yet it throws.
  EXPECT_FALSE(upsert_atom_metadata("a1"));
  EXPECT_EQ(save_atom_data("a1", Json::object(), Json::object()), -1);
  EXPECT_THROW(get_atom("a1"), DatabaseError);
  EXPECT_THROW(save_project({{"repo_path", "/r"}, {"timestamp", 1.0}}), DatabaseError);
  // The slash binds tighter than the plus, so the path is joined first and then placed between the
  // two pieces of text.
  const std::string reason =
      "unable to open database file: " + scratch_ / "no/such/folder/ravik.db" + " (No such file or directory)";
  // Four calls give four lines in call order, each with the same reason behind its own prefix:
  // every call tries to open the database and reports the failure for itself.
  EXPECT_EQ(capture_.messages(log::Level::Error),
            (std::vector<std::string>{"Failed to upsert atom metadata: " + reason, "Failed to save atom data: " + reason,
                                      "Failed to get atom: " + reason, "Failed to save project: " + reason}));
}

TEST_F(StoreFailuresTest, NoStoreFileIsOpenedOrCreatedThroughALink) {
  // Nothing exists at this path, so the links point nowhere. Opening a file for creation through
  // such a link would create the target, which the last check of the loop would notice.
  const std::string outside = scratch_ / "outside";
  // The empty suffix is the database itself; -wal, -shm and -journal are the names SQLite gives
  // its side files, and .lock completes the set of names the store must refuse.
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
    SCOPED_TRACE(std::string("ravik.db") + suffix);
    // Each suffix gets a folder of its own, so exactly one link is present at a time and the
    // message must name that one.
    const std::string folder = scratch_ / ("linked" + std::string(suffix));
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(outside, folder + "/ravik.db" + suffix);
    set_database_path_for_tests(folder + "/ravik.db");
    // Both ways into the store are tried against each link. A plain read must refuse a linked
    // .lock file, and taking the lock must refuse a linked -wal file, even if that use might not
    // need the file.
    for (const auto& use : std::vector<std::function<void()>>{[] { get_project(1); },
                                                              [] { ProjectLock::for_path("/repo"); }}) {
      try {
        use();
        // Reached only when the call returns normally. Catching by hand instead of using
        // EXPECT_THROW allows the message to be compared.
        ADD_FAILURE() << "the store was used";
      } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()), "The store file " + folder + "/ravik.db" + suffix +
                                                 " is a symbolic link; the store opens none of its files through one");
      }
    }
    // The refusal has to come before the file is opened; an error raised afterwards would leave
    // the target behind.
    EXPECT_FALSE(std::filesystem::exists(outside));
  }
}

TEST_F(StoreFailuresTest, NoStoreFileThatAnotherNameSharesIsOpened) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
    SCOPED_TRACE(std::string("ravik.db") + suffix);
    // Unlike the symbolic link test, the target exists and has content, so that a write through
    // the shared name could be seen.
    const std::string victim =
        scratch_.write(std::string("victims/file") + suffix, "the user's own file\n");
    const std::string folder = scratch_ / ("hard-linked" + std::string(suffix));
    std::filesystem::create_directories(folder);
    // A hard link looks like an ordinary file, and only its link count gives it away. The victim's
    // name and the store's name make the 2 quoted in the message.
    std::filesystem::create_hard_link(victim, folder + "/ravik.db" + suffix);
    set_database_path_for_tests(folder + "/ravik.db");
    // The same pair of uses as for symbolic links: reading a project and taking a project lock
    // must each refuse, whichever of the five names is shared.
    for (const auto& use : std::vector<std::function<void()>>{
             [] { get_project(1); }, [] { ProjectLock::for_path("/repo"); }}) {
      try {
        use();
        ADD_FAILURE() << "the store was used";
      } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()), "The store file " + folder + "/ravik.db" + suffix +
                                                 " has 2 hard links; the store opens none of its "
                                                 "files while another name shares it");
      }
    }
    // Checked after both attempts: the text must be unchanged, since SQLite or the lock writing to
    // the store's name would have changed the user's file as well.
    EXPECT_EQ(text::read_text_file(victim), "the user's own file\n");
  }
}

}  // namespace
}  // namespace ravik::db
