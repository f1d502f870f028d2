/*
 * Decides which folders the tool may delete as its own clones, and brings a new clone from a
 * temporary name to its final one. CloneInProgress makes a locked folder, checks it once git has
 * filled it, renames it and only then records it; remove_clone refuses a folder without that
 * record. Writing and checking the record share shape_fault, so both agree on what a clone folder
 * is. Folders left under a temporary name by dead runs are cleared by remove_abandoned_clones.
 */
#include "ravik/clone_folders.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "ravik/base/errors.h"
#include "ravik/base/os_error.h"
#include "ravik/base/paths.h"
#include "ravik/base/text.h"

namespace ravik::clone_folders {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecordName = "ravik-clone";

// The entry itself, a link not followed.
fs::file_type entry_type(const std::string& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type();
}

bool is_real_folder(const std::string& path) { return entry_type(path) == fs::file_type::directory; }

// A status that cannot be read gives file_type::none rather than not_found, so such a path counts
// as taken and nothing is cloned over it.
bool names_entry(const std::string& path) { return entry_type(path) != fs::file_type::not_found; }

std::string record_path(const std::string& clone_path) { return paths::join(clone_path, ".git", kRecordName); }

// Why `path` cannot be a clone folder, or empty text when its shape allows one.
std::string shape_fault(const std::string& path) {
  // The tests on the text come first, so the disk is asked only about a well-formed path. For
  // "/work/ravik_repos/a/b" the parent is named "a", and the path is refused.
  if (path.empty() || path.front() != '/' || paths::normpath(path) != path) {
    return "not an absolute, normalised path";
  }
  const std::string parent = paths::dirname(path);
  if (paths::basename(parent) != kCloneRootName) {
    return std::string("not directly inside a '") + kCloneRootName + "' folder";
  }
  if (!is_real_folder(parent)) return std::string("its '") + kCloneRootName + "' folder is missing or a link";
  if (!is_real_folder(path)) return "not a folder, or a link";
  if (!is_real_folder(paths::join(path, ".git"))) return "holds no '.git' folder";
  return "";
}

// The folder's lock, made where nothing stood before.
WorkFolderLock make_in_progress_folder(const std::string& path) {
  if (names_entry(path)) {
    throw InvalidValueError("Cannot clone into " + path +
                            ": something else is there (a link, a file or a folder); move it away first");
  }
  return WorkFolderLock::create(path, 0777);
}

// True when `name` is "<clone folder name>.cloning-<digits>".
bool names_clone_in_progress(const std::string& name, const std::string& clone_folder_name) {
  const std::string prefix = clone_folder_name + kInProgressMark;
  // The length test is needed because the digit search finds nothing wrong in an empty rest:
  // "app.cloning-4711" passes, "app.cloning-" fails here and "app.cloning-4x" fails below.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

}  // namespace

void check_clone_root(const std::string& root) {
  if (entry_type(root) == fs::file_type::symlink) {
    throw InvalidValueError("Cannot clone into " + root + ": it is a link; ravik clones only into a real folder");
  }
}

void record_clone(const std::string& clone_path) {
  if (const std::string fault = shape_fault(clone_path); !fault.empty()) {
    throw InvalidValueError("Cannot record a clone folder at " + clone_path + ": " + fault);
  }
  const std::string real = paths::realpath_or_empty(clone_path);
  if (real.empty()) raise_os_error(errno, clone_path);
  // is_recorded_clone compares the whole file with the real path, so not even a line break may be
  // added.
  text::write_text_file(record_path(clone_path), real);
}

bool is_recorded_clone(const std::string& path) {
  try {
    if (!shape_fault(path).empty()) return false;
    const std::string record = record_path(path);
    if (entry_type(record) != fs::file_type::regular) return false;
    const std::string real = paths::realpath_or_empty(path);
    return !real.empty() && text::read_text_file(record) == real;
  } catch (const std::exception&) {
    // A record that cannot be read counts as none, so in doubt the folder is kept.
    return false;
  }
}

void remove_clone(const std::string& path) {
  if (!is_recorded_clone(path)) throw InvalidValueError("Not a clone folder made by init: " + path);
  std::error_code failure;
  fs::remove_all(path, failure);
  if (failure) raise_os_error(failure.value(), path);
}

// The members are set in the order of their declaration, so path_ is ready when the lock is made
// from it.
CloneInProgress::CloneInProgress(const std::string& clone_folder)
    : clone_folder_(clone_folder),
      path_(clone_folder + kInProgressMark + std::to_string(::getpid())),
      lock_(make_in_progress_folder(path_)) {}

CloneInProgress::~CloneInProgress() {
  // Once moved or replaced, whatever stands at path_ is not this object's to delete. lock_ is
  // destroyed only after this body, so it still exists during the removal.
  if (moved_ || !lock_.holds(path_)) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void CloneInProgress::check_complete() const {
  if (!lock_.holds(path_)) {
    throw InvalidValueError("The clone at " + path_ + " was moved or replaced while git ran");
  }
  if (!is_real_folder(paths::join(path_, ".git"))) {
    throw InvalidValueError("The clone at " + path_ + " holds no '.git' folder");
  }
}

void CloneInProgress::move_into_place() {
  check_complete();
  // rename would silently replace an empty folder, so the name has to be found free first.
  if (names_entry(clone_folder_)) {
    throw InvalidValueError("Cannot clone into " + clone_folder_ + ": something else is there; move it away first");
  }
  if (::rename(path_.c_str(), clone_folder_.c_str()) != 0) raise_os_error(errno, clone_folder_);
  moved_ = true;
  record_clone(clone_folder_);
}

AbandonedClones remove_abandoned_clones(const std::string& clone_folder) {
  AbandonedClones outcome;
  const std::string root = paths::dirname(clone_folder);
  if (paths::basename(root) != kCloneRootName || !is_real_folder(root)) return outcome;
  const std::string name = paths::basename(clone_folder);
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
      const std::string path = entry.path().string();
      // A finished clone may itself bear a name like "app.cloning-12"; its record keeps it from
      // being taken for a leftover.
      if (!names_clone_in_progress(paths::basename(path), name) || is_recorded_clone(path)) continue;
      try {
        if (remove_abandoned_work_folder(path)) outcome.removed.push_back(path);
      } catch (const std::exception& failure) {
        // One folder that cannot be removed does not stop the loop; only a failure to list the
        // root ends it, in the outer handler.
        outcome.failures.push_back(failure.what());
      }
    }
  } catch (const fs::filesystem_error& failure) {
    outcome.failures.push_back(os_error_text(failure.code().value(), root));
  }
  return outcome;
}

}  // namespace ravik::clone_folders
