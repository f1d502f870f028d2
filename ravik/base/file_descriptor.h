#pragma once
// An owned POSIX file descriptor, closed on every path.

#include <unistd.h>

#include <cerrno>
#include <string>

#include "ravik/base/os_error.h"

namespace ravik {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so a failing close (data not written) is seen.
  void close_checked(const std::string& path) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) raise_os_error(errno, path);
  }

 private:
  int fd_;
};

}  // namespace ravik
