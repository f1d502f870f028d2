#pragma once
// The file that log records go to: <dir>/ravik.log, rotated by size with a few old ones kept.
// The folder may have been named by a settings file that a working directory brought, so the file
// is opened only as a regular file and never through a symbolic link at its last component: a
// link put there could otherwise send records, which quote outside text, into any file the user
// can write.

#include <cstddef>
#include <string>
#include <string_view>

#include "ravik/base/file_descriptor.h"

namespace ravik::log {

class LogFile {
 public:
  // Makes the folder (mode 0700) when it is missing and opens ravik.log in it for appending.
  // Raises an Error when the file cannot be used, InvalidValueError for a link or a file that
  // is not a regular one.
  LogFile(const std::string& dir, std::size_t max_bytes, std::size_t files_kept);

  const std::string& path() const { return path_; }

  // Appends `line` and a line break. Past `max_bytes`, ravik.log first moves aside as
  // ravik.1.log (older ones up by one, the oldest of `files_kept` dropped) and a new file is
  // started. Raises an Error when the line cannot be written.
  void append(std::string_view line);

 private:
  std::string rotated_path(std::size_t index) const;
  void rotate();

  std::string path_;
  std::size_t max_bytes_;
  std::size_t files_kept_;
  FileDescriptor file_;
  std::size_t size_ = 0;
};

}  // namespace ravik::log
