/*
 * Reads entries of a detection map with fallbacks for absent keys, and compares values.
 * python_equal and comparison_key both turn numbers and booleans into a long double through
 * number_of, which keeps the index key in step with the equality test.
 */
#include "ravik/atom_detectors/detection_fields.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "ravik/base/errors.h"

namespace ravik::atom_detectors {

const Json& entry_or(const Json& map, const char* key, const Json& fallback) {
  const auto found = map.find(key);
  return found == map.end() ? fallback : *found;
}

const Json& model_of(const Json& atom) {
  // Static, because the function returns a reference that must outlive the call.
  static const Json unknown = "unknown";
  return entry_or(atom, "model", unknown);
}

long double number_of(const Json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned comes first: is_number_integer is true for unsigned values too, and reading 2^63 as
  // int64 would make it negative.
  if (value.is_number_unsigned()) return static_cast<long double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<long double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  throw WrongTypeError(std::string("'") + key + "' must be a number, not " + value.type_name());
}

long double line_of(const Json& atom) {
  return number_of(entry_or(atom, "line_number", 0), "line_number");
}

long double confidence_of(const Json& atom) {
  return number_of(entry_or(atom, "confidence", 0), "confidence");
}

bool python_equal(const Json& a, const Json& b) {
  const auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
  if (numeric(a) && numeric(b)) return number_of(a, "") == number_of(b, "");
  return a == b;
}

bool is_known_model(const Json& model) {
  return !(model.is_string() && model.get_ref<const std::string&>() == "unknown");
}

std::string comparison_key(const Json& value) {
  // The prefix keeps kinds apart: the text "z" becomes "sz", while null is "z".
  if (value.is_string()) return "s" + value.get_ref<const std::string&>();
  if (value.is_null()) return "z";
  if (value.is_number() || value.is_boolean()) {
    long double number = number_of(value, "");
    if (std::isnan(number)) return "?";
    if (number == 0) number = 0;  // -0.0 equals 0
    char exact[64];
    // Hexadecimal output is exact, so 1, 1.0 and true share a key without rounding merging
    // different numbers.
    std::snprintf(exact, sizeof exact, "n%La", number);
    return exact;
  }
  return "?";
}

}  // namespace ravik::atom_detectors
