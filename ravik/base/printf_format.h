#pragma once
// printf-style message formatting as Python's logging does it ("%s", "%d", "%%").
// Never throws: a mismatch between placeholders and values writes the message unchanged
// followed by the values, so a log call can never fail.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik {

// One value to format. %s shows the text form (Python str()), %d an integer in decimal.
struct FormatArg {
  enum class Kind { Text, Integer, Real, Boolean, None } kind = Kind::None;
  std::string text;
  std::int64_t integer = 0;
  double real = 0.0;

  FormatArg() = default;
  FormatArg(std::string_view v) : kind(Kind::Text), text(v) {}
  FormatArg(const std::string& v) : kind(Kind::Text), text(v) {}
  FormatArg(const char* v) : kind(Kind::Text), text(v ? v : "None") {}
  FormatArg(bool v) : kind(Kind::Boolean), integer(v ? 1 : 0) {}
  FormatArg(int v) : kind(Kind::Integer), integer(v) {}
  FormatArg(long v) : kind(Kind::Integer), integer(v) {}
  FormatArg(long long v) : kind(Kind::Integer), integer(v) {}
  FormatArg(unsigned v) : kind(Kind::Integer), integer(v) {}
  FormatArg(unsigned long v) : kind(Kind::Integer), integer(static_cast<std::int64_t>(v)) {}
  FormatArg(unsigned long long v) : kind(Kind::Integer), integer(static_cast<std::int64_t>(v)) {}
  FormatArg(double v) : kind(Kind::Real), real(v) {}
  FormatArg(const std::exception& e) : kind(Kind::Text), text(e.what()) {}
  // JSON values show as Python's str() of the value (e.g. None, True, {'a': 1}).
  FormatArg(const Json& v);
};

// Python's str() of a JSON value: None, True/False, repr-form floats, lists and dicts in
// Python literal form with single-quoted strings.
std::string python_str(const Json& value);
std::string python_repr(const Json& value);

// A list of texts someone else chose, for a message: the first `shown` in repr form (quoted, the
// unprintable escaped) joined by ", ", then " and N more" for the rest.
std::string repr_list(const std::vector<std::string>& items, std::size_t shown);

std::string format_printf(std::string_view message, const std::vector<FormatArg>& args);

}  // namespace ravik
