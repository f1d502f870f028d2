#pragma once
// In-process stand-ins for the standard streams of a command: input typed ahead, output kept.
// Both work on the file descriptors, so C stdio and iostreams are redirected alike.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace ravik::testing {

// While alive, standard input holds `text` and then ends.
class StdinFeed {
 public:
  explicit StdinFeed(std::string_view text);
  ~StdinFeed();
  StdinFeed(const StdinFeed&) = delete;
  StdinFeed& operator=(const StdinFeed&) = delete;

 private:
  std::FILE* file_;
  int saved_;
};

// While alive, what the process writes to `fd` (standard output or error) is kept in a file.
class OutputCapture {
 public:
  explicit OutputCapture(int fd = STDOUT_FILENO);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written so far.
  std::string text() const;

 private:
  int fd_;
  std::FILE* file_;
  int saved_;
};

}  // namespace ravik::testing
