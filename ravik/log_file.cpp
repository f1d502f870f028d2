/*
 * Appends records to one log file and shifts it aside before a record would push it past the size
 * limit. The constructor reads the size once; after that append() counts its own bytes, and
 * rotate() sets the count back to zero with the new file.
 */
#include "ravik/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ravik/base/os_error.h"
#include "ravik/base/paths.h"
#include "ravik/base/regular_file.h"

namespace ravik::log {
namespace {

constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT;

std::size_t size_of(const FileDescriptor& file, const std::string& path) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) raise_os_error(errno, path);
  return static_cast<std::size_t>(status.st_size);
}

bool anything_at(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

LogFile::LogFile(const std::string& dir, std::size_t max_bytes, std::size_t files_kept)
    : path_(paths::join(dir, "ravik.log")), max_bytes_(max_bytes), files_kept_(files_kept), file_(-1) {
  paths::make_dirs(dir, 0700);
  file_ = open_regular_file(path_, kAppend, LastLink::Refuse);
  size_ = size_of(file_, path_);
}

void LogFile::append(std::string_view line) {
  std::string record(line);
  record += '\n';
  // An empty file is not rotated, so a record longer than the limit still gets written. With a
  // limit of 100 and 90 bytes present, a 10-byte record fits and an 11-byte one rotates first.
  if (size_ > 0 && size_ + record.size() > max_bytes_) rotate();
  file_.write_all(record, path_);
  size_ += record.size();
}

std::string LogFile::rotated_path(std::size_t index) const {
  if (index == 0) return path_;
  return path_.substr(0, path_.size() - std::string_view(".log").size()) + "." + std::to_string(index) + ".log";
}

// Renames move a link itself, never what it points to; the new file is created afresh, so a
// link that appears meanwhile makes the open fail instead of being written through.
void LogFile::rotate() {
  file_.close_checked(path_);
  if (files_kept_ == 0 && ::unlink(path_.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, path_);
  // Goes from the oldest down, since each rename replaces its target: with 3 kept, ravik.2.log
  // replaces ravik.3.log, then 1 becomes 2, then ravik.log becomes 1.
  for (std::size_t index = files_kept_; index > 0; --index) {
    const std::string older = rotated_path(index - 1);
    if (!anything_at(older)) continue;
    if (std::rename(older.c_str(), rotated_path(index).c_str()) != 0) raise_os_error(errno, older);
  }
  file_ = open_regular_file(path_, kAppend | O_EXCL, LastLink::Refuse);
  size_ = 0;
}

}  // namespace ravik::log
