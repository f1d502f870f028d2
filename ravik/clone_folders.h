#pragma once
// Clone folders: the folders into which `init` clones a remote repository, each directly inside
// a folder named "ravik_repos". Only such a folder may ever be deleted by the tool, and only when
// `init` recorded that it made it: a local repository that merely lies under a folder of that
// name is the user's own and stays.
//
// The record is a file "ravik-clone" inside the clone's ".git" folder holding the clone folder's
// real path. It lives where git keeps its own files, so it is invisible in the working tree, in
// `git status` and to every scan of the repository, and a repository cannot bring one along in
// its checked-out files. Holding the real path, it does not vouch for a copy or a move of the
// folder. Nothing of it is kept in the database.

#include <cstddef>
#include <string>
#include <vector>

#include "ravik/base/work_folder_lock.h"

namespace ravik::clone_folders {

inline constexpr const char* kCloneRootName = "ravik_repos";

// What a clone in progress adds to the name of its clone folder, before the pid.
inline constexpr const char* kInProgressMark = ".cloning-";

// The longest clone folder name whose clone in progress ("<name>.cloning-<pid>", a pid of up to
// ten digits) still fits in a folder name of 255 bytes.
inline constexpr std::size_t kLongestName = 255 - std::char_traits<char>::length(kInProgressMark) - 10;

// Raises InvalidValueError when the clone root `root` is a link, wherever it points: followed, it
// would take a clone outside. Anything else passes (a file there fails when the root is made).
void check_clone_root(const std::string& root);

// Records that `clone_path` is a clone folder that `init` has just made with `git clone`.
// `clone_path` is the absolute, normalised path that the project stores. Raises
// InvalidValueError when the path is not a real folder (no link) directly inside a real folder
// named "ravik_repos" holding a real ".git" folder, and OsError when the record cannot be written.
void record_clone(const std::string& clone_path);

// True when `path` names a folder recorded by record_clone that may be deleted: the path is
// absolute and normalised, the folder and its "ravik_repos" parent are real folders and no link,
// and the record names the folder's current real path. Never raises.
bool is_recorded_clone(const std::string& path);

// Deletes a recorded clone folder with everything in it; links inside it are removed, never
// followed. Raises InvalidValueError when `path` is not (or no longer) a recorded clone and
// OsError when the deletion fails, leaving what could not be deleted in place.
void remove_clone(const std::string& path);

// A clone in progress: the folder "<clone folder>.cloning-<pid>" beside the clone folder that it
// is to become, made empty and locked (WorkFolderLock) by this process before git fills it, so
// that a later run can tell it from one whose run is gone. Removed with its content when dropped
// before it was put in place, on every way out.
class CloneInProgress {
 public:
  // REQUIRES: `clone_folder` absolute and normalised, directly inside a clone root that
  // check_clone_root accepted.
  // Raises InvalidValueError when anything stands at the name (a link, a file, a folder) and
  // OsError when the folder cannot be made.
  explicit CloneInProgress(const std::string& clone_folder);
  ~CloneInProgress();
  CloneInProgress(const CloneInProgress&) = delete;
  CloneInProgress& operator=(const CloneInProgress&) = delete;

  const std::string& path() const { return path_; }

  // Raises InvalidValueError unless the folder is still the one made here, a real folder (not
  // a link put in its place) holding a real ".git" folder.
  void check_complete() const;

  // Moves the complete clone to its clone folder, where nothing may stand any more, and records
  // it (record_clone). Raises as check_complete and record_clone do, and OsError when the move
  // fails.
  void move_into_place();

 private:
  std::string clone_folder_;
  std::string path_;
  WorkFolderLock lock_;
  bool moved_ = false;
};

// What remove_abandoned_clones did.
struct AbandonedClones {
  std::vector<std::string> removed;   // the folders removed
  std::vector<std::string> failures;  // one error text for each folder that could not be
};

// Removes every clone in progress of `clone_folder` ("<clone folder>.cloning-<pid>") whose run is
// gone, at once, whatever its age; those of live runs stay. Only real folders directly inside a
// real clone root are removed, never through a link, and never a recorded clone. Never raises.
AbandonedClones remove_abandoned_clones(const std::string& clone_folder);

}  // namespace ravik::clone_folders
