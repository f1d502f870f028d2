#pragma once
// Values of Python 3.14 literal tokens: string prefixes, escape sequences and numbers,
// decoded as CPython's tokenizer and parser decode them.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ravik/python/syntax_tree.h"

namespace ravik::python::literals {

// A literal the language refuses; `offset` is the byte offset of the fault within the text
// that was being decoded.
struct LiteralError : std::runtime_error {
  LiteralError(const std::string& message, std::size_t offset)
      : std::runtime_error(message), offset(offset) {}
  std::size_t offset;
};

struct StringPrefix {
  bool raw = false;
  bool bytes = false;
  bool format = false;   // f-string or t-string: the body holds replacement fields
  bool template_string = false;  // t-string
  bool unicode = false;  // u prefix: Constant.kind "u"
};

// The prefix letters before the opening quote (any case); nullopt for a combination Python 3
// does not accept (ur, bu, ff, ft, ...).
std::optional<StringPrefix> parse_prefix(std::string_view letters);

// Appends the value of a literal's body (the text between the quotes, or one literal stretch
// of an f-string) to `out`. Escapes are processed unless `raw`. Bytes accept ASCII source
// characters only and keep \N, \u and \U as written. Throws LiteralError.
void decode_string_body(std::string_view body, bool raw, bool bytes, std::string& out);

// The value of an integer, float or imaginary token. A BigInt's digits are stored in
// `digits` and `value.text` points at it. Throws LiteralError for a malformed token.
ConstantValue parse_number(std::string_view token, std::string& digits);

}  // namespace ravik::python::literals
