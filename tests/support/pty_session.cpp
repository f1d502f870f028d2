/*
 * Forks a child onto a new pseudo-terminal and drives it from the master side. Both constructors
 * hand start() a closure that runs in the child and ends in _exit, so control comes back to the
 * caller in the parent alone. Output is read through read_some(), which appends to screen_ and
 * removes nothing, so wait_for() searches the whole session so far. reaped_ records that the child
 * has been waited for, which decides whether the destructor still has to kill it.
 */
#include "tests/support/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "ravik/base/process.h"

namespace ravik::testing {

namespace {

// Follows the shell's convention: an exit with 3 gives 3, death by SIGKILL (9) gives 137.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

PtySession::PtySession(const std::function<int()>& body, unsigned short columns) {
  start([&body] {
    int status = 99;
    try {
      status = body();
    } catch (...) {
    }
    // _exit does not flush stdio, so output still in a buffer would never reach the terminal
    // without this.
    std::fflush(nullptr);
    _exit(status);
  }, columns);
}

PtySession::PtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                       unsigned short columns) {
  // The child of a process with threads of its own may only make async-signal-safe calls until
  // it executes the program: a lock that another thread held at the fork (the allocator's, as
  // it starts up) stays locked in the child for good. So everything is made here, beforehand.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = process::merged_environment(extra_env);
  const std::vector<char*> arg_pointers = process::c_strings(args);
  const std::vector<char*> env_pointers = process::c_strings(env);
  start([&] {
    ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    // Reached only when execve fails, as on success it does not return. write() is
    // async-signal-safe, stdio is not.
    constexpr std::string_view failed = "execve failed\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, failed.data(), failed.size());
    _exit(127);
  }, columns);
}

void PtySession::start(const std::function<void()>& child, unsigned short columns) {
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  winsize size{};
  size.ws_col = columns;
  // 80 columns give a window of 80 by 24; 0 gives 0 by 0, the usual sign of an unknown size.
  size.ws_row = columns == 0 ? 0 : 24;
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
  // The closure must not return, or the child would go on as a second copy of the test program.
  if (pid_ == 0) child();
}

PtySession::~PtySession() {
  // Once reaped, the process id may belong to another process, so it must not be signalled.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    int wait_status = 0;
    waitpid(pid_, &wait_status, 0);
  }
  close(master_);
}

void PtySession::type(std::string_view keys) {
  // The terminal may accept part of the keys; the loop sends the rest.
  while (!keys.empty()) {
    const ssize_t written = write(master_, keys.data(), keys.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write to terminal");
    }
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
}

PtySession::Read PtySession::read_some(std::chrono::milliseconds timeout) {
  pollfd screen{master_, POLLIN, 0};
  const int ready = poll(&screen, 1, static_cast<int>(timeout.count()));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return Read::Nothing;
  if (ready < 0) throw std::system_error(errno, std::generic_category(), "poll terminal");
  char buffer[4096];
  // poll also wakes for a hang-up, which was not asked for; the read then tells data from a closed
  // terminal.
  const ssize_t count = read(master_, buffer, sizeof buffer);
  if (count > 0) {
    screen_.append(buffer, static_cast<std::size_t>(count));
    return Read::Data;
  }
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return Read::Nothing;
  return Read::Closed;  // EIO on Linux
}

bool PtySession::wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Text already shown counts, so a needle from before the call matches at once, even with a
  // timeout of 0.
  while (screen_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || read_some(left) == Read::Closed) return false;
  }
  return true;
}

int PtySession::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto slice = std::chrono::milliseconds(20);
  bool open = true;
  while (!reaped_) {
    // The child is left running and unreaped, so the caller may wait again.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Reading while waiting keeps the child from blocking on a full terminal. After the close a
    // read would return at once, so sleeping keeps the loop from spinning.
    if (open) {
      open = read_some(slice) != Read::Closed;
    } else {
      usleep(static_cast<useconds_t>(std::chrono::microseconds(slice).count()));
    }
    int wait_status = 0;
    if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      reaped_ = true;
      exit_status_ = status_of(wait_status);
    }
  }
  // What the child wrote just before it ended.
  while (open && read_some(slice) == Read::Data) {
  }
  return exit_status_;
}

termios PtySession::settings() const {
  termios current{};
  // On Linux the master reports the settings of the child's side.
  if (tcgetattr(master_, &current) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
  return current;
}

}  // namespace ravik::testing
