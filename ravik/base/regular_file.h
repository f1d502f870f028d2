#pragma once
// Opening and reading files that someone other than the user may have put in place: the files
// of an analysed repository, and the settings files a working directory brings (dotenv files,
// models.yaml, the key file, prompt-library files) or a log folder it names. Only regular files
// are used: a FIFO could hang the run and a device (/dev/zero) could fill the memory, so every
// open is non-blocking, its result is checked, and nothing is read past a cap.

#include <cstddef>
#include <string>
#include <string_view>

#include "ravik/base/file_descriptor.h"

namespace ravik {

// Whether a symbolic link at the path's last component is followed. A file the program writes
// into must not be reached through one: the link could lead to any file of the user.
enum class LastLink { Follow, Refuse };

// Opens `path` with `flags` (plus O_CLOEXEC, O_NOCTTY and O_NONBLOCK; plus O_NOFOLLOW when
// links are refused) and `mode` for a file it creates, and makes sure it is a regular file.
// What already stands at the path is looked at before it is opened, so no device is opened.
// Refusals raise InvalidValueError with a bare reason ("not a regular file", "a symbolic
// link"); a failed open raises FileNotFoundError or OsError naming the path.
FileDescriptor open_regular_file(const std::string& path, int flags, LastLink links, unsigned mode = 0600);

// The whole content of the regular file at `path`, opened as open_regular_file does. A file
// larger than `max_bytes`, also one that grows while it is read, is refused with
// InvalidValueError "larger than <cap_name> (<max_bytes> bytes)"; nothing is allocated for
// more than the cap.
std::string read_regular_file(const std::string& path, std::size_t max_bytes, std::string_view cap_name,
                              LastLink links);

// Creates the folders of `relative` (a relative path) below the folder `root`, mode 0700, one
// component at a time and none through a symbolic link, so that what the program writes there
// stays inside `root` whatever stands in the tree; `root` itself is the user's to name and may be
// a link. Returns the full path. A link below `root` raises InvalidValueError "<path> is a
// symbolic link"; a failed creation raises OsError naming the path.
std::string make_dirs_below(const std::string& root, const std::string& relative);

// The largest settings file that is read.
inline constexpr std::size_t kSettingsFileMaxBytes = 1024 * 1024;

// A settings file's text, as text::read_text_file gives it (strict UTF-8, universal newlines),
// read with read_regular_file under kSettingsFileMaxBytes. Every error names the file, e.g.
// "'ravik.env' is not a regular file"; a missing file raises FileNotFoundError.
std::string read_settings_file(const std::string& path, LastLink links = LastLink::Follow);

}  // namespace ravik
