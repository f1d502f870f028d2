// The store shared by whole `ravik` processes: two runs writing it at once both succeed, two
// runs on one repository take turns, and a run killed in the middle leaves a sound database that
// still holds what it committed.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/process.h"
#include "ravik/db/project_lock.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"

extern char** environ;

namespace ravik::db {
namespace {

class StoreProcessesTest : public store_testing::StoreTest {
 protected:
  // A repository of `files` modules with `calls` templated model calls each.
  std::string repository(const std::string& name, int files, int calls) {
    for (int f = 0; f < files; ++f) {
      std::string code = "import requests\n\n";
      for (int c = 0; c < calls; ++c) {
        // More than 10 lines apart, so no two calls are merged as one site.
        code += "\ndef ask_" + std::to_string(c) + "(plant):\n"
                "    \"\"\"Asks for care advice.\n\n    One call of many.\n    \"\"\"\n"
                "    plant = plant.strip()\n"
                "    plant = plant.lower()\n"
                "    return requests.post(\n"
                "        \"http://localhost:11434/api/generate\",\n"
                "        json={\"model\": \"llama3\", \"prompt\": f\"Care for {plant} #" +
                std::to_string(c) + "\"},\n"
                "    )\n";
      }
      scratch_.write(name + "/module_" + std::to_string(f) + ".py", code);
    }
    return scratch_ / name;
  }

  std::map<std::string, std::string> environment() const {
    return {{"WORKSPACE_ROOT", scratch_.path()}, {"LOG_DIR", scratch_ / "logs"}, {"NO_COLOR", "1"}};
  }

  // Runs `ravik init` on both targets at once; each run succeeds and finds `atoms` call sites.
  void init_at_once(const std::string& first, const std::string& second, int atoms) {
    process::Options options;
    options.extra_env = environment();
    process::Result results[2];
    {
      std::jthread a([&] { results[0] = process::run({RAVIK_BINARY, "init", first}, options); });
      std::jthread b([&] { results[1] = process::run({RAVIK_BINARY, "init", second}, options); });
    }
    const std::string total = "Total atoms detected: " + std::to_string(atoms);
    for (const auto& result : results) {
      EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
      EXPECT_NE(result.stdout_text.find(total), std::string::npos) << result.stdout_text;
      EXPECT_EQ(result.stderr_text, "");
    }
  }

  static std::string integrity() {
    return rows("PRAGMA integrity_check").at(0).at("integrity_check").get<std::string>();
  }
};

TEST_F(StoreProcessesTest, TwoRunsWritingAtOnceBothSucceed) {
  const std::string first = repository("first", 6, 5);
  const std::string second = repository("second", 6, 5);
  init_at_once(first, second, 30);
  EXPECT_EQ(count("projects"), 2);
  EXPECT_EQ(count("atoms"), 60);
  EXPECT_EQ(count("atom_templates"), 60);
  EXPECT_EQ(integrity(), "ok");
}

TEST_F(StoreProcessesTest, TwoRunsOnOneRepositoryAtOnceLeaveOneProjectWithoutDuplicates) {
  const std::string repo = repository("shared", 6, 5);
  // The second pair meets a stored project, whose atoms both runs match against.
  for (int pair = 0; pair < 2; ++pair) {
    SCOPED_TRACE(pair);
    init_at_once(repo, repo, 30);
    EXPECT_EQ(count("projects"), 1);
    EXPECT_EQ(count("atoms"), 30);
    EXPECT_EQ(count("atom_templates"), 30);
  }
  EXPECT_EQ(integrity(), "ok");
}

// What criticize and transform hold while they rewrite a project: a run of init waits for it.
TEST_F(StoreProcessesTest, AnInitWaitsWhileAnotherProcessHoldsTheProjectLock) {
  const std::string repo = repository("locked", 1, 1);
  process::Options options;
  options.extra_env = environment();
  process::Result result;
  {
    std::optional<ProjectLock> held(ProjectLock::for_path(repo));
    std::jthread run([&] { result = process::run({RAVIK_BINARY, "init", repo}, options); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(count("projects"), 0) << "the run went ahead while the lock was held";
    held.reset();
  }
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  const std::string waiting =
      "  Another run is working on this repository; waiting for it to finish\n";
  EXPECT_NE(result.stdout_text.find(waiting), std::string::npos) << result.stdout_text;
  EXPECT_EQ(count("atoms"), 1);
}

// The commands that rewrite a stored project take its lock too, so they never write back a
// document that an init running beside them has changed.
TEST_F(StoreProcessesTest, CriticizeAndTransformWaitWhileAnotherProcessHoldsTheProjectLock) {
  const std::string repo = repository("rewired", 1, 1);
  process::Options options;
  options.extra_env = environment();
  ASSERT_EQ(process::run({RAVIK_BINARY, "init", repo}, options).exit_code, 0);
  for (const char* command : {"criticize", "transform"}) {
    SCOPED_TRACE(command);
    process::Result result;
    {
      std::optional<ProjectLock> held(ProjectLock::for_path(repo));
      std::jthread run([&] { result = process::run({RAVIK_BINARY, command, "1"}, options); });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      held.reset();
    }
    EXPECT_NE(result.stdout_text.find("Another run is working on this repository"),
              std::string::npos)
        << result.stdout_text << result.stderr_text;
  }
}

// A removal beside an init would leave rows under atoms that are gone: rm waits for the
// project's lock, and reset for every project's.
TEST_F(StoreProcessesTest, RmAndResetWaitWhileAnotherProcessHoldsTheProjectLock) {
  const std::string repo = repository("removed", 1, 2);
  process::Options options;
  options.extra_env = environment();
  ASSERT_EQ(process::run({RAVIK_BINARY, "init", repo}, options).exit_code, 0);
  const std::string atom_id = rows("SELECT atom_id FROM atoms").at(0)["atom_id"].get<std::string>();
  struct Case {
    std::vector<std::string> argv;
    const char* waiting;
    std::int64_t atoms_after;
  };
  const Case cases[] = {
      {{RAVIK_BINARY, "rm", "--atom", atom_id, "--force"}, "this repository", 1},
      {{RAVIK_BINARY, "rm", "1", "--force"}, "this repository", 0},
      {{RAVIK_BINARY, "reset", "--force"}, "a repository", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    process::Result result;
    {
      std::optional<ProjectLock> held(ProjectLock::for_path(repo));
      std::atomic<bool> finished = false;
      std::jthread run([&] {
        result = process::run(c.argv, options);
        finished = true;
      });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_FALSE(finished) << "the removal went ahead while the lock was held";
      held.reset();
    }
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
    EXPECT_NE(result.stdout_text.find(std::string("  Another run is working on ") + c.waiting +
                                      "; waiting for it to finish\n"),
              std::string::npos)
        << result.stdout_text;
    EXPECT_EQ(count("atoms"), c.atoms_after);
  }
  EXPECT_EQ(count("projects"), 0);
}

TEST_F(StoreProcessesTest, HoldersInOneProcessShareTheLock) {
  const ProjectLock outer = ProjectLock::for_path("/repo");
  // Were the lock not shared, the inner holder would wait on the outer one for ever.
  const auto must_not_wait = [] { throw std::runtime_error("waited"); };
  EXPECT_NO_THROW(ProjectLock::for_path("/repo", must_not_wait));
  EXPECT_NO_THROW(ProjectLock::for_project(99, must_not_wait)) << "no such project, nothing held";
}

TEST_F(StoreProcessesTest, AKilledRunLeavesASoundStoreWithWhatItCommitted) {
  const std::string repo = repository("big", 40, 10);
  const auto settings = environment();
  std::vector<std::string> env_texts;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string text = *variable;
    if (!settings.contains(text.substr(0, text.find('=')))) env_texts.push_back(text);
  }
  for (const auto& [name, value] : settings) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string binary = RAVIK_BINARY;
  std::string command = "init";
  std::string target = repo;
  char* argv[] = {binary.data(), command.data(), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, binary.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Killed once the detected atoms are committed, while the later stages write.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (count("atoms") > 0) break;
    } catch (const DatabaseError&) {
      // the run has not created the tables yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  EXPECT_EQ(integrity(), "ok");
  EXPECT_EQ(count("atoms"), 400);
  const auto project = get_project(1);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->at("atoms").size(), 400u);
}

}  // namespace
}  // namespace ravik::db
