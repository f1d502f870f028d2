#pragma once
// Filling a prompt template: `{name}` fields replaced by parameter values, `{{` and `}}` standing
// for literal braces. One pass from left to right, so braces inside a value (a whole source file,
// a JSON example) reach the model untouched.

#include <string>
#include <string_view>

#include "ravik/base/json_text.h"

namespace ravik::llm {

// The template with every field replaced. A field naming no entry of `parameters` raises
// MissingKeyError with that name; a positional field (`{}`, `{0}`), a lone brace, an unclosed
// field, or a field with a conversion, format directive, attribute or index raises
// InvalidValueError with the reason. `parameters` must be a map.
std::string fill_template(std::string_view template_text, const Json& parameters);

// Raises as fill_template would for the template's fields and the parameters' names, without
// filling it: what a value turns into is not computed, so a call that may fail for another
// reason costs nothing in the size of its parameters.
void check_template(std::string_view template_text, const Json& parameters);

// The text a value takes inside a prompt: a text unchanged, a number in decimal (floats in their
// shortest round-trip form), True/False, None, and maps and lists as indented JSON text.
std::string parameter_text(const Json& value);

}  // namespace ravik::llm
