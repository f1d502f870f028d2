#pragma once
// Path helpers with os.path semantics (POSIX): lexical, no filesystem access unless named so.

#include <string>
#include <string_view>

namespace ravik::paths {

// os.path.join(a, b, ...): a component starting with "/" discards everything before it;
// a "/" is inserted only when the previous part does not already end with one.
std::string join(std::string_view first, std::string_view second);
template <class... Rest>
std::string join(std::string_view first, std::string_view second, const Rest&... rest) {
  return join(join(first, second), rest...);
}

// os.path.abspath: joined to the current directory when relative, then normalised lexically
// (".", ".." and doubled separators folded; links not resolved).
std::string abspath(std::string_view path);
// os.path.normpath.
std::string normpath(std::string_view path);
// os.path.expanduser for a leading "~" or "~/" (the current user's home from $HOME, else passwd).
std::string expanduser(std::string_view path);
std::string home_dir();
// os.path.basename / dirname.
std::string basename(std::string_view path);
std::string dirname(std::string_view path);

// Filesystem tests, links followed (a dangling link does not exist).
bool exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

// Real path (links resolved) or empty when the path cannot be resolved.
std::string realpath_or_empty(const std::string& path);
// True when `path` (already real) equals `root` (already real) or lies below it.
bool is_within(std::string_view root, std::string_view path);

// mkdir -p with the given mode for the folders it creates. OS failures raise OsError.
void make_dirs(const std::string& path, unsigned mode = 0700);

}  // namespace ravik::paths
