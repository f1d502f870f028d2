/*
 * Checks the estimate init makes before it works on a target: how many files and Python files
 * there are, the time they cost and the steps to come. Local folders are built in scratch
 * directories, and the whole result is compared as dumped text, so the order of its keys matters.
 * Targets that are relative or look like URLs are tried from a scratch working directory, so that
 * nothing in the real one can match them.
 */
#include "ravik/commands/init/workload.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "tests/commands/init/fixture.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using init_testing::ScopedWorkingDirectory;

// The steps of a local target in order; a URL gets the same list with the clone put in front.
const Json kLocalSteps = {"Initialize database", "Collect metadata", "Detect LLM usage",
                          "Extract templates",   "Build relationships", "Save results"};

// Builds the expected result with its keys in the order the dumped text must show.
Json workload(int total, int python, int time, const Json& steps) {
  return {{"total_files", total}, {"python_files", python}, {"estimated_time", time}, {"steps", steps}};
}

TEST(EstimateWorkloadTest, CountsEveryFileAndThePythonOnesOfALocalFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    int total;
    int python;
  };
  const std::vector<Case> cases = {
      {"an empty folder", {}, 0, 0},
      {"files in sub-folders", {"a.py", "README.md", "sub/b.py"}, 3, 2},
      {"hidden files and folders count", {".git/config", ".hidden.py", "setup.py"}, 3, 2},
      {"only a name ending in .py is Python", {"main.PY", "tool.pyw", "cache.pyc", "main.py.bak"}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScratchDir folder;
    for (const std::string& file : c.files) folder.write(file, "x");
    // Each Python file costs 2, so two of them among three files give a time of 4, and other files
    // cost nothing.
    EXPECT_EQ(dumps(estimate_workload(folder.path())), dumps(workload(c.total, c.python, 2 * c.python, kLocalSteps)));
  }
}

TEST(EstimateWorkloadTest, LinksAndSpecialFilesCountAsFilesAndLinkedFoldersAreNotEntered) {
  testing_support::ScratchDir folder;
  testing_support::ScratchDir elsewhere;
  elsewhere.write("far.py", "x");
  folder.write("real.py", "x");
  fs::create_symlink(folder / "real.py", folder / "link.py");
  fs::create_symlink(folder / "gone.py", folder / "broken.py");
  fs::create_directory_symlink(elsewhere.path(), folder / "linked");
  // Opening a pipe to read it would wait for a writer, so the count has to do without opening
  // files.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

  // The four files are real.py, link.py, broken.py and pipe; three end in .py, hence the time of
  // 6, and far.py behind the linked folder is missing from both counts.
  EXPECT_EQ(dumps(estimate_workload(folder.path())), dumps(workload(4, 3, 6, kLocalSteps)));
}

TEST(EstimateWorkloadTest, AUrlIsNotFetchedButCostsItsClone) {
  testing_support::ScratchDir workdir;
  const ScopedWorkingDirectory in_workdir(workdir.path());
  Json steps = Json::array({"Clone repository"});
  for (const Json& step : kLocalSteps) steps.push_back(step);
  for (const std::string url : {"https://host/team/tool.git", "git@host:team/tool.git"}) {
    SCOPED_TRACE(url);
    // With no files counted, the whole time of 30 belongs to the clone.
    EXPECT_EQ(dumps(estimate_workload(url)), dumps(workload(0, 0, 30, steps)));
  }
  // Taken as a path, a URL that names a folder is walked all the same.
  workdir.write("https:/host/tool/a.py", "x");
  // A run of slashes in a path counts as one, so this URL reaches the folder written as
  // https:/host/tool.
  EXPECT_EQ(estimate_workload("https://host/tool")["python_files"], 1);
}

TEST(EstimateWorkloadTest, ALocalTargetThatIsNoFolderIsRefusedAsGiven) {
  testing_support::ScratchDir workdir;
  const ScopedWorkingDirectory in_workdir(workdir.path());
  workdir.write("notes.txt", "x");
  struct Case {
    std::string target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing/dir", "Local path does not exist: missing/dir"},
      {"", "Local path does not exist: "},
      {"ssh://host/tool.git", "Local path does not exist: ssh://host/tool.git"},
      {"HTTPS://host/tool.git", "Local path does not exist: HTTPS://host/tool.git"},
      {"notes.txt", "Path is not a directory: notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    try {
      estimate_workload(c.target);
      // Reached only when nothing was thrown; it records the failure and lets the other cases run.
      ADD_FAILURE() << "no command error";
    } catch (const CommandError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace ravik::commands
