#pragma once
// Writing the files of a saved model. A failure raises std::system_error with the system's own
// cause (errno), so the caller can say why a save failed ("No space left on device") and name
// the folder a user can act on.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace ravik::finetuning::stack {

// Writes `parts`, one after another, as the whole contents of `path` (created or truncated).
inline void write_whole_file(const std::filesystem::path& path, const std::vector<std::string_view>& parts) {
  const auto fail = [&path](int cause) {
    throw std::system_error(cause, std::generic_category(), "Could not write " + path.string());
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) fail(errno);
  for (std::string_view part : parts) {
    while (!part.empty()) {
      const ssize_t written = ::write(fd, part.data(), part.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        const int cause = errno;
        ::close(fd);
        fail(cause);
      }
      part.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  // Some file systems report a full disk only when the file is closed.
  if (::close(fd) != 0) fail(errno);
}

}  // namespace ravik::finetuning::stack
