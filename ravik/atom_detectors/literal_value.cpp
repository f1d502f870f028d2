/*
 * Turns a constant into JSON by a switch in which each case either returns the value itself or
 * breaks out to the last line, which returns the constant's source text.
 */
#include "ravik/atom_detectors/literal_value.h"

#include <cmath>
#include <string>

#include "ravik/base/text.h"

namespace ravik::atom_detectors {

Json literal_json(const python::Tree& tree, python::Node constant) {
  using Type = python::ConstantValue::Type;
  const python::ConstantValue& value = constant.constant();
  switch (value.type) {
    case Type::None:
      return nullptr;
    case Type::Bool:
      return value.boolean;
    case Type::Int:
      return value.integer;
    case Type::Float:
      // The literal 1e999 overflows to infinity, fails this test and is returned as the text
      // "1e999".
      if (std::isfinite(value.real)) return value.real;
      break;
    case Type::Str:
    case Type::Bytes:
      if (text::is_valid_utf8(value.text)) return std::string(value.text);
      break;
    case Type::BigInt:
    case Type::Complex:
    case Type::Ellipsis:
      break;
  }
  return std::string(tree.segment(constant));
}

}  // namespace ravik::atom_detectors
