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

#include <string>

namespace ravik::clone_folders {

inline constexpr const char* kCloneRootName = "ravik_repos";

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

}  // namespace ravik::clone_folders
