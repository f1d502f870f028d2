#pragma once
// Which files of an analysed repository are read, and how; the detectors, the prompt harvester,
// the source lookups and `init` all read through here. The files are outside input: only regular
// files are opened, never FIFOs or devices, and never through a link that leads out of the
// repository.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik {

// A folder of the repository whose entries could not be listed, so which files it holds is not
// known.
struct UnreadFolder {
  std::string folder;  // relative to the root, ending in "/"
  std::string reason;  // as OsError words it
};

struct SourceFiles {
  std::vector<std::string> files;            // relative to the root, sorted
  std::vector<UnreadFolder> unread_folders;  // sorted by folder
};

// The *.py files below the folder `root`, and the files without extension whose first line is a
// Python interpreter line ("#!/usr/bin/env python3"). Folders whose name begins with "." and
// __pycache__ folders are not entered, nor are links to folders; a folder below the root that
// cannot be listed (no permission, say) is passed over and named in `unread_folders`. A root that
// is not a folder, or cannot be listed, raises FileNotFoundError or OsError.
SourceFiles python_source_files(const std::string& root);

// The largest value MAX_SOURCE_FILE_BYTES may take: twice the default. A file is held whole while
// it is parsed and analysed, and its syntax trees and records take many times its size (`init`
// of one 32 MiB file peaks at about 2.2 GB), so a larger limit would let one file of a checkout
// exhaust an ordinary machine's memory.
inline constexpr std::size_t kSourceFileByteLimitCeiling = 64u * 1024 * 1024;

// The MAX_SOURCE_FILE_BYTES setting: the largest repository file that is read for analysis.
// A value that is no whole number of bytes, or is above kSourceFileByteLimitCeiling, raises
// InvalidValueError.
std::size_t source_file_byte_limit();
// The same for a value of the setting as its source gave it.
std::size_t source_file_byte_limit(const Json& setting);

// The text of one source file as Python reads it: decoded by python::decode_source (UTF-8 unless
// a coding declaration names another encoding), "\r\n" and lone "\r" read as "\n". When
// `real_root` (a path with its links resolved) is given, the file's real path must lie inside it. Never blocks on a FIFO, and never reads more than `max_bytes`. A file it
// refuses raises InvalidValueError (a link out of the root, not a regular file, larger than
// `max_bytes`), FileNotFoundError or OsError (cannot be opened or read) or DecodeError (not
// decodable); the message says why.
std::string read_source_text(const std::string& path, std::string_view real_root = {},
                             std::size_t max_bytes = source_file_byte_limit());

// read_source_text for a file that must lie inside the folder `repo_root`, whose links are
// resolved first. Raises as read_source_text does; a root that cannot be resolved holds no
// readable file, so the read itself fails.
std::string read_repository_file(const std::string& path, const std::string& repo_root);

}  // namespace ravik
