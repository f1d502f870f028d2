/*
 * Decodes, checks and reshapes UTF-8 text, with one strict decoder, decode_at, underneath nearly
 * everything. It moves the caller's position only on success and describes a fault only when given
 * somewhere to put it: require_utf8 and to_u32 turn that fault into DecodeError, while the
 * whitespace functions pass null and treat undecodable bytes as ordinary text. Operations that
 * count or pick code points go through to_u32 and back through from_u32, and case mapping goes
 * through ICU. File reading collects raw bytes first, then validates them, then normalizes
 * newlines.
 */
#include "ravik/base/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "ravik/base/errors.h"
#include "ravik/base/os_error.h"

namespace ravik::text {
namespace {

// Where and why strict decoding stopped, in the terms of Python's UnicodeDecodeError.
struct Utf8Fault {
  std::size_t start;
  std::size_t end;  // one past the last byte the fault covers
  const char* reason;
};

// Decodes one code point at `pos` the way CPython's UTF-8 codec does, including which bytes
// a fault is reported for: the lead byte and every valid continuation byte before the bad one.
std::optional<char32_t> decode_at(std::string_view bytes, std::size_t& pos, Utf8Fault* fault) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise turn negative and
  // fail the range tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t start = pos;
  // Read without a bounds check, so callers must ensure pos < bytes.size().
  const unsigned lead = byte(start);
  if (lead < 0x80) {
    ++pos;
    return static_cast<char32_t>(lead);
  }
  // 0x80-0xBF are continuation bytes with no lead, 0xC0 and 0xC1 could only start overlong forms
  // of ASCII, and leads above 0xF4 would exceed U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4) {
    if (fault) *fault = {start, start + 1, "invalid start byte"};
    return std::nullopt;
  }
  const std::size_t count = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned second_low = 0x80, second_high = 0xBF;
  if (lead == 0xE0) second_low = 0xA0;
  if (lead == 0xED) second_high = 0x9F;
  if (lead == 0xF0) second_low = 0x90;
  if (lead == 0xF4) second_high = 0x8F;
  // The mask keeps the lead's payload bits, and each continuation byte adds six more. For E2 82
  // AC: 0x2, then 0x82, then 0x20AC.
  char32_t cp = lead & (count == 2 ? 0x1F : count == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < count; ++k) {
    if (start + k >= bytes.size()) {
      // A sequence cut off by the end is reported up to the end: a text of just E2 82 gives start
      // 0, end 2.
      if (fault) *fault = {start, bytes.size(), "unexpected end of data"};
      return std::nullopt;
    }
    const unsigned next = byte(start + k);
    const unsigned low = k == 1 ? second_low : 0x80;
    const unsigned high = k == 1 ? second_high : 0xBF;
    if (next < low || next > high) {
      // The bad byte itself is left out of the range, since it may start a character of its own:
      // E2 28 faults only position 0.
      if (fault) *fault = {start, start + k, "invalid continuation byte"};
      return std::nullopt;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // Set only after the whole sequence has passed, so a failed decode leaves the caller's position
  // where it was.
  pos = start + count;
  return cp;
}

std::string decode_error_text(std::string_view bytes, const Utf8Fault& fault) {
  char text[160];
  // A single byte is shown by value; a longer fault is shown as an inclusive range, hence end - 1
  // below.
  if (fault.end - fault.start == 1) {
    std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  static_cast<unsigned char>(bytes[fault.start]), fault.start, fault.reason);
  } else {
    std::snprintf(text, sizeof text, "'utf-8' codec can't decode bytes in position %zu-%zu: %s",
                  fault.start, fault.end - 1, fault.reason);
  }
  return text;
}

// A whitespace code point that starts at `pos` (its byte length), or 0.
std::size_t space_length_at(std::string_view s, std::size_t pos) {
  std::size_t next = pos;
  const auto cp = decode_at(s, next, nullptr);
  // Undecodable bytes also give 0, so they count as non-space and are never stripped.
  return cp && is_python_space(*cp) ? next - pos : 0;
}

// Start of the code point that ends at `end`: continuation bytes are stepped over.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Needs end > 0. The scan backs up at most three bytes, the longest run of continuation bytes in
  // a valid sequence; on malformed input the result is only a candidate that the caller must
  // decode.
  std::size_t pos = end - 1;
  while (pos > 0 && end - pos < 4 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::size_t left_space_end(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t n = space_length_at(s, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

// Scans backwards but never below floor, so strip can pass the end of its left scan and an
// all-space text yields an empty range instead of a negative one.
std::size_t right_space_start(std::string_view s, std::size_t floor) {
  std::size_t end = s.size();
  while (end > floor) {
    const std::size_t start = previous_start(s, end);
    // The space must end exactly at end. In 20 80 the candidate start is 0, but the space there is
    // one byte long, not two, so the stray 0x80 stays and stripping stops.
    if (start < floor || space_length_at(s, start) != end - start) break;
    end = start;
  }
  return end;
}

// With length 5, -2 becomes 3, -9 becomes -4 and then 0, and 9 becomes 5.
long clamp_index(std::optional<long> index, long fallback, long length) {
  if (!index) return fallback;
  long value = *index < 0 ? *index + length : *index;
  if (value < 0) value = 0;
  if (value > length) value = length;
  return value;
}

icu::UnicodeString to_icu(std::string_view s) {
  // ICU would replace malformed bytes with U+FFFD instead of failing, so the check has to come
  // first.
  require_utf8(s);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<char32_t> decode_next(std::string_view bytes, std::size_t& pos) {
  // Supplies the bounds check that decode_at leaves to its callers.
  if (pos >= bytes.size()) return std::nullopt;
  return decode_at(bytes, pos, nullptr);
}

void require_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  Utf8Fault fault{};
  while (pos < bytes.size()) {
    if (!decode_at(bytes, pos, &fault)) throw DecodeError(decode_error_text(bytes, fault));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (!decode_at(bytes, pos, nullptr)) return false;
  }
  return true;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // Skipping the "\n" of a pair keeps it from being emitted twice: "a\r\n\rb" becomes "a\n\nb".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may overwrite errno. An interrupted read takes neither branch
      // and is simply retried.
      const int error = errno;
      ::close(fd);
      raise_os_error(error, path);
    }
  }
  ::close(fd);
  // Checked only once all bytes are in, so a character split across two reads is decoded whole,
  // and reported positions refer to the file's bytes before newlines change.
  require_utf8(bytes);
  return normalize_newlines(bytes);
}

void write_text_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) raise_os_error(errno, path);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n >= 0) {
      // A write may accept only part of the data; the next round continues from this offset.
      written += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      raise_os_error(error, path);
    }
  }
  // A failing close can be the first report of a write that did not reach the disk.
  if (::close(fd) != 0 && errno != EINTR) raise_os_error(errno, path);
}

bool is_python_space(char32_t cp) {
  switch (cp) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // 0x1C-0x1F are whitespace to Python though not to C's isspace.
      return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) ||
             (cp >= 0x2000 && cp <= 0x200A);
  }
}

std::string strip(std::string_view s) {
  const std::size_t start = left_space_end(s);
  return std::string(s.substr(start, right_space_start(s, start) - start));
}

std::string lstrip(std::string_view s) { return std::string(s.substr(left_space_end(s))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, right_space_start(s, 0))); }

std::string strip_chars(std::string_view s, std::string_view chars) {
  // Comparing code points rather than bytes keeps "é" (C3 A9) from matching "è" (C3 A8) through
  // their common first byte.
  const std::u32string set = to_u32(chars);
  const std::u32string cps = to_u32(s);
  std::size_t first = 0, last = cps.size();
  while (first < last && set.find(cps[first]) != std::u32string::npos) ++first;
  while (last > first && set.find(cps[last - 1]) != std::u32string::npos) --last;
  return from_u32(std::u32string_view(cps).substr(first, last - first));
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (const std::size_t n = space_length_at(s, pos)) {
      pos += n;
      continue;
    }
    const std::size_t start = pos;
    while (pos < s.size() && space_length_at(s, pos) == 0) {
      std::size_t next = pos;
      // An undecodable byte advances by one and stays in the current piece, so the loop always
      // makes progress.
      pos = decode_at(s, next, nullptr) ? next : pos + 1;
    }
    parts.emplace_back(s.substr(start, pos - start));
  }
  return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  // An empty separator would be found at start every time, and the loop would never advance.
  if (sep.empty()) throw InvalidValueError("empty separator");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t found; (found = s.find(sep, start)) != std::string_view::npos;
       start = found + sep.size()) {
    parts.emplace_back(s.substr(start, found - start));
  }
  // The remainder is added even when empty: "a," split on "," gives "a" and "", and an empty text
  // gives one empty piece.
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) throw InvalidValueError("replace_all needs a non-empty text to replace");
  std::string out;
  std::size_t start = 0;
  // The search resumes after the match in the source, so inserted text is not searched again:
  // "aaa" with "aa" replaced by "a" gives "aa".
  for (std::size_t found; (found = s.find(from, start)) != std::string_view::npos;
       start = found + from.size()) {
    out.append(s.substr(start, found - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points, so the loop never reallocates.
  out.reserve(utf8.size());
  std::size_t pos = 0;
  Utf8Fault fault{};
  while (pos < utf8.size()) {
    const auto cp = decode_at(utf8, pos, &fault);
    if (!cp) throw DecodeError(decode_error_text(utf8, fault));
    out += *cp;
  }
  return out;
}

std::string from_code_point(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // decode_at refuses encoded surrogates, so writing one would produce text that to_u32 could
    // not read back.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      throw InvalidValueError("surrogate code point has no UTF-8 form");
    }
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    throw InvalidValueError("code point above U+10FFFF");
  }
  return out;
}

std::string from_u32(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (const char32_t cp : cps) out += from_code_point(cp);
  return out;
}

std::size_t length(std::string_view s) { return to_u32(s).size(); }

std::string slice(std::string_view s, std::optional<long> start, std::optional<long> stop) {
  const std::u32string cps = to_u32(s);
  const long size = static_cast<long>(cps.size());
  const long first = clamp_index(start, 0, size);
  const long last = clamp_index(stop, size, size);
  // Handles crossed bounds before the difference is cast to an unsigned length. For "hello" with
  // -3 and 4, first is 2 and last is 4, giving "ll".
  if (first >= last) return {};
  return from_u32(std::u32string_view(cps).substr(static_cast<std::size_t>(first),
                                                   static_cast<std::size_t>(last - first)));
}

std::string lower(std::string_view s) { return from_icu(to_icu(s).toLower(icu::Locale::getRoot())); }

// The result can differ in length from the input: "ß" becomes "SS".
std::string upper(std::string_view s) { return from_icu(to_icu(s).toUpper(icu::Locale::getRoot())); }

}  // namespace ravik::text
