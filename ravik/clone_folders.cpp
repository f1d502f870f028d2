#include "ravik/clone_folders.h"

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

std::string record_path(const std::string& clone_path) { return paths::join(clone_path, ".git", kRecordName); }

// Why `path` cannot be a clone folder, or empty text when its shape allows one.
std::string shape_fault(const std::string& path) {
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

}  // namespace

void record_clone(const std::string& clone_path) {
  if (const std::string fault = shape_fault(clone_path); !fault.empty()) {
    throw InvalidValueError("Cannot record a clone folder at " + clone_path + ": " + fault);
  }
  const std::string real = paths::realpath_or_empty(clone_path);
  if (real.empty()) raise_os_error(errno, clone_path);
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
    return false;
  }
}

void remove_clone(const std::string& path) {
  if (!is_recorded_clone(path)) throw InvalidValueError("Not a clone folder made by init: " + path);
  std::error_code failure;
  fs::remove_all(path, failure);
  if (failure) raise_os_error(failure.value(), path);
}

}  // namespace ravik::clone_folders
