#pragma once
// The one JSON writer and reader. Stored and printed JSON texts must match what Python's
// json module produces by default, so key order, separators and escaping are part of the contract.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace ravik {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that a JSON text or value may have, near the depth
// at which Python's json module gives up. Bounding it where text is read keeps every recursive
// walk over a value (writers, copies, comparisons) far from the end of the stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Python's json.dumps(value): ", " and ": " separators, ASCII only with lower-case \uXXXX
// escapes (surrogate pairs above the BMP), floats always with ".0" or an exponent in repr form.
// NaN and infinities are refused with InvalidValueError, and so is nesting deeper than
// kMaxJsonDepth, which no reader would take back.
std::string dumps(const Json& value);

// Python's json.dumps(value, indent=indent): newline and indent between items, "," and ": ".
// ensure_ascii=false keeps non-ASCII characters as they are (json.dumps(..., ensure_ascii=False)).
std::string dumps_indent(const Json& value, int indent = 2, bool ensure_ascii = true);

// Python's json.loads(text): a later duplicate key replaces the earlier value and keeps the
// earlier place; NaN/Infinity literals are refused. Malformed text, and text nesting deeper
// than kMaxJsonDepth, raises DecodeError. Time grows linearly with the text.
// Integers beyond uint64 become doubles (Python keeps them exact); numbers beyond the double
// range and a leading UTF-8 BOM are refused with DecodeError.
Json loads(std::string_view text);

// Python's repr of a float as json writes it (e.g. 100.0, 1e+16, 1.5e-07).
std::string float_repr(double value);

// Equality of JSON values where maps compare regardless of key order (Python dict equality).
bool json_equal(const Json& a, const Json& b);

// An empty map with room for `members` entries. A full map that takes one more entry copies every
// value it holds (an entry cannot move, its key being const): a map that will hold a whole file
// is made with room for all its entries first.
Json map_with_room(std::size_t members);

// Python truthiness of a JSON value: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);

}  // namespace ravik
