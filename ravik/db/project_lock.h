#pragma once
// Runs that read a project, work on it and write it back (init, criticize, transform) must not
// overlap on one project: the second would write back what it read before the first changed it,
// bringing removed atoms back and undoing moved lines, and two first runs of one repository
// would both create it. Such a run holds the project's lock from its first read to its last
// write; another run on the same project waits for it.
//
// The lock is one byte of the file "<database>.lock", chosen by the repository path, taken on an
// open file description of its own: the system releases it when the holder ends, however it
// ends. Holders within one process share it, so a command run by another in-process (rewire
// running criticize and transform) never waits on its caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ravik::db {

class ProjectLock {
 public:
  // Waits until no other process holds the lock of `repo_path`, calling `on_wait` once first
  // when it has to wait. An error opening or locking the file raises the system's error.
  static ProjectLock for_path(const std::string& repo_path,
                              const std::function<void()>& on_wait = {});
  // The lock of the project's repository path. A project that is not stored has nothing to
  // guard: the lock holds nothing then.
  static ProjectLock for_project(std::int64_t project_id,
                                 const std::function<void()>& on_wait = {});
  // The lock of every project at once, for a run that changes them all (a reset of the store):
  // it waits for every other run, and every other run waits for it. Never taken by a process
  // that holds a project's lock, which it would wait for.
  static ProjectLock for_all(const std::function<void()>& on_wait = {});

  struct Held;

 private:
  explicit ProjectLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;  // the last holder in the process lets go
};

}  // namespace ravik::db
