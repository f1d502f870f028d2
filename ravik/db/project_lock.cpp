#include "ravik/db/project_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "ravik/base/file_descriptor.h"
#include "ravik/base/json_members.h"
#include "ravik/base/os_error.h"
#include "ravik/base/regular_file.h"
#include "ravik/db/store_frame.h"

namespace ravik::db {

struct ProjectLock::Held {
  explicit Held(FileDescriptor fd) : file(std::move(fd)) {}
  FileDescriptor file;  // closing it releases the byte
};

namespace {

// FNV-1a: the same byte for the same path in every build, so that two builds of ravik sharing
// one store still meet on it. Two paths that share a byte only wait for each other.
off_t lock_offset(const std::string& repo_path) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : repo_path) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return static_cast<off_t>(hash & 0x3FFFFFFFFFFFULL);
}

bool set_lock(int fd, off_t offset, int command) {
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = offset;
  region.l_len = 1;
  return ::fcntl(fd, command, &region) == 0;
}

std::shared_ptr<ProjectLock::Held> take(const std::string& repo_path,
                                        const std::function<void()>& on_wait) {
  const std::string path = database_path() + ".lock";
  std::shared_ptr<ProjectLock::Held> held;
  try {
    held = std::make_shared<ProjectLock::Held>(open_regular_file(path, O_RDWR | O_CREAT, LastLink::Refuse));
  } catch (const InvalidValueError& refusal) {
    throw DatabaseError("The store file " + path + " is " + refusal.what());
  }
  const int fd = held->file.get();
  const off_t offset = lock_offset(repo_path);
  if (set_lock(fd, offset, F_OFD_SETLK)) return held;
  if (errno != EAGAIN && errno != EACCES) raise_os_error(errno, path);
  frame::LOGGER->info("Waiting for another run on project %s", repo_path);
  if (on_wait) on_wait();
  while (!set_lock(fd, offset, F_OFD_SETLKW)) {
    if (errno != EINTR) raise_os_error(errno, path);
  }
  return held;
}

}  // namespace

ProjectLock ProjectLock::for_path(const std::string& repo_path,
                                  const std::function<void()>& on_wait) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<Held>> held_here;
  const std::lock_guard guard(mutex);
  std::weak_ptr<Held>& entry = held_here[repo_path];
  if (std::shared_ptr<Held> shared = entry.lock()) return ProjectLock(std::move(shared));
  std::shared_ptr<Held> held = take(repo_path, on_wait);
  entry = held;
  return ProjectLock(std::move(held));
}

ProjectLock ProjectLock::for_project(std::int64_t project_id,
                                     const std::function<void()>& on_wait) {
  const std::optional<Json> path =
      frame::read("Failed to get project path: %s", [&](Connection& connection) {
        std::optional<Json> found;
        if (auto row = connection.cursor()
                           .execute("SELECT path FROM projects WHERE id = ?", {project_id})
                           .fetchone()) {
          found = require_key(*row, "path");
        }
        return found;
      });
  if (!path || !path->is_string()) return ProjectLock(nullptr);
  return for_path(path->get<std::string>(), on_wait);
}

}  // namespace ravik::db
