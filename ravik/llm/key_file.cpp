#include "ravik/llm/key_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "ravik/base/errors.h"
#include "ravik/base/file_descriptor.h"
#include "ravik/base/ids.h"
#include "ravik/base/os_error.h"
#include "ravik/base/paths.h"
#include "ravik/base/regular_file.h"
#include "ravik/llm/yaml_document.h"

namespace ravik::llm::key_file {
namespace {

// An exclusive advisory lock held for the object's life.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& lock_path)
      : file_(open_regular_file(lock_path, O_RDWR | O_CREAT, LastLink::Refuse)) {
    while (::flock(file_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) raise_os_error(errno, lock_path);
    }
  }

 private:
  FileDescriptor file_;  // closing it releases the lock
};

constexpr std::string_view kUniqueLetters = "XXXXXX";  // what mkostemp replaces

// ".ravik.keys.tmp-" for the key file "ravik.keys": the name of its temporaries up to the
// unique letters.
std::string temporary_prefix(const std::string& target) { return "." + paths::basename(target) + ".tmp-"; }

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kUniqueLetters.size() || !name.starts_with(prefix)) return false;
  const std::string_view unique = name.substr(prefix.size());
  return std::all_of(unique.begin(), unique.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// A save killed before its rename leaves its temporary file behind, keys and all. Called under
// the lock, when no other save can be under way, so every such file is stale. Only regular files
// of this user are removed; one that cannot be removed is left for the next save.
void remove_stale_temporaries(const std::string& target) {
  const std::string folder = paths::dirname(target);
  const std::string prefix = temporary_prefix(target);
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder.empty() ? "." : folder, error), end;
       !error && entry != end; entry.increment(error)) {
    if (!is_temporary_name(entry->path().filename().native(), prefix)) continue;
    struct stat info {};
    if (::lstat(entry->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
      ::unlink(entry->path().c_str());
    }
  }
}

// A new file beside the target, removed again unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target)
      : path_(paths::join(paths::dirname(target), temporary_prefix(target) + std::string(kUniqueLetters))),
        file_(::mkostemp(path_.data(), O_CLOEXEC)) {
    if (file_.get() < 0) raise_os_error(errno, path_);
  }
  ~TemporaryFile() {
    if (!renamed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write_all(std::string_view content) {
    file_.write_all(content, path_);
    if (::fsync(file_.get()) != 0) raise_os_error(errno, path_);
    file_.close_checked(path_);
  }

  void rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) raise_os_error(errno, target);
    renamed_ = true;
  }

 private:
  std::string path_;
  FileDescriptor file_;
  bool renamed_ = false;
};

void require_map_of_texts(const Json& keys) {
  if (!keys.is_object()) throw InvalidValueError("the key file does not hold a map of providers");
  for (const auto& [provider, models] : keys.items()) {
    if (!models.is_object()) {
      throw InvalidValueError("provider '" + provider + "' of the key file does not hold a map of keys");
    }
    for (const auto& [model, key] : models.items()) {
      if (!key.is_string()) {
        throw InvalidValueError("the key of '" + model + "' under provider '" + provider + "' is not text");
      }
    }
  }
}

std::string aside_path(const std::string& path) {
  return path + ".unreadable-" + ids::uuid4().substr(0, 8);
}

// The map now in the file; a file that cannot be read is moved out of the way first. Only a
// regular file is moved, made private through its own descriptor: anything else in its place (a
// link, a folder, a FIFO) is left as it is and fails the save.
Json current_map(const std::string& path, const std::function<void(const std::string&)>& moved_aside) {
  try {
    return read_key_map(path);
  } catch (const FileNotFoundError&) {
    return Json::object();
  } catch (const Error&) {
    FileDescriptor unreadable(-1);
    try {
      unreadable = open_regular_file(path, O_RDONLY, LastLink::Refuse);
    } catch (const Error&) {
    }
    if (unreadable.get() < 0) throw;  // the reading error, which names what is there
    // It may hold keys: as private as the file that replaces it.
    if (::fchmod(unreadable.get(), 0600) != 0) raise_os_error(errno, path);
    const std::string moved_to = aside_path(path);
    if (::rename(path.c_str(), moved_to.c_str()) != 0) raise_os_error(errno, path);
    moved_aside(moved_to);
    return Json::object();
  }
}

}  // namespace

Json read_key_map(const std::string& path) {
  Json keys = yaml::load(read_settings_file(path, LastLink::Refuse), yaml::Scalars::Text);
  if (keys.is_null()) return Json::object();
  require_map_of_texts(keys);
  return keys;
}

Json replace_key_map(const std::string& path, const std::function<Json(Json current)>& update,
                     const std::function<void(const std::string& moved_to)>& moved_aside) {
  const std::string folder = paths::dirname(path);
  if (!folder.empty() && !paths::is_directory(folder)) paths::make_dirs(folder, 0700);
  ExclusiveLock lock(path + ".lock");
  remove_stale_temporaries(path);
  Json updated = update(current_map(path, moved_aside));
  const std::string document = yaml::dump_quoted_text_tree(updated);
  TemporaryFile replacement(path);
  replacement.write_all(document);
  replacement.rename_to(path);
  return updated;
}

}  // namespace ravik::llm::key_file
