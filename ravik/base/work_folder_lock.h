#pragma once
// Work folders that a run fills and removes when it is done (a clone in progress, say) are
// locked by the run that owns them for as long as it works: a shared flock on the folder itself,
// which the system drops when the owner ends, however it ends (SIGKILL included). A later run
// that can lock such a folder exclusively knows its owner is gone and may remove it at once; no
// age tells a slow owner from a dead one.
//
// The owner takes a shared lock because a folder can be opened for reading only, and some file
// systems (NFS) give exclusive locks only to files open for writing. Where a file system cannot
// take the exclusive lock, or no lock at all, no folder is ever found abandoned: none is removed.

#include <sys/types.h>

#include <optional>
#include <string>

#include "ravik/base/file_descriptor.h"

namespace ravik {

class WorkFolderLock {
 public:
  // Makes the folder `path` (its parent must exist) with `mode` and locks it as its owner.
  // Raises OsError with EEXIST when anything stands at `path` (a link is not followed), EBUSY
  // when another run removed or locked the new folder before it was locked, and the system's
  // error when it cannot be made.
  static WorkFolderLock create(const std::string& path, mode_t mode);

  // The lock of the folder at `path` when its owner is gone. nullopt when `path` is no real
  // folder (a link is not followed), when an owner still holds it, or when the file system
  // cannot tell.
  static std::optional<WorkFolderLock> take_abandoned(const std::string& path);

  // True while `path` names the very folder this lock holds: not removed, replaced or a link.
  bool holds(const std::string& path) const;

 private:
  explicit WorkFolderLock(FileDescriptor folder) : folder_(std::move(folder)) {}
  FileDescriptor folder_;
};

// Removes the folder at `path` with everything in it (links inside are removed, not followed)
// when its owner is gone; true when it was removed. Raises OsError when the removal fails,
// leaving what could not be removed in place.
bool remove_abandoned_work_folder(const std::string& path);

}  // namespace ravik
