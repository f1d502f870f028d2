// Runs cut short as a user cuts them: the real program on a terminal of its own, stopped by
// Ctrl-C or SIGTERM while it waits on a model that never answers and while it trains a model.
// It ends with "Aborted!" and status 130, leaves no work folder behind, and keeps the
// recommendations of the atoms it finished, which the next run does not train again. A disk that
// fills while a trained model is saved is reported once, with the system's own words.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ravik/base/paths.h"
#include "ravik/base/process.h"
#include "ravik/configuration.h"
#include "ravik/db/store_gateway.h"
#include "tests/finetuning/tiny_checkpoint.h"
#include "tests/llm/silent_server.h"
#include "tests/rewire/rewire_fixture.h"
#include "tests/support/pty_session.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using rewire::rewire_testing::atom_entry;
using ravik::testing::PtySession;

const std::string kGardenRepo = paths::join(RAVIK_FIXTURES_DIR, "init", "garden_repo");
constexpr unsigned short kColumns = 100;
// Wide enough for a cause line that names a folder in full.
constexpr unsigned short kWideColumns = 1000;
// Status of a child that could not get a file system of its own to fill.
constexpr int kNoPrivateMount = 77;

struct StopWay {
  std::string name;
  std::function<void(PtySession&)> stop;
};

const std::vector<StopWay> kStopWays = {
    {"Ctrl-C", [](PtySession& session) { session.type("\x03"); }},
    {"SIGTERM", [](PtySession& session) { ::kill(session.pid(), SIGTERM); }},
};

// Reads what the program shows for a moment, so that it never blocks on a full terminal.
void watch_for_a_moment(PtySession& session) { session.wait_for("\x01 never shown", std::chrono::milliseconds(100)); }

// Names below `folder` (at any depth) of work folders a run makes and must remove.
std::vector<std::string> work_folders_below(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".incomplete-") || name.find(".cloning-") != std::string::npos) found.push_back(it->path());
  }
  return found;
}

class InterruptedRunTest : public rewire::rewire_testing::RewireStoreTest {
 protected:
  InterruptedRunTest() {
    // Where BASE_MODEL points by default, below the workspace.
    testing_support::write_tiny_checkpoint(workspace() + "/models/" +
                                           configuration().get("BASE_MODEL").get<std::string>());
  }

  std::string workspace() const { return scratch_.path(); }
  fs::path finetuned() const { return fs::path(workspace()) / "models" / "finetuned"; }

  std::map<std::string, std::string> environment() const {
    return {{"WORKSPACE_ROOT", workspace()},
            {"LOG_DIR", workspace() + "/logs"},
            {"KEYS_FILE", workspace() + "/ravik.keys"},
            {"NO_COLOR", "1"}};
  }

  // A project of atoms a1 and a2, each with `examples` recorded calls to learn from.
  std::int64_t project_with_examples(std::size_t a1_examples, std::size_t a2_examples) {
    const std::int64_t id = save_demo_project(Json::array({atom_entry("a1"), atom_entry("a2")}));
    const std::string long_input(300, 'a');
    for (const auto& [atom, count] : {std::pair{"a1", a1_examples}, std::pair{"a2", a2_examples}}) {
      for (std::size_t i = 0; i < count; ++i) {
        db::save_atom_data(atom, long_input + " " + std::to_string(i), "b " + std::to_string(i));
      }
    }
    return id;
  }

  // Entries of the fine-tuned models' folder: finished runs and work folders.
  std::vector<std::string> finetuned_entries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(finetuned(), error)) names.push_back(entry.path().filename());
    return names;
  }
};

TEST_F(InterruptedRunTest, AWaitOnAModelThatNeverAnswersEndsAtOnce) {
  for (const StopWay& way : kStopWays) {
    SCOPED_TRACE(way.name);
    ravik::testing::SilentServer silent;
    auto env = environment();
    env.insert({{"OPENAI_BASE_URL", silent.base_url() + "/v1"},
                {"RAVIK_ATOM_DETECTORS", "SimpleLLMDetector"},
                {"MODEL_REPLY_TIMEOUT", "600"}});
    PtySession session({RAVIK_BINARY, "init", kGardenRepo}, env, kColumns);
    // The status line shows once a call has been pending for a second.
    ASSERT_TRUE(session.wait_for("Detecting LLM atoms: 0 of", std::chrono::seconds(60))) << session.screen();

    way.stop(session);

    EXPECT_EQ(session.wait_exit(std::chrono::seconds(30)), 130) << session.screen();
    EXPECT_NE(session.screen().find("Aborted!"), std::string::npos) << session.screen();
    EXPECT_EQ(work_folders_below(workspace()), std::vector<std::string>{});
    // Its lock on the project is released: the next command does not wait for it.
    process::Options options;
    options.extra_env = environment();
    EXPECT_EQ(process::run({RAVIK_BINARY, "roster"}, options).exit_code, 0);
  }
}

TEST_F(InterruptedRunTest, CtrlCDuringTrainingKeepsTheFinishedAtomsForTheNextRun) {
  // The second atom has enough examples to train for many seconds; the first one few.
  const std::int64_t id = project_with_examples(2, 600);
  PtySession session({RAVIK_BINARY, "criticize", std::to_string(id)}, environment(), kColumns);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  const auto second_atom_training = [&] {
    std::size_t finished = 0;
    std::size_t under_way = 0;
    for (const std::string& name : finetuned_entries()) ++(name.starts_with(".incomplete-") ? under_way : finished);
    return finished == 1 && under_way == 1;
  };
  while (!second_atom_training() && std::chrono::steady_clock::now() < deadline) watch_for_a_moment(session);
  ASSERT_TRUE(second_atom_training()) << session.screen();
  std::vector<std::string> first_run = finetuned_entries();
  std::erase_if(first_run, [](const std::string& name) { return name.starts_with(".incomplete-"); });

  session.type("\x03");

  ASSERT_EQ(session.wait_exit(std::chrono::seconds(60)), 130) << session.screen();
  const std::string screen = session.screen();
  EXPECT_NE(screen.find("Interrupted: the recommendations of 1 atom are kept in criticize execution "),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Aborted!"), std::string::npos) << screen;
  // The work folder of the second atom is gone; the first atom's model stays, named by a record.
  EXPECT_EQ(finetuned_entries(), first_run);
  Json stored = executions(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["unfinished"], true);
  ASSERT_EQ(stored[0]["diffs"].size(), 1u);
  EXPECT_EQ(stored[0]["diffs"][0]["atom_id"], "a1");
  EXPECT_EQ(stored[0]["diffs"][0]["model"], "finetuned/" + first_run[0]);

  // The next run goes on with that record and trains only what is left: a2, which now has no
  // examples and fails at once.
  db::Connection connection = raw();
  connection.cursor().execute("DELETE FROM atom_data WHERE atom_id = 'a2'");
  connection.commit();
  process::Options options;
  options.extra_env = environment();
  const process::Result next = process::run({RAVIK_BINARY, "criticize", std::to_string(id)}, options);
  EXPECT_EQ(next.exit_code, 0) << next.stderr_text;
  EXPECT_NE(next.stdout_text.find("Going on with criticize execution " + stored[0]["id"].get<std::string>() +
                                  ", which was interrupted: 1 atom done already, not analysed again.\n"),
            std::string::npos)
      << next.stdout_text;
  EXPECT_NE(next.stdout_text.find("  Atoms with potential changes: 1\n"), std::string::npos) << next.stdout_text;
  EXPECT_EQ(finetuned_entries(), first_run) << "a1 is not trained again";
  stored = executions(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].contains("unfinished"));
  EXPECT_EQ(stored[0]["diffs"].size(), 1u);
}

// The fine-tuned models' folder is a file system of 4 KiB, private to the child: room for a
// work folder, not for a model.
TEST_F(InterruptedRunTest, ADiskThatFillsWhileAModelIsSavedIsOneCauseInTheSystemsWords) {
  const std::int64_t id = project_with_examples(2, 2);
  fs::create_directories(finetuned());
  const std::string folder = finetuned();
  const auto env = environment();
  PtySession session(
      [&]() -> int {
        const bool own_mounts = ::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
        if (!own_mounts || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k") != 0) {
          return kNoPrivateMount;
        }
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execl(RAVIK_BINARY, RAVIK_BINARY, "criticize", std::to_string(id).c_str(), static_cast<char*>(nullptr));
        return 127;
      },
      kWideColumns);
  const int status = session.wait_exit(std::chrono::minutes(3));
  if (status == kNoPrivateMount) GTEST_SKIP() << "no private mount of a small file system here";

  EXPECT_EQ(status, 0) << session.screen();
  EXPECT_NE(session.screen().find("2 atoms: Could not save the trained model in " + folder +
                                  ": No space left on device\r\n"),
            std::string::npos)
      << session.screen();
  EXPECT_EQ(executions(id)[0]["diffs"].size(), 0u);
}

}  // namespace
}  // namespace ravik::commands
