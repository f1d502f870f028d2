/*
 * Checks and fills templates through one shared walk, so both calls raise the same errors for the
 * same fields. The walk cuts out each field, has its inner text looked up among the parameters,
 * and appends the value's text, or only validates when the output pointer is null. No state
 * outlives a call.
 */
#include "ravik/llm/prompt_template.h"

#include <algorithm>
#include <cctype>

#include "ravik/base/errors.h"
#include "ravik/base/printf_format.h"

namespace ravik::llm {
namespace {

// An empty name also counts as positional, because all_of holds for an empty range; this is how
// `{}` is caught.
bool is_positional(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The end of the field that opens at `open` (the index of its closing brace), counting nested
// braces as a format directive may hold them.
std::size_t field_end(std::string_view text, std::size_t open) {
  int depth = 1;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}' && --depth == 0) {
      return i;
    }
  }
  // `abc{` ends right at its brace and gets the first message; `{name` gets the second.
  if (open + 1 == text.size()) throw InvalidValueError("Single '{' encountered in format string");
  throw InvalidValueError("expected '}' before end of string");
}

// The parameter a field names.
const Json& field_value(std::string_view field, const Json& parameters) {
  const std::size_t name_end = std::min(field.find_first_of(".[!:"), field.size());
  const std::string_view name = field.substr(0, name_end);
  if (name.find('{') != std::string_view::npos) {
    throw InvalidValueError("unexpected '{' in field name");
  }
  if (is_positional(name)) {
    const std::string index = name.empty() ? "0" : std::string(name);
    throw InvalidValueError("Replacement index " + index + " out of range for positional args tuple");
  }
  const auto found = parameters.find(std::string(name));
  if (found == parameters.end()) throw MissingKeyError(std::string(name));
  // Checked after the lookup, so `{x!r}` raises MissingKeyError when x is absent and this error
  // only when x exists.
  if (name_end != field.size()) {
    throw InvalidValueError("Unsupported replacement field: {" + std::string(field) + "}");
  }
  return *found;
}

// Walks the template as fill_template does; writes the filled text to `filled` when given.
void walk_template(std::string_view template_text, const Json& parameters, std::string* filled) {
  if (!parameters.is_object()) throw WrongTypeError("template parameters must be a map");
  if (filled) filled->reserve(template_text.size());
  std::size_t i = 0;
  while (i < template_text.size()) {
    const char c = template_text[i];
    // True for any repeated character, so the braces are tested separately below. In `{{{a}}}` the
    // first pair gives a literal brace, the field runs from index 2 to 4, and the last pair gives
    // the closing brace.
    const bool doubled = i + 1 < template_text.size() && template_text[i + 1] == c;
    if (c == '{' && !doubled) {
      const std::size_t close = field_end(template_text, i);
      const Json& value = field_value(template_text.substr(i + 1, close - i - 1), parameters);
      if (filled) *filled += parameter_text(value);
      i = close + 1;
    } else if (c == '}' && !doubled) {
      throw InvalidValueError("Single '}' encountered in format string");
    } else {
      if (filled) *filled += c;
      i += (c == '{' || c == '}') ? 2 : 1;
    }
  }
}

}  // namespace

std::string parameter_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_structured()) return dumps_indent(value, 2, false);
  return python_str(value);
}

void check_template(std::string_view template_text, const Json& parameters) {
  walk_template(template_text, parameters, nullptr);
}

std::string fill_template(std::string_view template_text, const Json& parameters) {
  std::string filled;
  walk_template(template_text, parameters, &filled);
  return filled;
}

}  // namespace ravik::llm
