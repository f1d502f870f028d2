#pragma once
// An owned POSIX file descriptor, closed on every path.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "ravik/base/os_error.h"

namespace ravik {

class FileDescriptor {
 public:
  // No descriptor yet, as a pipe end that is opened on only one path.
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now without looking at the result: for a descriptor nothing was written through, or
  // a pipe end whose peer must see its end.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Writes all of `content`, resuming after interruptions and short writes.
  void write_all(std::string_view content, const std::string& path) const {
    while (!content.empty()) {
      const ssize_t written = ::write(fd_, content.data(), content.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, path);
      }
      content.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  // Closes now, so a failing close (data not written) is seen.
  void close_checked(const std::string& path) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) raise_os_error(errno, path);
  }

 private:
  int fd_ = -1;
};

}  // namespace ravik
