/*
 * Finds the Python files of a repository and reads their text. The walk in python_source_files
 * returns sorted paths relative to the root and opens only files without an extension, to look at
 * their first line. Reading is a separate step that takes a full path, resolves its links, checks
 * it against the root if one is given, and decodes at most the configured number of bytes. A
 * listed path can therefore still be refused when it is read.
 */
#include "ravik/repository_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "ravik/base/errors.h"
#include "ravik/base/file_descriptor.h"
#include "ravik/base/os_error.h"
#include "ravik/base/paths.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/regular_file.h"
#include "ravik/base/text.h"
#include "ravik/configuration.h"
#include "ravik/python/source_encoding.h"

namespace ravik {
namespace {

// Takes a single name, not a path. The root itself is not tested, so a root called ".work" is
// still listed.
bool is_skipped_folder(const std::string& name) {
  return name.starts_with('.') || name == "__pycache__";
}

// With a null buffer realpath allocates the result by malloc, hence the free deleter; the text is
// copied out before it is released.
std::string real_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) raise_os_error(errno, path);
  return real.get();
}

// A Python program installed without an extension: a regular file (links are not followed) whose
// first line is an interpreter line naming Python. Opened non-blocking, so nothing can hang it.
bool is_python_script(const std::filesystem::directory_entry& entry) {
  std::error_code ignored;
  if (entry.symlink_status(ignored).type() != std::filesystem::file_type::regular) return false;
  // The type check above and this open are two steps, so the entry may change between them.
  // O_NOFOLLOW then refuses a link, and O_NONBLOCK keeps a FIFO from waiting for a writer.
  const FileDescriptor file(
      ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (file.get() < 0) return false;
  char head[128];
  ssize_t count;
  do {
    count = ::read(file.get(), head, sizeof head);
  } while (count < 0 && errno == EINTR);
  // Also catches a failed read, whose -1 would become a huge length in the cast below.
  if (count < 2) return false;
  const std::string_view first(head, static_cast<std::size_t>(count));
  // Without a line feed in the bytes read, the whole head counts as the line, so "python" must
  // appear within the first 128 bytes.
  const std::string_view line = first.substr(0, first.find('\n'));
  return line.starts_with("#!") && line.find("python") != std::string_view::npos;
}

}  // namespace

SourceFiles python_source_files(const std::string& root) {
  namespace fs = std::filesystem;
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0) raise_os_error(errno, root);
  if (!S_ISDIR(status.st_mode)) raise_os_error(ENOTDIR, root);

  // Folders are listed one at a time from a stack of relative paths ("" is the root), so that a
  // folder that cannot be listed costs only its own files, and is known by name.
  SourceFiles found;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    // Pending folders end in "/" so that a name can be appended directly: "pkg/" and "a.py" give
    // "pkg/a.py". The slash is cut off again for listing.
    const std::string listed =
        folder.empty() ? root : paths::join(root, folder.substr(0, folder.size() - 1));
    std::error_code error;
    // An error while opening or advancing ends the loop, but files already found in this folder
    // are kept.
    for (fs::directory_iterator entry(listed, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      std::error_code ignored;
      if (entry->symlink_status(ignored).type() == fs::file_type::directory) {
        if (!is_skipped_folder(name)) pending.push_back(folder + name + "/");
        continue;
      }
      // The cheap name test comes first; a file such as "setup.cfg" contains a dot and is never
      // opened.
      if (name.ends_with(".py") ||
          (name.find('.') == std::string::npos && is_python_script(*entry))) {
        found.files.push_back(folder + name);
      }
    }
    if (!error) continue;
    if (folder.empty()) raise_os_error(error.value(), root);
    found.unread_folders.push_back({folder, os_error_text(error.value(), listed)});
  }
  std::sort(found.files.begin(), found.files.end());
  std::sort(found.unread_folders.begin(), found.unread_folders.end(),
            [](const UnreadFolder& a, const UnreadFolder& b) { return a.folder < b.folder; });
  return found;
}

std::size_t source_file_byte_limit() { return source_file_byte_limit(configuration().get("MAX_SOURCE_FILE_BYTES")); }

std::size_t source_file_byte_limit(const Json& setting) {
  std::optional<std::size_t> limit;
  if (setting.is_number_unsigned() || (setting.is_number_integer() && setting.get<std::int64_t>() >= 0)) {
    limit = setting.get<std::size_t>();
  } else if (setting.is_string()) {
    const std::string written = text::strip(setting.get<std::string>());
    std::size_t parsed = 0;
    // from_chars takes no sign for an unsigned type, stops at the first non-digit and reports
    // overflow. "10MB" leaves `end` short of the text's end and is refused, while " 1024 " passes
    // after stripping.
    const auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), parsed);
    if (!written.empty() && error == std::errc() && end == written.data() + written.size()) limit = parsed;
  }
  if (!limit || *limit > kSourceFileByteLimitCeiling) {
    throw InvalidValueError("MAX_SOURCE_FILE_BYTES must be a whole number of bytes up to " +
                            std::to_string(kSourceFileByteLimitCeiling) + " (64 MiB), not " + python_repr(setting));
  }
  return *limit;
}

std::string read_source_text(const std::string& path, std::string_view real_root,
                             std::size_t max_bytes) {
  const std::string real = real_path(path);
  if (!real_root.empty() && !paths::is_within(real_root, real)) {
    throw InvalidValueError("it links outside the repository");
  }
  // Reads the resolved path that was checked, not `path`, whose links could have changed since.
  std::string text = python::decode_source(
      read_regular_file(real, max_bytes, "MAX_SOURCE_FILE_BYTES", LastLink::Refuse));
  if (text.find('\r') == std::string::npos) return text;
  return text::normalize_newlines(text);
}

// The size limit is a default argument, so the setting is looked up again on each call.
std::string read_repository_file(const std::string& path, const std::string& repo_root) {
  return read_source_text(path, paths::realpath_or_empty(repo_root));
}

}  // namespace ravik
