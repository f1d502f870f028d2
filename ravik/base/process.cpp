#include "ravik/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/base/file_descriptor.h"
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

// Waits for the child; if the caller leaves early (an exception), the child is killed first so
// that no process is left behind unreaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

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

// What the child reports through the status pipe when it cannot become the program.
struct StartFailure {
  int stage;  // kStageCwd or kStageExec
  int error;
};
constexpr int kStageCwd = 1;
constexpr int kStageExec = 2;

// The inherited environment in its order, with replaced values in place and new ones at the end.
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

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void become_program(int stdin_fd, int stdout_fd, int stderr_fd, int status_fd, const char* cwd,
                                 const std::vector<std::string>& candidates, char* const* argv, char* const* envp) {
  ::signal(SIGPIPE, SIG_DFL);
  ::dup2(stdin_fd, STDIN_FILENO);
  ::dup2(stdout_fd, STDOUT_FILENO);
  ::dup2(stderr_fd, STDERR_FILENO);
  // Descriptors this process inherited from elsewhere in the parent do not reach the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  StartFailure failure{kStageExec, 0};
  if (cwd && ::chdir(cwd) != 0) {
    failure = {kStageCwd, errno};
  } else {
    for (const std::string& candidate : candidates) {
      ::execve(candidate.c_str(), argv, envp);
      // As Python does: report the first error that is not "not here", else the last one.
      if (errno != ENOENT && errno != ENOTDIR && failure.error == 0) failure.error = errno;
    }
    if (failure.error == 0) failure.error = errno;
  }
  [[maybe_unused]] const ssize_t ignored = ::write(status_fd, &failure, sizeof failure);
  ::_exit(127);
}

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
  std::size_t written = 0;
  while (stdin_fd || stdout_fd || stderr_fd) {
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
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno_text("cannot wait for a child process", errno));
    }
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

  const pid_t pid = ::fork();
  if (pid < 0) throw StartError(errno_text("cannot start a process", errno));
  if (pid == 0) {
    become_program(stdin_pipe.read.get(), stdout_pipe.write.get(), stderr_pipe.write.get(),
                   status_pipe.write.get(), options.cwd ? options.cwd->c_str() : nullptr, candidates,
                   arg_pointers.data(), env_pointers.data());
  }
  Child child(pid);
  stdin_pipe.read.reset();
  stdout_pipe.write.reset();
  stderr_pipe.write.reset();
  status_pipe.write.reset();

  // The status pipe closes on a successful exec; anything read from it is a start failure.
  StartFailure failure{};
  ssize_t got;
  while ((got = ::read(status_pipe.read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    child.wait();
    const std::string& named = failure.stage == kStageCwd ? *options.cwd : argv[0];
    throw StartError(os_error_text(failure.error, named));
  }

  Result result;
  {
    std::optional<SigpipeBlock> sigpipe_block;
    if (options.input) sigpipe_block.emplace();
    exchange(stdin_pipe.write, options.input.value_or(""), stdout_pipe.read, stderr_pipe.read, result);
  }
  const int status = child.wait();
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.exit_code = 128 + WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace ravik::process
