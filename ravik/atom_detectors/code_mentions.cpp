#include "ravik/atom_detectors/code_mentions.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ravik/python/source_scan.h"

namespace ravik::atom_detectors {
namespace {

using Range = std::pair<std::uint32_t, std::uint32_t>;

bool holds_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// The letters written right before the string token's quote (its prefix) include an f or a t:
// its replacement fields are code.
bool is_format_string(std::string_view token) {
  const std::string_view prefix = token.substr(0, token.find_first_of("'\""));
  return prefix.find_first_of("fFtT") != std::string_view::npos;
}

}  // namespace

bool code_mentions(std::string_view source, std::initializer_list<std::string_view> words) {
  // The scanner takes "\n" line endings only; a "\r" ends a line as well, and lengths stay.
  std::string text(source);
  std::replace(text.begin(), text.end(), '\r', '\n');
  const python::detail::ScanResult scan = python::detail::scan_source(text);
  if (scan.error) return true;
  std::vector<Range> skipped;
  skipped.reserve(scan.strings.size() + scan.comments.size());
  std::merge(scan.strings.begin(), scan.strings.end(), scan.comments.begin(), scan.comments.end(),
             std::back_inserter(skipped));
  std::string_view code = text;
  std::uint32_t at = 0;
  for (const auto& [begin, end] : skipped) {
    if (begin < at) continue;  // a comment inside a replacement field: part of its string token
    if (holds_any(code.substr(at, begin - at), words)) return true;
    const std::string_view token = code.substr(begin, end - begin);
    if (token.front() != '#' && is_format_string(token) && holds_any(token, words)) return true;
    at = end;
  }
  return holds_any(code.substr(at), words);
}

}  // namespace ravik::atom_detectors
