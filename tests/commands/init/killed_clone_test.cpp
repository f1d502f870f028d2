// `ravik init <URL>` killed with SIGKILL while git clones: nothing it started goes on running,
// and the next run leaves no trace of the killed one's clone in progress.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ravik/base/process.h"
#include "tests/commands/init/fixture.h"
#include "tests/llm/fake_model_server.h"
#include "tests/support/scratch_dir.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using init_testing::GitHttpServer;

// While alive, this process adopts every orphan among its descendants, so that what a killed
// child left running can be found (and reaped) here.
class ScopedSubreaper {
 public:
  ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
};

// The children of this process that are still alive, each as "<pid> <command line>"; the ones
// that ended are reaped.
std::vector<std::string> live_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<std::string> alive;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    pid_t pid;
    while (children >> pid) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      std::replace(command.begin(), command.end(), '\0', ' ');
      alive.push_back(std::to_string(pid) + " " + command);
    }
  }
  return alive;
}

class KilledCloneTest : public ::testing::Test {
 protected:
  // Starts `ravik init <url>` in the working folder, its output dropped.
  pid_t start_init(const std::string& url) {
    std::vector<std::string> environment = run_environment();
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string workdir = workdir_.path();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null_output = ::open("/dev/null", O_WRONLY);
      ::dup2(null_output, STDOUT_FILENO);
      ::dup2(null_output, STDERR_FILENO);
      if (::chdir(workdir.c_str()) != 0) ::_exit(126);
      const char* argv[] = {RAVIK_BINARY, "init", url.c_str(), nullptr};
      ::execve(RAVIK_BINARY, const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  process::Result run_init(const std::string& url) {
    process::Options options;
    options.cwd = workdir_.path();
    for (const std::string& variable : run_environment()) {
      const std::size_t equals = variable.find('=');
      options.extra_env[variable.substr(0, equals)] = variable.substr(equals + 1);
    }
    return process::run({RAVIK_BINARY, "init", url}, options);
  }

  std::vector<std::string> clone_root_entries() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(workdir_ / "ravik_repos")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing_support::ScratchDir workdir_;
  testing_support::ScratchDir workspace_;

 private:
  std::vector<std::string> run_environment() const {
    return {"WORKSPACE_ROOT=" + workspace_.path(), "LOG_DIR=" + workspace_.path(),
            "KEYS_FILE=" + (workspace_ / "keys.yaml"), "OLLAMA_HOST=" + ravik::testing::unreachable_url()};
  }
};

TEST_F(KilledCloneTest, NoGitOutlivesAKilledInitAndTheNextRunLeavesNoCloneInProgress) {
  GitHttpServer server;
  const std::string url = server.add_repository("tool", {{"README.md", "# Tool\n"}});
  server.hold_objects();
  const ScopedSubreaper adopt_orphans;

  const pid_t init = start_init(url);
  ASSERT_TRUE(server.wait_for_held_request(std::chrono::seconds(120))) << "git never asked for an object";
  std::vector<std::string> entries = clone_root_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries.front().find(".cloning-" + std::to_string(init)), std::string::npos) << entries.front();
  ::kill(init, SIGKILL);
  ::waitpid(init, nullptr, 0);

  // Whatever init left running is adopted here; everything below it must end by itself. A
  // survivor would wait for its held object until the end of the test: the wait is only a guard
  // against hanging.
  std::vector<std::string> survivors = live_children();
  for (int round = 0; round < 600 && !survivors.empty(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    survivors = live_children();
  }
  EXPECT_TRUE(survivors.empty()) << ::testing::PrintToString(survivors);

  server.release_objects();
  const process::Result next = run_init(url);
  ASSERT_EQ(next.exit_code, 0) << next.stdout_text << next.stderr_text;
  entries = clone_root_entries();
  ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
  EXPECT_TRUE(entries.front().starts_with("tool-")) << entries.front();
  EXPECT_EQ(entries.front().find(".cloning-"), std::string::npos) << entries.front();
  EXPECT_TRUE(fs::exists(workdir_ / ("ravik_repos/" + entries.front() + "/README.md")));
}

}  // namespace
}  // namespace ravik::commands
