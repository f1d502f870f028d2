// Every command run on a workspace that no `init` has seen: the store's tables are made on first
// use, so each command answers with its own text, never with an SQL error.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ravik/base/process.h"
#include "ravik/db/sqlite.h"
#include "tests/support/scratch_dir.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;

process::Result run_ravik(const testing_support::ScratchDir& workspace, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {RAVIK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options options;
  options.extra_env = {{"WORKSPACE_ROOT", workspace.path()}, {"LOG_DIR", workspace / "logs"}, {"NO_COLOR", "1"}};
  return process::run(argv, options);
}

std::vector<std::string> table_names(const std::string& database) {
  db::Connection connection = db::Connection::open(database);
  std::vector<std::string> names;
  for (const Json& row : connection.cursor().execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()) {
    names.push_back(row[0].get<std::string>());
  }
  return names;
}

TEST(FreshWorkspace, EveryCommandAnswersWithItsOwnText) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"roster"}, 0, "No projects found in database\n", ""},
      {{"roster", "3"}, 0, "❌ Project 3 not found\n", ""},
      {{"harvest-prompts", "1"}, 0, "❌ Project 1 not found\n", ""},
      {{"mine-traits", "1"}, 0, "❌ Project 1 not found\n", ""},
      {{"meaning-probe", "1"}, 1, "", "Error: Project 1 not found\n"},
      {{"criticize", "1"}, 1, "", "Error: Project 1 not found\n"},
      {{"transform", "1"}, 1, "", "Error: Project 1 not found\n"},
      {{"rm", "1"}, 1, "", "Error: Failed to remove target: Project not found with ID: 1\n"},
      {{"rm", "--all"}, 0, "No projects found in database\n", ""},
      {{"rm", "--atom", "a1"}, 1, "", "Error: Failed to remove target: Atom not found with ID: a1\n"},
      {{"reset", "--force"}, 0, "Database reset successful!\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const testing_support::ScratchDir workspace;
    const process::Result result = run_ravik(workspace, c.args);
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_EQ(result.stdout_text, c.out);
    EXPECT_EQ(result.stderr_text, c.err);
    // The database the command left behind has its tables, ready for the next command.
    const std::string database = workspace / "ravik.db";
    ASSERT_TRUE(fs::exists(database));
    EXPECT_GT(fs::file_size(database), 0u);
    const std::vector<std::string> tables = table_names(database);
    EXPECT_NE(std::find(tables.begin(), tables.end(), "projects"), tables.end());
  }
}

TEST(FreshWorkspace, AnEmptyDatabaseFileGetsItsTables) {
  // What a command of an earlier version left behind on its first failure.
  const testing_support::ScratchDir workspace;
  workspace.write("ravik.db", "");

  const process::Result result = run_ravik(workspace, {"roster"});

  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "No projects found in database\n");
  EXPECT_EQ(run_ravik(workspace, {"roster", "--format", "json"}).stdout_text, "No projects found in database\n");
}

}  // namespace
}  // namespace ravik::commands
