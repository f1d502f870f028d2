// The view against CPython 3.14's own ast module: tools/gen_python_golden.py recorded, for every
// corpus file and every small case, ast.walk's order of nodes with their positions and scalar
// fields, or the line of the syntax error. The view must reproduce them exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ravik/base/json_text.h"
#include "ravik/python/parser.h"

namespace ravik::python {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(RAVIK_FIXTURES_DIR) / "python";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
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
    if (static_cast<unsigned char>(text[i]) == 0xED && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
      return false;
    }
  }
  return true;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return float_repr(value);
}

// The tagged form the generator writes for a constant.
Json tagged(const ConstantValue& value) {
  using T = ConstantValue::Type;
  switch (value.type) {
    case T::None: return Json{{"None", nullptr}};
    case T::Ellipsis: return Json{{"Ellipsis", nullptr}};
    case T::Bool: return Json{{"bool", value.boolean}};
    case T::Int: return Json{{"int", std::to_string(value.integer)}};
    case T::BigInt: return Json{{"int", std::string(value.text)}};
    case T::Float: return Json{{"float", float_text(value.real)}};
    case T::Complex: return Json{{"complex", Json::array({float_text(value.real), float_text(value.imag)})}};
    case T::Bytes: return Json{{"bytes", hex(value.text)}};
    case T::Str:
      if (valid_utf8(value.text)) return Json{{"str", std::string(value.text)}};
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
        for (std::string_view name : node.identifiers(info.field)) names.push_back(std::string(name));
        out.push_back(names);
        break;
      }
      case FieldType::Integer: out.push_back(node.integer(info.field)); break;
      case FieldType::Value: out.push_back(tagged(node.constant())); break;
      case FieldType::Node:
      case FieldType::Nodes: break;
    }
  }
  return out;
}

Json dump(const Tree& tree) {
  Json nodes = Json::array();
  for (Node node : tree.walk()) {
    Json entry = Json::array({std::string(node.kind_name())});
    if (node.has_location()) {
      for (int v : {node.lineno(), node.col_offset(), node.end_lineno(), node.end_col_offset()}) entry.push_back(v);
    } else {
      for (int i = 0; i < 4; ++i) entry.push_back(nullptr);
    }
    entry.push_back(scalars(node));
    nodes.push_back(entry);
  }
  return nodes;
}

// Compares node by node so a failure names the first differing node, not the whole file.
void expect_same_nodes(const Json& expected, const Json& actual) {
  std::size_t common = std::min(expected.size(), actual.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (expected[i] != actual[i]) {
      ADD_FAILURE() << "node " << i << ": expected " << dumps(expected[i]) << "\n          got "
                    << dumps(actual[i]);
      return;
    }
  }
  EXPECT_EQ(expected.size(), actual.size()) << "node count differs";
}

void expect_outcome(std::string_view source, const Json& golden) {
  if (golden.at("accept").get<bool>()) {
    try {
      Tree tree = parse(source);
      expect_same_nodes(golden.at("nodes"), dump(tree));
    } catch (const SyntaxError& e) {
      ADD_FAILURE() << "rejected: " << e.what();
    }
    return;
  }
  try {
    parse(source);
    ADD_FAILURE() << "accepted; CPython says: " << golden.at("message").get<std::string>();
  } catch (const SyntaxError& e) {
    if (!golden.at("lineno").is_null()) {
      EXPECT_EQ(golden.at("lineno").get<int>(), e.lineno())
          << "ours: " << e.what() << "; CPython: " << golden.at("message").get<std::string>();
    }
  }
}

TEST(PythonGolden, CorpusFilesMatchCpythonAst) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures / "corpus")) {
    if (entry.path().extension() != ".py") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    Json golden = loads(read_bytes(kFixtures / "golden" / (entry.path().stem().string() + ".json")));
    expect_outcome(read_bytes(entry.path()), golden);
  }
  EXPECT_GT(files, 0);
}

TEST(PythonGolden, SmallCasesAcceptAndRejectLikeCpython) {
  Json cases = loads(read_bytes(kFixtures / "golden" / "syntax_cases.json"));
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    std::string source = c.at("source").get<std::string>();
    SCOPED_TRACE(dumps(Json(source)));
    expect_outcome(source, c);
  }
}

}  // namespace
}  // namespace ravik::python
