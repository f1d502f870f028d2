#include "ravik/commands/init/target.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/process.h"
#include "ravik/base/text.h"
#include "ravik/clone_folders.h"
#include "ravik/console/console.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.init");

constexpr std::array<std::string_view, 3> kUrlPrefixes = {"http://", "https://", "git@"};

// The transports the three URL forms stand for ("git@host:path" is ssh). Naming them keeps git
// from running any other transport, such as one that starts a command, whatever the user's git
// configuration rewrites the URL to.
constexpr const char* kAllowedGitProtocols = "http:https:ssh";

// Git's messages are meant to be UTF-8; a stray byte shows as U+FFFD rather than losing the text.
std::string decode_lossy(std::string_view bytes) {
  std::string decoded;
  std::size_t position = 0;
  while (position < bytes.size()) {
    const std::size_t start = position;
    if (text::decode_next(bytes, position)) {
      decoded.append(bytes.substr(start, position - start));
    } else {
      decoded += "\xEF\xBF\xBD";
      ++position;
    }
  }
  return decoded;
}

// What git says last is the reason a clone failed ("fatal: ..."); the lines before it are
// progress and hints, which the log keeps. Git quotes the URL as it is, line breaks and all:
// escaped there, the line that names it stays whole.
std::string last_line(const std::string& output, const std::string& shown_url) {
  const std::string escaped = text::replace_all(output, shown_url, console::printable(shown_url));
  const std::vector<std::string> lines =
      text::split(text::rstrip(text::normalize_newlines(escaped)), "\n");
  return lines.empty() ? std::string() : text::strip(lines.back());
}

// The repository a URL names, written one way: without user information (credentials do not
// choose a repository), trailing "/" and a trailing ".git".
std::string repository_identity(std::string_view target) {
  std::string identity(target);
  if (const std::string credentials = url_credentials(target); !credentials.empty()) {
    identity.erase(identity.find("://") + 3, credentials.size() + 1);
  }
  while (identity.ends_with('/')) identity.pop_back();
  if (identity.ends_with(".git")) identity.resize(identity.size() - 4);
  return identity;
}

// Eight hex digits of the 64-bit FNV-1a hash: the same on every build and machine, unlike
// std::hash. A collision costs no clone, since init never replaces another repository's clone.
std::string short_digest(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
  return std::string(hex.data(), 8);
}

// The repository's name as a person reads it: for a URL ending in "/.git" the part before it.
std::string readable_name(std::string_view target) {
  std::string identity = repository_identity(target);
  while (identity.ends_with('/')) identity.pop_back();
  return repository_name(identity);
}

// `name` cut to at most `limit` bytes, at the end of a character.
std::string cut_at_character(std::string name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

// The repository's name, readable, followed by the digest of its whole URL: two repositories of
// one name from two owners or hosts get two folders. A long name is cut so that the clone in
// progress beside the folder still has a name the system allows; the digest keeps it apart.
// Never empty, ".", ".." or holding a "/".
std::string clone_folder_name(std::string_view target) {
  const std::string digest = short_digest(repository_identity(target));
  return cut_at_character(readable_name(target), clone_folders::kLongestName - digest.size() - 1) + "-" + digest;
}

// The URL that `git clone` recorded as the clone's origin, as its configuration file holds it
// (no URL rewriting of the user's git configuration applied); nullopt when it cannot be read.
std::optional<std::string> origin_url(const std::string& clone_folder) {
  const process::Result git =
      process::run({"git", "config", "--file", paths::join(clone_folder, ".git", "config"), "--get",
                    "remote.origin.url"});
  if (git.exit_code != 0) return std::nullopt;
  return text::rstrip(git.stdout_text);
}

bool clones_repository(const std::string& clone_folder, const std::string& target) {
  const std::optional<std::string> origin = origin_url(clone_folder);
  return origin && repository_identity(*origin) == repository_identity(target);
}

// Before clone folders carried a digest, a URL was cloned into "ravik_repos/<repository name>".
// Such a folder stays the project's folder, unmoved, while it holds a clone of the same URL.
std::optional<std::string> earlier_layout_folder(const std::string& clone_root,
                                                 const std::string& target) {
  const std::string name = repository_name(repository_identity(target));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string folder = paths::join(clone_root, name);
  if (!clone_folders::is_recorded_clone(folder) || !clones_repository(folder, target))
    return std::nullopt;
  return folder;
}

// Only what an earlier `init` cloned from this same repository may be replaced; anything else in
// the way stops the clone before it starts.
void check_clone_folder_replaceable(const std::string& clone_folder, const std::string& target) {
  if (!paths::exists(clone_folder)) return;
  if (!clone_folders::is_recorded_clone(clone_folder)) {
    throw CommandError("Cannot clone into " + clone_folder +
                       ": something else is there that init did not clone; move it away first");
  }
  if (!clones_repository(clone_folder, target)) {
    throw CommandError("Cannot clone into " + clone_folder +
                       ": it holds the clone of another repository; move it away first");
  }
}

// Clones in progress that a killed run left behind go before a new one is made.
void remove_abandoned_clones(const std::string& clone_folder) {
  const clone_folders::AbandonedClones abandoned = clone_folders::remove_abandoned_clones(clone_folder);
  for (const std::string& folder : abandoned.removed) {
    LOGGER->info("Removed the clone in progress of a run that is gone: %s", folder);
  }
  for (const std::string& failure : abandoned.failures) {
    LOGGER->warning("Could not remove the clone in progress of a run that is gone: %s", failure);
  }
}

// The new clone takes the place of the earlier one only once it is complete, so a failed clone
// leaves the project its folder.
void put_clone_in_place(clone_folders::CloneInProgress& fresh_clone, const std::string& clone_folder) {
  fresh_clone.check_complete();
  if (paths::exists(clone_folder)) {
    LOGGER->info("Repository already exists at %s, removing", clone_folder);
    clone_folders::remove_clone(clone_folder);
  }
  fresh_clone.move_into_place();
}

std::string clone_repository(const std::string& target, const std::string& credentials) {
  const std::string shown = hide_credentials(target, credentials);
  LOGGER->info("Target is a URL, cloning repository: %s", shown);
  const std::string clone_root = paths::abspath(clone_folders::kCloneRootName);
  clone_folders::check_clone_root(clone_root);
  paths::make_dirs(clone_root, 0777);
  const std::string clone_folder = repository_path_of(target);
  check_clone_folder_replaceable(clone_folder, target);
  remove_abandoned_clones(clone_folder);
  // Git fills this folder; it is gone again on every way out unless it takes its place.
  clone_folders::CloneInProgress fresh_clone(clone_folder);

  LOGGER->info("Cloning %s to %s", shown, clone_folder);
  {
    console::ProgressBar bar({.label = "Cloning " + readable_name(target),
                              .length = 1,
                              .show_percent = false,
                              .fill_style = {console::Colour::Cyan}});
    process::Options options;
    options.extra_env["GIT_ALLOW_PROTOCOL"] = kAllowedGitProtocols;
    const process::Result git =
        process::run({"git", "clone", "--", target, fresh_clone.path()}, options);
    if (git.exit_code != 0) {
      const std::string error_output = hide_credentials(decode_lossy(git.stderr_text), credentials);
      LOGGER->error("Failed to clone repository: %s", error_output);
      throw CommandError("Failed to clone repository: " + last_line(error_output, shown));
    }
    bar.update();
  }
  put_clone_in_place(fresh_clone, clone_folder);
  return clone_folder;
}

std::string validate_local_path(const std::string& target, const std::string& credentials) {
  LOGGER->info("Target is a local path, validating: %s", hide_credentials(target, credentials));
  const std::string path = paths::abspath(target);
  if (!paths::exists(path)) {
    const std::string shown = hide_credentials(path, credentials);
    LOGGER->error("Local path does not exist: %s", shown);
    throw CommandError("Local path does not exist: " + shown);
  }
  if (!paths::is_directory(path)) {
    const std::string shown = hide_credentials(path, credentials);
    LOGGER->error("Path is not a directory: %s", shown);
    throw CommandError("Path is not a directory: " + shown);
  }
  LOGGER->info("Using local repository at: %s", path);
  return path;
}

}  // namespace

bool is_url_target(std::string_view target) {
  for (const std::string_view prefix : kUrlPrefixes) {
    if (target.starts_with(prefix)) return true;
  }
  return false;
}

std::string url_credentials(std::string_view target) {
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(target.find_first_of("/?#", authority), target.size());
  const std::size_t at = target.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return "";
  return std::string(target.substr(authority, at - authority));
}

std::string hide_credentials(std::string_view text, std::string_view credentials) {
  if (credentials.empty()) return std::string(text);
  // Taken with its "@", so that a short user name does not blot out letters elsewhere.
  return text::replace_all(text, std::string(credentials) + "@", "***@");
}

std::string redact_credentials(std::string_view target) {
  return hide_credentials(target, url_credentials(target));
}

std::string repository_name(std::string_view target) {
  const std::size_t slash = target.rfind('/');
  const std::string_view last_part = slash == std::string_view::npos ? target : target.substr(slash + 1);
  return text::replace_all(last_part, ".git", "");
}

std::string repository_path_of(const std::string& target) {
  if (!is_url_target(target)) return paths::abspath(target);
  const std::string clone_root = paths::abspath(clone_folders::kCloneRootName);
  return earlier_layout_folder(clone_root, target)
      .value_or(paths::join(clone_root, clone_folder_name(target)));
}

std::string clone_if_needed(const std::string& target) {
  const std::string credentials = url_credentials(target);
  LOGGER->info("Processing target: %s", hide_credentials(target, credentials));
  if (!is_url_target(target)) return validate_local_path(target, credentials);
  try {
    return clone_repository(target, credentials);
  } catch (const InvalidValueError& refusal) {
    // A clone folder, its root or the clone in progress is not what it must be.
    throw CommandError(refusal.what());
  }
}

}  // namespace ravik::commands
