#pragma once
// Text helpers that reproduce Python's str behaviour where it shows in data or output.
// All texts are UTF-8 std::strings; lengths and indexes are in code points.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::text {

// Strict UTF-8 check and decode: invalid input raises DecodeError naming the byte offset.
// A BOM is kept as U+FEFF (Python's "utf-8" codec, not "utf-8-sig").
void require_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Universal newlines: "\r\n" and lone "\r" become "\n".
std::string normalize_newlines(std::string_view text);

// Reads a whole file as strict UTF-8 with universal newlines (Python open(path).read()).
// Missing file: FileNotFoundError "No such file or directory: '<path>'"; other OS failures:
// OsError; invalid UTF-8: DecodeError.
std::string read_text_file(const std::string& path);

// Writes text as-is (UTF-8), replacing the file. OS failures raise OsError.
void write_text_file(const std::string& path, std::string_view text);

// Python's str.strip()/lstrip()/rstrip() with no argument: Unicode whitespace as str.isspace.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// str.strip(chars): strips any of the code points in chars.
std::string strip_chars(std::string_view s, std::string_view chars);
bool is_python_space(char32_t cp);

// Python's str.split() (no separator: runs of whitespace, no empty pieces) and str.split(sep).
std::vector<std::string> split_whitespace(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Replaces every occurrence of `from` (non-empty) with `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Decodes the code point that starts at bytes[pos] and moves pos past it; nullopt (pos
// unchanged) when the bytes there are not strict UTF-8 or pos is at the end.
std::optional<char32_t> decode_next(std::string_view bytes, std::size_t& pos);

// Code points. Functions that need code points (to_u32, length, slice, lower, upper,
// strip_chars) raise DecodeError on invalid UTF-8; strip and split_whitespace never fail and
// only ever remove whole whitespace code points.
std::u32string to_u32(std::string_view utf8);
std::string from_u32(std::u32string_view cps);
std::string from_code_point(char32_t cp);
std::size_t length(std::string_view s);
// Python s[start:stop] with negative indexes and clamping; nullopt means "omitted".
std::string slice(std::string_view s, std::optional<long> start, std::optional<long> stop);

// Python's str.lower()/upper() (full Unicode case mapping, locale independent, through ICU).
std::string lower(std::string_view s);
std::string upper(std::string_view s);

}  // namespace ravik::text
