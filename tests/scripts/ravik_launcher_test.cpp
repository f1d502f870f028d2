// scripts/ravik in a tree of its own, with a setup script and a `cmake` that only record their
// calls: setup runs again only when what it verifies changed, the program is rebuilt only when a
// source changed, and the first build says that it takes a while.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ravik/base/paths.h"
#include "ravik/base/process.h"
#include "ravik/base/text.h"
#include "tests/support/scratch_dir.h"

namespace ravik {
namespace {

namespace fs = std::filesystem;

const std::string kLauncher = paths::join(RAVIK_FIXTURES_DIR, "../../scripts/ravik");

class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    fs::create_directories(tree_ / "scripts");
    fs::copy_file(kLauncher, tree_ / "scripts/ravik");
    tree_.write("scripts/setup", "#!/bin/sh\necho setup >> \"$CALLS\"\n");
    tree_.write("scripts/tree-sitter-python.integrity", "sha512-pinned\n");
    tree_.write(".deps/tree-sitter-python/src/parser.c", "/* grammar */\n");
    tree_.write("CMakeLists.txt", "project(fake)\n");
    tree_.write("ravik/main.cpp", "int main() {}\n");
    tree_.write("ravik/ravik_repos/example/app.py", "print('hi')\n");
    // Configuring leaves a cache; building leaves a program that shows its arguments.
    tools_.write("cmake",
                 "#!/bin/sh\n"
                 "if [ \"$1\" = --build ]; then\n"
                 "  echo build >> \"$CALLS\"\n"
                 "  printf '#!/bin/sh\\necho \"ravik $*\"\\n' > \"$2/ravik\"; chmod +x \"$2/ravik\"\n"
                 "else\n"
                 "  echo configure >> \"$CALLS\"; mkdir -p \"$4\"; touch \"$4/CMakeCache.txt\"\n"
                 "fi\n");
    for (const std::string& script : {tree_ / "scripts/ravik", tree_ / "scripts/setup", tools_ / "cmake"}) {
      fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    }
  }

  // Runs scripts/ravik --version; the calls it made, in order, and what it printed.
  struct Run {
    std::string calls;
    std::string out;
    std::string err;
  };
  Run launch() {
    fs::remove(calls_file());
    process::Options options;
    options.extra_env = {{"PATH", tools_.path() + ":/usr/bin:/bin"}, {"CALLS", calls_file()}};
    const process::Result result = process::run({tree_ / "scripts/ravik", "--version"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    std::string calls;
    if (fs::exists(calls_file())) calls = text::read_text_file(calls_file());
    return {calls, result.stdout_text, result.stderr_text};
  }

  // Gives `relative` a modification time just after the last build's stamp, as an edit since.
  void touch_later(const std::string& relative) {
    fs::last_write_time(tree_ / relative, fs::last_write_time(tree_ / "build/.ravik-built") + std::chrono::milliseconds(1));
  }

  std::string calls_file() const { return tools_ / "calls"; }

  testing_support::ScratchDir tree_;
  testing_support::ScratchDir tools_;
};

TEST_F(LauncherTest, SetsUpAndBuildsOnlyWhatChanged) {
  const Run first = launch();
  EXPECT_EQ(first.calls, "setup\nconfigure\nbuild\n");
  EXPECT_NE(first.err.find("building ravik; the first build takes a while"), std::string::npos) << first.err;
  EXPECT_EQ(first.out, "ravik --version\n");

  const Run unchanged = launch();
  EXPECT_EQ(unchanged.calls, "");
  EXPECT_EQ(unchanged.err, "");
  EXPECT_EQ(unchanged.out, "ravik --version\n");

  touch_later("ravik/main.cpp");
  const Run edited = launch();
  EXPECT_EQ(edited.calls, "build\n");
  EXPECT_EQ(edited.err.find("first build"), std::string::npos) << edited.err;

  // The example application and what running it leaves behind are never built.
  touch_later("ravik/ravik_repos/example/app.py");
  EXPECT_EQ(launch().calls, "");

  // A file added with an old time still changes its folder.
  tree_.write("ravik/added.cpp", "");
  fs::last_write_time(tree_ / "ravik/added.cpp", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  EXPECT_EQ(launch().calls, "build\n");

  // A new package list (the setup script) or a new grammar pin: setup runs again.
  tree_.write("scripts/setup", "#!/bin/sh\necho setup >> \"$CALLS\"  # one more package\n");
  EXPECT_EQ(launch().calls, "setup\n");
  tree_.write("scripts/tree-sitter-python.integrity", "sha512-repinned\n");
  EXPECT_EQ(launch().calls, "setup\n");
  EXPECT_EQ(launch().calls, "");
}

TEST_F(LauncherTest, AFailedBuildIsTriedAgainNextTime) {
  launch();
  touch_later("ravik/main.cpp");
  tools_.write("cmake", "#!/bin/sh\necho build >> \"$CALLS\"\nexit 1\n");
  fs::permissions(tools_ / "cmake", fs::perms::owner_all, fs::perm_options::add);
  fs::remove(calls_file());
  process::Options options;
  options.extra_env = {{"PATH", tools_.path() + ":/usr/bin:/bin"}, {"CALLS", calls_file()}};
  EXPECT_NE(process::run({tree_ / "scripts/ravik"}, options).exit_code, 0);
  EXPECT_NE(process::run({tree_ / "scripts/ravik"}, options).exit_code, 0);
  EXPECT_EQ(text::read_text_file(calls_file()), "build\nbuild\n");
}

}  // namespace
}  // namespace ravik
