#pragma once
// The value of a literal constant from analysed source, as detections store it.

#include "ravik/base/json_text.h"
#include "ravik/python/syntax_tree.h"

namespace ravik::atom_detectors {

// The literal's value as JSON: text, whole numbers, floats, true, false and null as they are.
// A value JSON cannot hold is kept as text instead, so saving the detection never fails on it:
// bytes decoded as UTF-8, otherwise (undecodable bytes, a text with a lone surrogate, an
// integer beyond 64 bits, an infinite float, a complex number, `...`) the literal's source text.
Json literal_json(const python::Tree& tree, python::Node constant);

}  // namespace ravik::atom_detectors
