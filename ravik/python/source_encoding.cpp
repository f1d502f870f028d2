/*
 * Turns the raw bytes of a Python source into UTF-8 text. The first two lines are searched for a
 * declared encoding, with a leading byte-order mark skipped for the search only. Without a
 * declaration, or with one that normalizes to "utf-8", the bytes are checked and returned
 * unchanged. Otherwise ICU decodes them to UTF-16, which is then re-encoded as UTF-8. Failures
 * found here leave as DecodeError, and no state is kept between calls.
 */
#include "ravik/python/source_encoding.h"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "ravik/base/ascii_text.h"
#include "ravik/base/errors.h"
#include "ravik/base/text.h"

namespace ravik::python {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// CPython's own spellings of UTF-8 and Latin-1 (any suffix after them included) become one name
// each; others stay as written.
std::string normal_name(std::string_view name) {
  // Twelve characters are just enough for the longest prefix tested below, "iso-latin-1-".
  // "Latin_1-unix" becomes "latin-1-unix" and matches, while "iso-8859-15" lacks the "-" after its
  // "1" and is returned as written.
  std::string head;
  for (char c : name.substr(0, 12)) {
    head += c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (head == "utf-8" || head.starts_with("utf-8-")) return "utf-8";
  for (std::string_view latin : {"latin-1", "iso-8859-1", "iso-latin-1"}) {
    if (head == latin || head.starts_with(std::string(latin) + "-")) return "iso-8859-1";
  }
  return std::string(name);
}

// The encoding a line declares: a comment alone on its line holding "coding:" or "coding="
// followed by a name.
std::optional<std::string> declared_on(std::string_view line) {
  std::size_t hash = 0;
  while (hash < line.size() && is_blank(line[hash])) ++hash;
  if (hash >= line.size() || line[hash] != '#') return std::nullopt;
  // A "coding" without ":" or "=" right after it, or without a name, does not end the search: "#
  // coding style, coding=latin-1" still yields its second one. The match may sit inside a longer
  // word, as in "encoding:".
  for (std::size_t at = line.find("coding", hash); at != std::string_view::npos;
       at = line.find("coding", at + 1)) {
    std::size_t begin = at + 6;
    if (begin >= line.size() || (line[begin] != ':' && line[begin] != '=')) continue;
    ++begin;
    while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
    std::size_t end = begin;
    while (end < line.size() && is_name_char(line[end])) ++end;
    if (end > begin) return normal_name(line.substr(begin, end - begin));
  }
  return std::nullopt;
}

// Line 1 may declare the encoding; line 2 only when line 1 is blank or a comment.
std::optional<std::string> declared_encoding(std::string_view text) {
  const std::size_t first_end = text.find('\n');
  const std::string_view first = text.substr(0, first_end);
  if (auto declared = declared_on(first)) return declared;
  std::size_t code = 0;
  while (code < first.size() && is_blank(first[code])) ++code;
  // A "\r" here is the rest of a "\r\n" ending, so such a line still counts as blank.
  if (first_end == std::string_view::npos ||
      (code < first.size() && first[code] != '#' && first[code] != '\r')) {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(first_end + 1);
  return declared_on(rest.substr(0, rest.find('\n')));
}

// Strict UTF-8; a fast look first, as the base check that words the error is slow on large texts.
void require_utf8(std::string_view bytes) {
  if (is_ascii(bytes)) return;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::int64_t length = static_cast<std::int64_t>(bytes.size());
  for (std::int64_t at = 0; at < length;) {
    UChar32 code_point;
    U8_NEXT(data, at, length, code_point);
    // A negative code point marks an ill-formed sequence. The qualified call is the base check,
    // not this function again, and it gets the whole text.
    if (code_point < 0) return text::require_utf8(bytes);
  }
}

std::string undecodable(const std::string& encoding, std::string_view bytes, std::size_t at) {
  char text[64];
  // The cast keeps a byte such as 0xE9 from being sign-extended where char is signed. The
  // encoding's name stays out of the fixed buffer because its length has no bound.
  std::snprintf(text, sizeof text, "byte 0x%02x in position %zu",
                static_cast<unsigned char>(bytes[at]), at);
  return "'" + encoding + "' codec can't decode " + text;
}

// The bytes through the ICU converter named `encoding`, stopping at the first byte sequence it
// cannot map.
std::string converted(std::string_view bytes, const std::string& encoding) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(
      ucnv_open(encoding.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status)) throw DecodeError("unknown encoding: " + encoding);
  // ICU's default callback would put substitution characters in place of bad bytes and report no
  // error.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::u16string wide;
  std::vector<UChar> chunk(4096);
  const char* source = bytes.data();
  const char* const limit = source + bytes.size();
  while (true) {
    UChar* target = chunk.data();
    status = U_ZERO_ERROR;
    // The flush argument is true because all the input is present, so a sequence cut off at the
    // end is an error too.
    ucnv_toUnicode(converter.get(), &target, chunk.data() + chunk.size(), &source, limit, nullptr,
                   true, &status);
    wide.append(chunk.data(), static_cast<std::size_t>(target - chunk.data()));
    // A full chunk is no failure: `source` has advanced and the converter keeps its state, so the
    // next round carries on from there.
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_SUCCESS(status)) break;
    char invalid[32];
    std::int8_t invalid_length = sizeof invalid;
    UErrorCode ignored = U_ZERO_ERROR;
    ucnv_getInvalidChars(converter.get(), invalid, &invalid_length, &ignored);
    const std::size_t consumed = static_cast<std::size_t>(source - bytes.data());
    const std::size_t length = U_SUCCESS(ignored) ? static_cast<std::size_t>(invalid_length) : 0;
    // ICU has already read past the bad sequence, so its length is taken off: 10 bytes consumed
    // with 2 invalid gives position 8. The min keeps the unsigned subtraction from wrapping.
    throw DecodeError(undecodable(encoding, bytes, consumed - std::min(consumed, length)));
  }
  std::string out;
  out.reserve(wide.size());
  // Runs only once all chunks are joined, so a surrogate pair split between two chunks is read as
  // one code point.
  for (std::size_t at = 0; at < wide.size();) {
    UChar32 code_point;
    U16_NEXT(wide.data(), at, wide.size(), code_point);
    char encoded[U8_MAX_LENGTH];
    std::size_t length = 0;
    U8_APPEND_UNSAFE(encoded, length, code_point);
    out.append(encoded, length);
  }
  return out;
}

}  // namespace

std::string decode_source(std::string bytes) {
  const bool marked = bytes.starts_with(kByteOrderMark);
  const std::string_view text = bytes;
  const std::optional<std::string> declared =
      declared_encoding(marked ? text.substr(kByteOrderMark.size()) : text);
  if (!declared || *declared == "utf-8") {
    require_utf8(bytes);
    return bytes;
  }
  if (marked) throw DecodeError("encoding problem: " + *declared + " with BOM");
  return converted(bytes, *declared);
}

}  // namespace ravik::python
