#include "ravik/base/work_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "ravik/base/os_error.h"

namespace ravik {
namespace {

// The folder at `path` itself, never through a link; an empty descriptor when there is none.
FileDescriptor open_folder(const std::string& path) {
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  return FileDescriptor(fd);
}

bool lock(const FileDescriptor& folder, int operation) {
  int done;
  while ((done = ::flock(folder.get(), operation | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return done == 0;
}

}  // namespace

WorkFolderLock WorkFolderLock::create(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) raise_os_error(errno, path);
  FileDescriptor folder = open_folder(path);
  // Between the folder's making and its lock, a run looking for abandoned folders may take it.
  if (!folder) raise_os_error(errno == ENOENT ? EBUSY : errno, path);
  // On a file system without locks the folder is owned without one: no run can lock it there,
  // so none finds it abandoned.
  if (!lock(folder, LOCK_SH) && errno == EWOULDBLOCK) raise_os_error(EBUSY, path);
  WorkFolderLock held(std::move(folder));
  if (!held.holds(path)) raise_os_error(EBUSY, path);
  return held;
}

std::optional<WorkFolderLock> WorkFolderLock::take_abandoned(const std::string& path) {
  FileDescriptor folder = open_folder(path);
  if (!folder || !lock(folder, LOCK_EX)) return std::nullopt;
  WorkFolderLock held(std::move(folder));
  if (!held.holds(path)) return std::nullopt;
  return held;
}

bool WorkFolderLock::holds(const std::string& path) const {
  struct stat held {};
  struct stat named {};
  return ::fstat(folder_.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool remove_abandoned_work_folder(const std::string& path) {
  const std::optional<WorkFolderLock> lock = WorkFolderLock::take_abandoned(path);
  if (!lock) return false;
  std::error_code failure;
  std::filesystem::remove_all(path, failure);
  if (failure) raise_os_error(failure.value(), path);
  return true;
}

}  // namespace ravik
