/*
 * Handles paths mostly as text: a path is split into its parts between slashes, and normalising or
 * comparing works on those parts instead of on raw characters. Making a path absolute joins it to
 * the current directory and then folds it, so the filesystem is asked only for that directory. The
 * tests, link resolution and folder creation do reach the filesystem. They report failure
 * differently: the tests answer false, link resolution gives an empty string, while folder
 * creation and reading the current directory raise through raise_os_error.
 */
#include "ravik/base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ravik/base/os_error.h"

namespace ravik::paths {
namespace {

// The parts are views into the caller's text, which must outlive them. Empty parts are dropped, so
// "/a//b/" and "a/b" both give "a", "b"; callers check the leading slash themselves.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string current_directory() {
  // With a null buffer getcwd allocates the result itself, so no path length limit is needed here
  // and the pointer must be released with free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) raise_os_error(errno, ".");
  return cwd.get();
}

bool stat_mode(const std::string& path, mode_t& mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  mode = info.st_mode;
  return true;
}

}  // namespace

std::string join(std::string_view first, std::string_view second) {
  if (second.starts_with('/')) return std::string(second);
  std::string out(first);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += second;
  return out;
}

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  // POSIX lets exactly two leading slashes mean something else, so Python keeps them.
  std::string prefix;
  // "//a" keeps both slashes, while "/a" and "///a" both start with one.
  if (path.starts_with('/')) prefix = path.starts_with("//") && !path.starts_with("///") ? "//" : "/";
  std::vector<std::string_view> kept;
  for (const std::string_view part : components(path)) {
    if (part == ".") continue;
    if (part != "..") {
      kept.push_back(part);
    } else if (!kept.empty() && kept.back() != "..") {
      // "/a/../../b" pushes "a", pops it, then drops the second ".." because there is a prefix,
      // giving "/b". A kept ".." is not popped, so "../../a" stays as it is.
      kept.pop_back();
    } else if (prefix.empty()) {
      kept.push_back(part);  // a relative path may climb; "/.." is "/"
    }
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string abspath(std::string_view path) {
  if (path.starts_with('/')) return normpath(path);
  return normpath(join(current_directory(), path));
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME")) return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  // pw_dir points into buffer, so it is copied into the returned string before buffer goes away.
  return found->pw_dir;
}

std::string expanduser(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  std::string home = home_dir();
  // An empty result has two causes. With HOME set but empty the work goes on, and "~/x" becomes
  // "/x"; only an unset HOME returns the path unchanged.
  if (home.empty() && !std::getenv("HOME")) return std::string(path);  // no home known at all
  while (home.ends_with('/')) home.pop_back();
  const std::string out = home + std::string(path.substr(1));
  return out.empty() ? "/" : out;
}

std::string basename(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirname(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string head(path.substr(0, slash + 1));
  // Trailing slashes go unless the head is nothing but slashes: "/a//b" gives "/a", but "/b" gives
  // "/".
  if (head.find_first_not_of('/') != std::string::npos) {
    while (head.ends_with('/')) head.pop_back();
  }
  return head;
}

bool exists(const std::string& path) {
  mode_t mode = 0;
  return stat_mode(path, mode);
}

bool is_regular_file(const std::string& path) {
  mode_t mode = 0;
  return stat_mode(path, mode) && S_ISREG(mode);
}

bool is_directory(const std::string& path) {
  mode_t mode = 0;
  return stat_mode(path, mode) && S_ISDIR(mode);
}

std::string realpath_or_empty(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// Comparing whole parts keeps "/srv/ab" out of "/srv/a", which a plain text prefix test would let
// in.
bool is_within(std::string_view root, std::string_view path) {
  if (root.starts_with('/') != path.starts_with('/')) return false;
  const auto root_parts = components(root);
  const auto path_parts = components(path);
  if (root_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i]) return false;
  }
  return true;
}

void make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) raise_os_error(ENOENT, path);
  if (is_directory(path)) return;
  // Each missing ancestor in turn, from the top down; as os.makedirs does, an existing ancestor
  // is passed over whatever it is, so a file in the way shows as "Not a directory" below it.
  std::size_t end = path.starts_with('/') ? path.find_first_not_of('/') : 0;
  while (end != std::string::npos && end < path.size()) {
    end = path.find('/', end);
    const std::string prefix = path.substr(0, end);
    if (end != std::string::npos) end = path.find_first_not_of('/', end);
    // Trailing slashes are skipped before this test, so in "a/b/" the prefix "a/b" already counts
    // as the last one.
    const bool last = end == std::string::npos;
    if (!last && exists(prefix)) continue;
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0) {
      // Saved at once, because the is_directory call below may overwrite errno.
      const int error = errno;
      // Another process may have made it meanwhile; only a non-folder at the end is a failure.
      if (!(error == EEXIST && (!last || is_directory(prefix)))) raise_os_error(error, prefix);
    }
  }
}

}  // namespace ravik::paths
