/*
 * Turns a syntax tree into JSON that can be compared with golden data. tree_json() walks the nodes
 * into one flat array; for each node scalars() collects the fields that are not nodes and passes
 * constants to tagged(), which names the Python type so that values JSON would blur stay apart.
 * Children are neither nested nor referenced in their parent's entry.
 */
#include "tests/support/python_tree_json.h"

#include <cmath>
#include <string>

namespace ravik::testing_support {
namespace {

using python::ConstantValue;
using python::FieldInfo;
using python::FieldType;
using python::Node;
using python::Tree;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Read as unsigned, since a byte above 0x7F in a signed char would give a negative index.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  // Lone surrogates (from "\ud800") are stored in their three-byte form, which strict UTF-8
  // (and JSON text) does not admit.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xED &&
        (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
      return false;
    }
  }
  return true;
}

// Floats travel as text because JSON has no number for nan or the infinities.
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return float_repr(value);
}

// The tagged form the generator writes for a constant.
Json tagged(const ConstantValue& value) {
  using T = ConstantValue::Type;
  switch (value.type) {
    case T::None:
      return Json{{"None", nullptr}};
    case T::Ellipsis:
      return Json{{"Ellipsis", nullptr}};
    case T::Bool:
      return Json{{"bool", value.boolean}};
    // Int and BigInt share one tag and both travel as text, so the output does not show which of
    // the two the tree used.
    case T::Int:
      return Json{{"int", std::to_string(value.integer)}};
    case T::BigInt:
      return Json{{"int", std::string(value.text)}};
    case T::Float:
      return Json{{"float", float_text(value.real)}};
    case T::Complex:
      return Json{{"complex", Json::array({float_text(value.real), float_text(value.imag)})}};
    case T::Bytes:
      return Json{{"bytes", hex(value.text)}};
    case T::Str:
      if (valid_utf8(value.text)) return Json{{"str", std::string(value.text)}};
      // The separate tag keeps hex digits from being taken for the string itself.
      return Json{{"str_hex", hex(value.text)}};
  }
  return nullptr;
}

Json scalars(Node node) {
  Json out = Json::array();
  for (const FieldInfo& info : fields_of(node.kind())) {
    switch (info.type) {
      case FieldType::Identifier: {
        auto value = node.identifier(info.field);
        // An absent value still takes its place as null, so the fields after it keep their
        // positions.
        out.push_back(value ? Json(std::string(*value)) : Json(nullptr));
        break;
      }
      case FieldType::String: {
        auto value = node.string(info.field);
        out.push_back(value ? Json(std::string(*value)) : Json(nullptr));
        break;
      }
      case FieldType::Identifiers: {
        Json names = Json::array();
        for (std::string_view name : node.identifiers(info.field))
          names.push_back(std::string(name));
        out.push_back(names);
        break;
      }
      case FieldType::Integer:
        out.push_back(node.integer(info.field));
        break;
      case FieldType::Value:
        out.push_back(tagged(node.constant()));
        break;
      // Child nodes leave no placeholder here; the walk visits them.
      case FieldType::Node:
      case FieldType::Nodes:
        break;
    }
  }
  return out;
}

}  // namespace

Json tree_json(const Tree& tree) {
  Json nodes = Json::array();
  for (Node node : tree.walk()) {
    Json entry = Json::array({std::string(node.kind_name())});
    if (node.has_location()) {
      for (int v : {node.lineno(), node.col_offset(), node.end_lineno(), node.end_col_offset()})
        entry.push_back(v);
    } else {
      // Four nulls stand in for the location, so the scalars are at index 5 in every entry.
      for (int i = 0; i < 4; ++i) entry.push_back(nullptr);
    }
    entry.push_back(scalars(node));
    nodes.push_back(entry);
  }
  return nodes;
}

}  // namespace ravik::testing_support
