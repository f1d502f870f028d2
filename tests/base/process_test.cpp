/*
 * Runs real programs through run() and checks what comes back: output, exit code, start errors,
 * environment, descriptors and the processes left behind. The tests rely on a Unix shell and
 * common tools, and on /proc for looking at descriptors. Options are given by position as working
 * folder, extra environment and input text. The lifetime tests pass process ids back as text and
 * then probe them with signal 0.
 */
#include "ravik/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace ravik::process {
namespace {

using testing_support::ScratchDir;

// Signal 0 delivers nothing and only checks that the process exists. Any error but ESRCH, such as
// EPERM, still means it is there. A process that has ended but has not been reaped also counts as
// running.
bool is_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::vector<pid_t> pids_in(const std::string& text) {
  std::istringstream stream(text);
  std::vector<pid_t> pids;
  // Reading stops at the end or at the first text that is not a number, so an empty file gives an
  // empty list.
  for (pid_t pid; stream >> pid;) pids.push_back(pid);
  return pids;
}

// The count includes ".", ".." and the descriptor that opendir itself uses. That surplus is the
// same on each call, so only differences between two counts mean anything.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count;
}

TEST(ProcessRun, CapturesOutputAndExitCode) {
  const Result echo = run({"echo", "hello", "world"});
  EXPECT_EQ(echo.stdout_text, "hello world\n");
  EXPECT_EQ(echo.stderr_text, "");
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_FALSE(echo.signaled);

  const Result failing = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(failing.stdout_text, "out\n");
  EXPECT_EQ(failing.stderr_text, "err\n");
  EXPECT_EQ(failing.exit_code, 3);
}

TEST(ProcessRun, ArgumentsReachTheProgramUnchanged) {
  // No shell is involved, so "$HOME" and the quotes arrive literally. printf repeats its format
  // for each argument, and the empty last one shows up as the final lone "|".
  const Result r = run({"printf", "%s|", "two words", "$HOME", "'quoted'", "a;b", ""});
  EXPECT_EQ(r.stdout_text, "two words|$HOME|'quoted'|a;b||");
}

TEST(ProcessRun, ReportsDeathBySignal) {
  const Result r = run({"sh", "-c", "kill -TERM $$"});
  EXPECT_TRUE(r.signaled);
  // A death by signal is reported the way shells do it, as 128 plus the signal number: SIGTERM is
  // 15, giving 143.
  EXPECT_EQ(r.exit_code, 128 + 15);
}

TEST(ProcessStart, FailuresAreStartErrors) {
  ScratchDir dir;
  const std::string not_executable = dir.write("plain.txt", "echo hi\n");
  const std::string missing_dir = dir / "nowhere";
  struct Case {
    std::vector<std::string> argv;
    Options options;
    std::string message;
  };
  // The last case names a program that exists but a working folder that does not, and the message
  // must then name the folder rather than the program.
  const std::vector<Case> cases = {
      {{"ravik-no-such-program-x"}, {}, "[Errno 2] No such file or directory: 'ravik-no-such-program-x'"},
      {{dir / "missing"}, {}, "[Errno 2] No such file or directory: '" + dir / "missing" + "'"},
      {{not_executable}, {}, "[Errno 13] Permission denied: '" + not_executable + "'"},
      {{"true"}, {missing_dir, {}, {}}, "[Errno 2] No such file or directory: '" + missing_dir + "'"},
  };
  const std::size_t fds_before = open_descriptor_count();
  for (const Case& c : cases) {
    try {
      run(c.argv, c.options);
      ADD_FAILURE() << c.argv[0] << " started";
    } catch (const StartError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(run({}), StartError);
  // Failed starts must give back each descriptor they opened, so the count is the same after all
  // of them.
  EXPECT_EQ(open_descriptor_count(), fds_before);
}

TEST(ProcessInput, FeedsStdinOrGivesEndOfFile) {
  EXPECT_EQ(run({"cat"}, {{}, {}, std::string("line 1\nline 2")}).stdout_text, "line 1\nline 2");
  // An empty input string and no input at all both give cat an immediate end of file.
  EXPECT_EQ(run({"cat"}, {{}, {}, std::string()}).stdout_text, "");
  EXPECT_EQ(run({"cat"}).stdout_text, "");  // /dev/null, never the caller's terminal
}

// A program that never reads its input must not bring this process down with SIGPIPE.
TEST(ProcessInput, ProgramThatIgnoresInput) {
  // The shell closes its input at once. The 4194304 bytes are far more than a pipe normally
  // buffers, so the writer is bound to meet the closed end.
  const Result r = run({"sh", "-c", "exec 0<&-; echo done"}, {{}, {}, std::string(4 << 20, 'x')});
  EXPECT_EQ(r.stdout_text, "done\n");
  EXPECT_EQ(r.exit_code, 0);
}

// Far more than a pipe holds, on every pipe at once: only polling all of them gets through.
TEST(ProcessPipes, LargeStreamsBothWaysWithoutDeadlock) {
  const Result both = run({"sh", "-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"});
  EXPECT_EQ(both.stderr_text.size(), 3000000u);
  EXPECT_EQ(both.stdout_text.size(), 2000000u);

  std::string input;
  // Numbered lines make lost, repeated or reordered chunks visible, which a run of one character
  // would not.
  for (int i = 0; input.size() < 3000000; ++i) input += std::to_string(i) + "\n";
  const Result echoed = run({"sh", "-c", "tee /dev/stderr"}, {{}, {}, input});
  EXPECT_EQ(echoed.stdout_text, input);
  EXPECT_EQ(echoed.stderr_text, input);
}

TEST(ProcessOptions, RunsInTheGivenFolder) {
  ScratchDir dir;
  // pwd -P prints the path with links resolved, so the expectation has to be resolved as well.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(run({"pwd", "-P"}, {real, {}, {}}).stdout_text, real + "\n");
}

TEST(ProcessOptions, ExtraEnvironmentAddsAndReplaces) {
  ::setenv("RAVIK_TEST_INHERITED", "parent", 1);
  // The inherited variable is not among the extras, so seeing "parent" shows that the extras are
  // laid over the caller's environment instead of replacing it.
  const Result r = run({"sh", "-c", "echo \"$RAVIK_TEST_INHERITED|$RAVIK_TEST_REPLACED|$RAVIK_TEST_NEW\""},
                       {{}, {{"RAVIK_TEST_NEW", "new value"}, {"RAVIK_TEST_REPLACED", "child"}}, {}});
  ::unsetenv("RAVIK_TEST_INHERITED");
  EXPECT_EQ(r.stdout_text, "parent|child|new value\n");
}

TEST(ProcessOptions, ProgramIsLookedUpOnTheChildsPath) {
  ScratchDir dir;
  const std::string script = dir.write("ravik-fake-tool", "#!/bin/sh\necho fake \"$1\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // The search must pass over a folder that does not exist and go on to the scratch folder. The
  // same name without the extra PATH fails below, so the lookup here used the child's PATH.
  const Result r = run({"ravik-fake-tool", "ok"}, {{}, {{"PATH", "/nonexistent:" + dir.path() + ":/usr/bin:/bin"}}, {}});
  EXPECT_EQ(r.stdout_text, "fake ok\n");
  EXPECT_THROW(run({"ravik-fake-tool"}), StartError);
}

TEST(ProcessDescriptors, NoneLeakIntoTheChildOrStayOpen) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  // dup2 leaves close-on-exec off on the copy, so descriptor 200 would reach the child unless
  // run() prevents it. The high number keeps clear of those the shell opens itself.
  ASSERT_EQ(::dup2(inheritable, 200), 200);
  ::close(inheritable);
  const std::size_t fds_before = open_descriptor_count();
  const Result r = run({"sh", "-c", "if [ -e /proc/$$/fd/200 ]; then echo leaked; else echo closed; fi"},
                       {{}, {}, std::string("x")});
  ::close(200);
  EXPECT_EQ(r.stdout_text, "closed\n");
  // Descriptor 200 was open during the first count and is closed now, hence the one added back.
  EXPECT_EQ(open_descriptor_count() + 1, fds_before);
}

// A shell that starts a process in the background and ends at once: what it left behind ends
// with it.
TEST(ProcessLifetime, WhatAProgramLeavesRunningEndsWithIt) {
  // The background sleep sends its output elsewhere, so it does not hold the captured pipes open.
  // Its id is the only output.
  const Result r = run({"sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"});
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<pid_t> left = pids_in(r.stdout_text);
  ASSERT_EQ(left.size(), 1u) << r.stdout_text;
  // There is no polling here: the leftover must already be gone, and reaped, when run() returns.
  EXPECT_FALSE(is_running(left.front()));
}

// The caller killed with SIGKILL while it waits: neither the program nor what it started goes on.
TEST(ProcessLifetime, NothingOutlivesACallerKilledWhileItWaits) {
  ScratchDir dir;
  const std::string pid_file = dir / "pids";
  const pid_t caller = ::fork();
  if (caller == 0) {
    // The ids of the sleep and of the shell go to a temporary name that is then renamed, so a
    // reader finds either no file or both lines. The wait keeps the shell alive and the forked
    // caller blocked inside run().
    run({"sh", "-c", "sleep 300 & echo $! > " + pid_file + ".tmp; echo $$ >> " + pid_file + ".tmp; mv " +
                         pid_file + ".tmp " + pid_file + "; wait"});
    ::_exit(0);
  }
  std::vector<pid_t> started;
  // Guards against a hang only: the shell writes the file at once.
  for (int round = 0; round < 6000 && started.size() < 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file(pid_file);
    started = pids_in(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
  }
  ASSERT_EQ(started.size(), 2u);
  ::kill(caller, SIGKILL);
  ::waitpid(caller, nullptr, 0);

  for (const pid_t pid : started) {
    // The caller was killed and cannot clean up, so the deaths follow with some delay; up to 6000
    // rounds of 10 ms allow a minute for each process.
    for (int round = 0; round < 6000 && is_running(pid); ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(is_running(pid)) << pid;
  }
}

}  // namespace
}  // namespace ravik::process
