#pragma once
// The entries of a detection map that the de-duplication reads, with the values an absent entry
// stands for, compared as Python compares them: numbers by value across kinds, true and false as
// 1 and 0. The pair test and the index of kept detections must agree on these, or the index
// would pass over a duplicate the pair test finds.

#include <string>

#include "ravik/base/json_text.h"

namespace ravik::atom_detectors {

// map[key], or `fallback` when the map has no such key (so the result lives no longer than
// either of them).
const Json& entry_or(const Json& map, const char* key, const Json& fallback);

// "model", or the text "unknown" when absent.
const Json& model_of(const Json& atom);

// The number a value stands for. Raises WrongTypeError naming `key` for a value of another kind.
long double number_of(const Json& value, const char* key);

// "line_number" (0 when absent) and "confidence" (0 when absent); WrongTypeError when not numbers.
long double line_of(const Json& atom);
long double confidence_of(const Json& atom);

// Python's == between two values.
bool python_equal(const Json& a, const Json& b);

// Every model but the exact text "unknown" counts as known.
bool is_known_model(const Json& model);

// Equal for any two values that python_equal finds equal, so it can index them. Values that are
// neither text, number, true, false nor null (and NaN) all share one key: only the full
// comparison tells them apart.
std::string comparison_key(const Json& value);

}  // namespace ravik::atom_detectors
