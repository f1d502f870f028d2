#pragma once
// The code text sent to a language model for one call site.

#include <optional>
#include <string>

namespace ravik {

// "# LLM call detected at line <n>\n" followed by the whole source file; nullopt (after an
// error log) when the file is missing, not a regular file, or cannot be read as UTF-8 text.
std::optional<std::string> extract_code_snippet(const std::string& file_path, long line_number);

}  // namespace ravik
