#include "ravik/db/project_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "ravik/base/file_descriptor.h"
#include "ravik/base/interrupts.h"
#include "ravik/base/json_members.h"
#include "ravik/base/os_error.h"
#include "ravik/base/paths.h"
#include "ravik/base/regular_file.h"
#include "ravik/db/store_frame.h"

namespace ravik::db {

struct ProjectLock::Held {
  explicit Held(FileDescriptor fd) : file(std::move(fd)) {}
  FileDescriptor file;  // closing it releases the byte
};

namespace {

// How often a wait for another run's lock looks again (and at a stop request).
constexpr std::chrono::milliseconds kLockRetryInterval{100};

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

// The bytes a lock covers: one project's byte, or (length 0) the whole file, every byte.
struct Region {
  off_t start;
  off_t length;
};

bool set_lock(int fd, Region region, int command) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = region.start;
  lock.l_len = region.length;
  return ::fcntl(fd, command, &lock) == 0;
}

// `what` names the region in the log line of a wait.
std::shared_ptr<ProjectLock::Held> take(Region region, const std::string& what,
                                        const std::function<void()>& on_wait) {
  const std::string path = database_path() + ".lock";
  std::shared_ptr<ProjectLock::Held> held;
  try {
    held = std::make_shared<ProjectLock::Held>(open_regular_file(path, O_RDWR | O_CREAT, LastLink::Refuse));
  } catch (const InvalidValueError& refusal) {
    throw DatabaseError("The store file " + path + " is " + refusal.what());
  }
  const int fd = held->file.get();
  if (set_lock(fd, region, F_OFD_SETLK)) return held;
  if (errno != EAGAIN && errno != EACCES) raise_os_error(errno, path);
  frame::LOGGER->info("Waiting for another run on %s", what);
  if (on_wait) on_wait();
  // A blocking wait would outlast a stop request: the lock is tried again until it is free.
  while (!set_lock(fd, region, F_OFD_SETLK)) {
    if (errno != EAGAIN && errno != EACCES) raise_os_error(errno, path);
    interrupts::check();
    std::this_thread::sleep_for(kLockRetryInterval);
  }
  return held;
}

}  // namespace

ProjectLock ProjectLock::for_path(const std::string& repo_path,
                                  const std::function<void()>& on_wait) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<Held>> held_here;
  const std::lock_guard guard(mutex);
  // A folder reached through a link is the same project as the folder itself.
  const std::string real = paths::realpath_or_empty(repo_path);
  const std::string& folder = real.empty() ? repo_path : real;
  std::weak_ptr<Held>& entry = held_here[folder];
  if (std::shared_ptr<Held> shared = entry.lock()) return ProjectLock(std::move(shared));
  std::shared_ptr<Held> held = take({lock_offset(folder), 1}, "project " + folder, on_wait);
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

ProjectLock ProjectLock::for_all(const std::function<void()>& on_wait) {
  return ProjectLock(take({0, 0}, "the store", on_wait));
}

}  // namespace ravik::db
