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
#include "ravik/base/os_error.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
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

Json key_map_of(const std::string& text) {
  Json keys = yaml::load(text, yaml::Scalars::Text);
  if (keys.is_null()) return Json::object();
  require_map_of_texts(keys);
  return keys;
}

// The map now in the file, when the file may be replaced: there is none, or it holds exactly
// what a save writes. Anything else may be another file of the user's that a checkout's
// KEYS_FILE names (a map of maps of texts can be anyone's YAML, and an empty file anyone's
// file), so it is refused and nothing is done to it.
Json replaceable_map(const std::string& path) {
  const auto refuse = [&path](const std::string& why) {
    return InvalidValueError(python_repr(Json(path)) +
                             " is not a key file, so it was left as it is (" + why + ")");
  };
  std::string text;
  Json keys;
  try {
    text = read_settings_file(path, LastLink::Refuse);
    keys = key_map_of(text);
  } catch (const FileNotFoundError&) {
    return Json::object();
  } catch (const Error& error) {
    throw refuse(error.what());
  }
  if (yaml::dump_quoted_text_tree(keys) != text) {
    throw refuse("not in the layout ravik writes; ravik replaces only key files it wrote");
  }
  return keys;
}

}  // namespace

Json read_key_map(const std::string& path) {
  return key_map_of(read_settings_file(path, LastLink::Refuse));
}

Json replace_key_map(const std::string& path, const std::function<Json(Json current)>& update) {
  // A first look before anything is made beside the path, and the look that counts under the lock.
  replaceable_map(path);
  const std::string folder = paths::dirname(path);
  if (!folder.empty() && !paths::is_directory(folder)) paths::make_dirs(folder, 0700);
  ExclusiveLock lock(path + ".lock");
  remove_stale_temporaries(path);
  Json updated = update(replaceable_map(path));
  const std::string document = yaml::dump_quoted_text_tree(updated);
  TemporaryFile replacement(path);
  replacement.write_all(document);
  replacement.rename_to(path);
  return updated;
}

}  // namespace ravik::llm::key_file
