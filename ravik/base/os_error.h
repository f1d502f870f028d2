#pragma once
// Operating-system failures worded as Python words them, so messages read the same to users:
// "[Errno 2] No such file or directory: 'notes.txt'".

#include <string>
#include <string_view>

namespace ravik {

std::string os_error_text(int error_number, std::string_view path);

// FileNotFoundError for ENOENT, OsError for everything else.
[[noreturn]] void raise_os_error(int error_number, std::string_view path);

}  // namespace ravik
