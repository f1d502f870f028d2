#pragma once
// A child process on a pseudo-terminal of its own: the terminal is its controlling terminal and
// its standard input, output and error, so it sees what a user at a terminal would give it
// (echo, Ctrl-C as SIGINT, Ctrl-D as end of input). The test types into it and reads its screen.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::testing {

class PtySession {
 public:
  // Runs `body` in the child; its result is the child's exit status (an escaping exception: 99).
  // `columns` is the terminal's width as the child reads it; 0 leaves the width unknown.
  explicit PtySession(const std::function<int()>& body, unsigned short columns = 0);
  // Executes the program at the path argv[0] in the child, with variables added to (or replacing
  // those of) its environment.
  explicit PtySession(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& extra_env = {}, unsigned short columns = 0);
  // A child still running is killed and reaped.
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Types `keys` as a user would (control characters such as "\x03" included).
  void type(std::string_view keys);
  // Reads the screen until it shows `needle`; false when the time runs out or the child closed
  // the terminal first.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the child ends; its exit status (128 + signal when killed), or -1 on timeout.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the child has shown so far (the terminal turns "\n" into "\r\n").
  const std::string& screen() const { return screen_; }
  // The terminal's current settings, as the child sees them.
  termios settings() const;
  // The child's process id, for signals a terminal does not send.
  pid_t pid() const { return pid_; }

 private:
  void start(const std::function<void()>& child, unsigned short columns);
  enum class Read { Data, Nothing, Closed };
  // Reads what arrives within `timeout`; Closed once every descriptor of the child side is closed.
  Read read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
  std::string screen_;
};

}  // namespace ravik::testing
