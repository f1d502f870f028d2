/*
 * Opens and reads regular files under a size cap, and creates folders below a root without passing
 * through symbolic links there. The reading functions are layered: open_regular_file settles the
 * kind of file, read_regular_file adds the cap, and read_settings_file adds UTF-8 and newline
 * handling and puts the path into refusals. The kind is checked by path before the open and again
 * on the descriptor, because the path may change in between. Refusals are InvalidValueError, while
 * failed system calls go through raise_os_error.
 */
#include "ravik/base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/base/os_error.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"

namespace ravik {
namespace {

void require_regular(const struct stat& status) {
  // Reached just for a status from lstat, since stat and fstat describe the target of a link.
  if (S_ISLNK(status.st_mode)) throw InvalidValueError("a symbolic link");
  if (!S_ISREG(status.st_mode)) throw InvalidValueError("not a regular file");
}

bool is_link(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

[[noreturn]] void refuse_size(std::size_t max_bytes, std::string_view cap_name) {
  throw InvalidValueError("larger than " + std::string(cap_name) + " (" + std::to_string(max_bytes) + " bytes)");
}

// The whole content of an open file, `expected_size` bytes unless it changed meanwhile; a file
// that grew beyond `max_bytes` is refused.
std::string read_all(int fd, std::size_t expected_size, std::size_t max_bytes, std::string_view cap_name,
                     const std::string& path) {
  // The extra byte leaves room for the read that returns 0 at the end, so a file of unchanged size
  // needs no second allocation.
  std::string bytes(expected_size + 1, '\0');
  std::size_t filled = 0;
  while (true) {
    // Must come before the growth step: the buffer stops at max_bytes + 1, and a full one of that
    // size is refused here instead of leading to a zero-length read that would look like the end.
    // With a cap of 10 and an expected size of 4, the buffer grows 5, 10, 11, and an eleventh byte
    // is refused.
    if (filled > max_bytes) refuse_size(max_bytes, cap_name);
    if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
    const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    filled += static_cast<std::size_t>(count);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

FileDescriptor open_regular_file(const std::string& path, int flags, LastLink links, unsigned mode) {
  const bool refuse_links = links == LastLink::Refuse;
  struct stat status {};
  const int looked = refuse_links ? ::lstat(path.c_str(), &status) : ::stat(path.c_str(), &status);
  if (looked == 0) {
    require_regular(status);
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    raise_os_error(errno, path);
  }
  // Non-blocking and without following a link, in case something else was put in place since.
  FileDescriptor file(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (refuse_links ? O_NOFOLLOW : 0),
                             static_cast<mode_t>(mode)));
  if (file.get() < 0) {
    // ELOOP can also come from too many links among the parent folders, so the last component is
    // looked at before it is blamed.
    if (errno == ELOOP && refuse_links && is_link(path)) throw InvalidValueError("a symbolic link");
    raise_os_error(errno, path);
  }
  // Describes the file actually opened, whatever the path names by now.
  if (::fstat(file.get(), &status) != 0) raise_os_error(errno, path);
  require_regular(status);
  return file;
}

std::string read_regular_file(const std::string& path, std::size_t max_bytes, std::string_view cap_name,
                              LastLink links) {
  const FileDescriptor file = open_regular_file(path, O_RDONLY, links);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) raise_os_error(errno, path);
  // Checked before anything is allocated for the content.
  if (static_cast<std::uintmax_t>(status.st_size) > max_bytes) refuse_size(max_bytes, cap_name);
  return read_all(file.get(), static_cast<std::size_t>(status.st_size), max_bytes, cap_name, path);
}

std::string make_dirs_below(const std::string& root, const std::string& relative) {
  FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) raise_os_error(errno, root);
  std::string path = root;
  // Each component is created and opened relative to the descriptor of the one before, so
  // replacing an earlier folder by a link meanwhile does not redirect the later steps. The path
  // string serves the messages, the link check and the result.
  for (const auto& part : text::split(relative, "/")) {
    if (part.empty() || part == ".") continue;
    path += "/" + part;
    // An existing entry is accepted for now; the openat below fails if it is not a real folder.
    if (::mkdirat(folder.get(), part.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(errno, path);
    FileDescriptor next(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Linux reports a link opened with O_DIRECTORY and O_NOFOLLOW as ENOTDIR, the same as a
      // plain file, so is_link tells them apart.
      if (errno == ELOOP || (errno == ENOTDIR && is_link(path))) throw InvalidValueError(path + " is a symbolic link");
      raise_os_error(errno, path);
    }
    folder = std::move(next);
  }
  return path;
}

std::string read_settings_file(const std::string& path, LastLink links) {
  std::string bytes;
  try {
    bytes = read_regular_file(path, kSettingsFileMaxBytes, "the settings file cap", links);
  } catch (const InvalidValueError& refusal) {
    // The bare reason completes the sentence, as in "'ravik.env' is larger than the settings file
    // cap (1048576 bytes)". Other errors pass through, as they name the path already.
    throw InvalidValueError(python_repr(path) + " is " + refusal.what());
  }
  try {
    text::require_utf8(bytes);
  } catch (const DecodeError& error) {
    throw DecodeError(python_repr(path) + ": " + error.what());
  }
  return text::normalize_newlines(bytes);
}

}  // namespace ravik
