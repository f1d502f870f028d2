#pragma once
// Child processes: argument vectors only (never a shell); both output pipes drained with poll.
// A program never outlives this process: neither when the caller leaves early (an exception)
// nor when this process is killed, even by SIGKILL; every process the program started ends with
// it, and with the program's own end.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravik::process {

struct Options {
  std::optional<std::string> cwd;
  // Variables added to (or replacing those of) the inherited environment.
  std::map<std::string, std::string> extra_env;
  // Text written to the child's stdin, then closed; without it stdin is /dev/null.
  std::optional<std::string> input;
};

struct Result {
  int exit_code = 0;      // the exit status, or 128 + signal number when killed by a signal
  bool signaled = false;
  std::string stdout_text;
  std::string stderr_text;
};

// The program could not be started at all (not found, not executable): distinct from a
// program that ran and exited non-zero.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The inherited environment as "NAME=value" texts in its order, with the variables of `extra`
// replacing theirs in place and the others added at the end.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra);

// Pointers to the texts, ending in a null pointer: an argument vector or environment for exec,
// made before a fork, since the child of a process with threads may not allocate.
std::vector<char*> c_strings(std::vector<std::string>& texts);

// Runs argv[0] (looked up on PATH when it has no "/") and waits for it. While its output and
// error streams are open, the wait wakes at least once a second; after that it waits for the
// program's end.
Result run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace ravik::process
