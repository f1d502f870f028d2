#include "ravik/atom_detectors/code_mentions.h"

#include <algorithm>

namespace ravik::atom_detectors {
namespace {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

bool holds_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// The letters written right before the quote at `quote` (its prefix) include an f.
bool is_f_string(std::string_view source, std::size_t quote) {
  std::size_t start = quote;
  while (start > 0 && is_identifier_char(source[start - 1])) --start;
  const std::string_view prefix = source.substr(start, quote - start);
  return prefix.find_first_of("fF") != std::string_view::npos;
}

// The position just past the string literal whose opening quote is at `quote`, or npos when it
// is not closed. A backslash always takes the next character along, in raw strings too.
std::size_t string_end(std::string_view source, std::size_t quote) {
  const char mark = source[quote];
  const char marks[] = {mark, mark, mark};
  const std::string_view closing(marks, source.substr(quote, 3) == std::string_view(marks, 3) ? 3 : 1);
  const bool triple = closing.size() == 3;
  std::size_t at = quote + closing.size();
  while (at < source.size()) {
    const char c = source[at];
    if (c == '\\') {
      at += 2;
    } else if (c == mark && source.substr(at, closing.size()) == closing) {
      return at + closing.size();
    } else if (!triple && is_line_end(c)) {
      return std::string_view::npos;
    } else {
      ++at;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool code_mentions(std::string_view source, std::initializer_list<std::string_view> words) {
  std::size_t at = 0;
  while (at < source.size()) {
    const char c = source[at];
    if (c == '#') {
      while (at < source.size() && !is_line_end(source[at])) ++at;
    } else if (c == '\'' || c == '"') {
      const std::size_t end = string_end(source, at);
      if (end == std::string_view::npos) return true;
      if (is_f_string(source, at) && holds_any(source.substr(at, end - at), words)) return true;
      at = end;
    } else {
      for (const std::string_view word : words) {
        if (c == word.front() && source.substr(at, word.size()) == word) return true;
      }
      ++at;
    }
  }
  return false;
}

}  // namespace ravik::atom_detectors
