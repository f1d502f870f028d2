#include "ravik/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/base/file_descriptor.h"
#include "ravik/base/interrupts.h"
#include "ravik/base/os_error.h"

extern char** environ;

namespace ravik::process {
namespace {

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

std::string errno_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// A descriptor numbered 0..2 (possible when this process runs with a standard stream closed)
// would be overwritten, or stay close-on-exec, when the child puts its streams on 0..2.
FileDescriptor above_stdio(FileDescriptor fd, const char* what) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) throw StartError(errno_text(what, errno));
  return FileDescriptor(moved);
}

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw StartError(errno_text("cannot create a pipe", errno));
  FileDescriptor read_end(fds[0]);
  FileDescriptor write_end(fds[1]);
  Pipe ends;
  ends.read = above_stdio(std::move(read_end), "cannot create a pipe");
  ends.write = above_stdio(std::move(write_end), "cannot create a pipe");
  return ends;
}

// Writing to a child that stopped reading raises SIGPIPE, which would kill this process.
// While alive, SIGPIPE is blocked on this thread and one raised by our writes is discarded.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{};
      sigtimedwait(&sigpipe_, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t sigpipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

// What the forked processes report through the status pipe when the program cannot be started.
struct StartFailure {
  int stage;  // kStageCwd, kStageExec or kStageFork
  int error;
};
constexpr int kStageCwd = 1;
constexpr int kStageExec = 2;
constexpr int kStageFork = 3;

// The files to try, in order: argv[0] itself when it names a path, else each PATH entry of
// the child's environment (POSIX's default search path when it has none).
std::vector<std::string> program_candidates(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string search = "/bin:/usr/bin";
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) search = entry.substr(5);
  }
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search.find(':', start);
    const std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    candidates.push_back(dir.empty() ? program : dir + (dir.ends_with('/') ? "" : "/") + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates;
}

// Everything the forked processes need, made before the first fork: after it, only
// async-signal-safe calls are made until the program is executed.
struct Launch {
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int status_fd;
  const char* cwd;
  const std::vector<std::string>* candidates;
  char* const* argv;
  char* const* envp;
};

[[noreturn]] void report_start_failure(int status_fd, StartFailure failure) {
  [[maybe_unused]] const ssize_t ignored = ::write(status_fd, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void become_program(const Launch& launch) {
  ::signal(SIGPIPE, SIG_DFL);
  ::dup2(launch.stdin_fd, STDIN_FILENO);
  ::dup2(launch.stdout_fd, STDOUT_FILENO);
  ::dup2(launch.stderr_fd, STDERR_FILENO);
  // Descriptors this process inherited from elsewhere in the parent do not reach the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  StartFailure failure{kStageExec, 0};
  if (launch.cwd && ::chdir(launch.cwd) != 0) {
    failure = {kStageCwd, errno};
  } else {
    for (const std::string& candidate : *launch.candidates) {
      ::execve(candidate.c_str(), launch.argv, launch.envp);
      // As Python does: report the first error that is not "not here", else the last one.
      if (errno != ENOENT && errno != ENOTDIR && failure.error == 0) failure.error = errno;
    }
    if (failure.error == 0) failure.error = errno;
  }
  report_start_failure(launch.status_fd, failure);
}

// --- the keeper ------------------------------------------------------------------------------
//
// A program never outlives this process, however this process ends. So the program is not our
// child but the child of a keeper: a forked copy of this process that starts the program, waits
// for it and ends as it ended. The keeper is the reaper of every process below it (git starts
// its transports as processes of their own, which outlive a killed git), and kills them all:
// - when the program has ended, whatever it left running;
// - when this process stops waiting (an exception, a request to stop) or dies, even by SIGKILL.
//   This process holds the write end of a "lifeline" pipe whose read end the keeper watches; the
//   system closes it then.
// Should the keeper itself be killed, the program gets SIGKILL as its parent-death signal.
// The program stays in our process group: it can still ask at the terminal (ssh's question about
// an unknown host), and Ctrl-C reaches it as before.

// The terminal's signals and a polite kill: the keeper outlives them, to clean up after the
// program; the program gets them as this process had them.
constexpr std::array<int, 4> kKeeperOutlives = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Only wakes the keeper's wait.
extern "C" void note_child_ended(int) {}

void set_action(int signal_number, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, previous);
}

// Kills every child of the keeper that /proc lists; false when the list cannot be read.
bool kill_children() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  pid_t pid = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
  return true;
}

// Each round kills the keeper's children and reaps one of them; the children of a killed
// process become the keeper's, so a later round finds them. Without /proc they cannot be found.
void end_descendants() {
  for (;;) {
    if (!kill_children()) return;
    int status = 0;
    if (::waitpid(-1, &status, 0) < 0 && errno == ECHILD) return;
  }
}

// Ends the keeper as the program ended: with its exit status, or by its signal (without a core
// file of the keeper's own).
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    const rlimit no_core_file{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core_file);
    set_action(signal_number, SIG_DFL, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal_number);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Runs in the forked keeper; `lifeline` is the read end of the lifeline.
[[noreturn]] void keep(const Launch& launch, int lifeline) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // SIGCHLD stays blocked except inside the wait, which unblocks it atomically: an end of the
  // program can never slip in between the check and the wait.
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigset_t saved_mask;
  ::sigprocmask(SIG_BLOCK, &child_ended, &saved_mask);
  struct sigaction saved_child_action {};
  set_action(SIGCHLD, note_child_ended, &saved_child_action);
  std::array<struct sigaction, kKeeperOutlives.size()> saved_actions{};
  for (std::size_t i = 0; i < kKeeperOutlives.size(); ++i) set_action(kKeeperOutlives[i], SIG_IGN, &saved_actions[i]);

  const pid_t keeper = ::getpid();
  const pid_t program = ::_Fork();
  if (program == 0) {
    for (std::size_t i = 0; i < kKeeperOutlives.size(); ++i) ::sigaction(kKeeperOutlives[i], &saved_actions[i], nullptr);
    ::sigaction(SIGCHLD, &saved_child_action, nullptr);
    ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);  // the keeper died before the signal was armed
    become_program(launch);
  }
  if (program < 0) report_start_failure(launch.status_fd, {kStageFork, errno});
  // Only the lifeline stays open here, so that the pipes close when the program's ends do.
  if (lifeline > 3) ::close_range(3, static_cast<unsigned>(lifeline) - 1, 0);
  ::close_range(static_cast<unsigned>(lifeline) + 1, ~0U, 0);

  sigset_t wait_mask = saved_mask;
  sigdelset(&wait_mask, SIGCHLD);
  for (;;) {
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended == program) {
        end_descendants();
        end_as(status);
      }
    }
    pollfd watch{lifeline, POLLIN, 0};
    if (::ppoll(&watch, 1, nullptr, &wait_mask) > 0) {
      ::kill(program, SIGKILL);
      end_descendants();
      ::_exit(127);
    }
  }
}

// This process's side of a keeper. Leaving early (an exception) drops the lifeline, so that the
// keeper ends the program and everything it started; the keeper is reaped in every case.
class Keeper {
 public:
  Keeper(pid_t pid, FileDescriptor lifeline) : pid_(pid), lifeline_(std::move(lifeline)) {}
  ~Keeper() {
    if (pid_ > 0) {
      lifeline_.reset();
      wait();
    }
  }
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The program's wait status, as the keeper passes it on.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  FileDescriptor lifeline_;
};

void read_some(FileDescriptor& fd, std::string& sink) {
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0) {
    fd.reset();
  } else if (errno != EINTR && errno != EAGAIN) {
    throw OsError(errno_text("cannot read the output of a child process", errno));
  }
}

void write_some(FileDescriptor& fd, const std::string& input, std::size_t& written) {
  const std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
  const ssize_t n = ::write(fd.get(), input.data() + written, chunk);
  if (n >= 0) {
    written += static_cast<std::size_t>(n);
    if (written == input.size()) fd.reset();
  } else if (errno == EPIPE) {
    fd.reset();  // the program stopped reading; like Python, let it finish without the rest
  } else if (errno != EINTR && errno != EAGAIN) {
    throw OsError(errno_text("cannot write to a child process", errno));
  }
}

// Feeds stdin and drains both outputs together, so that no pipe fills up while another is waited on.
void exchange(FileDescriptor& stdin_fd, const std::string& input, FileDescriptor& stdout_fd,
              FileDescriptor& stderr_fd, Result& result) {
  // The wait wakes at least once a second, so that a request to stop is noticed while a
  // program runs without a word.
  constexpr int kWakeUpMilliseconds = 1000;
  std::size_t written = 0;
  while (stdin_fd || stdout_fd || stderr_fd) {
    interrupts::check();
    pollfd fds[3];
    FileDescriptor* owners[3];
    nfds_t count = 0;
    const auto watch = [&](FileDescriptor& fd, short events) {
      if (!fd) return;
      fds[count] = {fd.get(), events, 0};
      owners[count++] = &fd;
    };
    watch(stdout_fd, POLLIN);
    watch(stderr_fd, POLLIN);
    watch(stdin_fd, POLLOUT);
    const int ready = ::poll(fds, count, kWakeUpMilliseconds);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno_text("cannot wait for a child process", errno));
    }
    if (ready == 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      FileDescriptor& fd = *owners[i];
      if (&fd == &stdin_fd) {
        write_some(fd, input, written);
      } else {
        read_some(fd, &fd == &stdout_fd ? result.stdout_text : result.stderr_text);
      }
    }
  }
}

}  // namespace

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  std::set<std::string> inherited;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    const auto replaced = extra.find(name);
    env.push_back(replaced == extra.end() ? std::string(text) : name + "=" + replaced->second);
    inherited.insert(name);
  }
  for (const auto& [name, value] : extra) {
    if (!inherited.contains(name)) env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw StartError("no program given");
  std::vector<std::string> env = merged_environment(options.extra_env);
  const std::vector<std::string> candidates = program_candidates(argv[0], env);
  std::vector<std::string> args = argv;
  const std::vector<char*> arg_pointers = c_strings(args);
  const std::vector<char*> env_pointers = c_strings(env);

  Pipe stdin_pipe;
  if (options.input) {
    stdin_pipe = make_pipe();
    ::fcntl(stdin_pipe.write.get(), F_SETFL, O_NONBLOCK);
  } else {
    FileDescriptor null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) throw StartError(errno_text("cannot open /dev/null", errno));
    stdin_pipe.read = above_stdio(std::move(null_input), "cannot open /dev/null");
  }
  Pipe stdout_pipe = make_pipe();
  Pipe stderr_pipe = make_pipe();
  Pipe status_pipe = make_pipe();
  Pipe lifeline = make_pipe();
  const Launch launch{stdin_pipe.read.get(),
                      stdout_pipe.write.get(),
                      stderr_pipe.write.get(),
                      status_pipe.write.get(),
                      options.cwd ? options.cwd->c_str() : nullptr,
                      &candidates,
                      arg_pointers.data(),
                      env_pointers.data()};

  const pid_t pid = ::fork();
  if (pid < 0) throw StartError(errno_text("cannot start a process", errno));
  if (pid == 0) keep(launch, lifeline.read.get());
  Keeper keeper(pid, std::move(lifeline.write));
  lifeline.read.reset();
  stdin_pipe.read.reset();
  stdout_pipe.write.reset();
  stderr_pipe.write.reset();
  status_pipe.write.reset();

  // The status pipe closes on a successful exec (and in the keeper once it has forked); anything
  // read from it is a start failure.
  StartFailure failure{};
  ssize_t got;
  while ((got = ::read(status_pipe.read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    keeper.wait();
    if (failure.stage == kStageFork) throw StartError(errno_text("cannot start a process", failure.error));
    const std::string& named = failure.stage == kStageCwd ? *options.cwd : argv[0];
    throw StartError(os_error_text(failure.error, named));
  }

  Result result;
  {
    std::optional<SigpipeBlock> sigpipe_block;
    if (options.input) sigpipe_block.emplace();
    exchange(stdin_pipe.write, options.input.value_or(""), stdout_pipe.read, stderr_pipe.read, result);
  }
  const int status = keeper.wait();
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.exit_code = 128 + WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace ravik::process
