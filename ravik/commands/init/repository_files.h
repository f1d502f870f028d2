#pragma once
// How the metadata stages of `init` read a file of the analysed repository. The repository is
// outside input: only a regular file whose real path lies inside the repository is read, never
// a FIFO or a device, and never through a link that leads out of it.

#include <string>

namespace ravik::commands {

// The file's text as Python reads it (strict UTF-8, "\r\n" and lone "\r" read as "\n").
// Raises FileNotFoundError or OsError when it cannot be opened, InvalidValueError when it is
// no regular file or lies outside `repo_root`, and DecodeError when it is not UTF-8.
std::string read_repository_file(const std::string& path, const std::string& repo_root);

}  // namespace ravik::commands
