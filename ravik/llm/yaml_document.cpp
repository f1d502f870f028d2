#include "ravik/llm/yaml_document.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "ravik/base/regex.h"
#include "ravik/base/text.h"

namespace ravik::llm::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kPlainTag = "?";   // a plain scalar or an untagged collection
constexpr std::string_view kQuotedTag = "!";  // a quoted scalar

const Regex& bool_pattern() {
  static const Regex pattern("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return pattern;
}
const Regex& int_pattern() {
  static const Regex pattern(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+");
  return pattern;
}
const Regex& float_pattern() {
  static const Regex pattern(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return pattern;
}
const Regex& null_pattern() {
  static const Regex pattern("~|null|Null|NULL|");
  return pattern;
}

bool is_true_word(std::string_view word) {
  for (std::string_view t : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (word == t) return true;
  }
  return false;
}

Json to_integer(std::string_view written) {
  std::string digits = text::replace_all(written, "_", "");
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  int base = 10;
  if (text::starts_with(digits, "0b")) {
    base = 2;
    digits.erase(0, 2);
  } else if (text::starts_with(digits, "0x")) {
    base = 16;
    digits.erase(0, 2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
  }
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    throw YamlError("integer out of range: " + std::string(written));
  }
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return magnitude <= kLargest ? Json(static_cast<std::int64_t>(magnitude)) : Json(magnitude);
  if (magnitude > kLargest + 1) {
    throw YamlError("integer out of range: " + std::string(written));
  }
  return Json(static_cast<std::int64_t>(0 - magnitude));
}

Json to_float(std::string_view written) {
  const std::string lowered = text::lower(written);
  if (text::ends_with(lowered, ".inf")) {
    const double inf = std::numeric_limits<double>::infinity();
    return Json(written.front() == '-' ? -inf : inf);
  }
  if (lowered == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
  const std::string digits = text::replace_all(written, "_", "");
  return Json(std::strtod(digits.c_str(), nullptr));
}

// The value of a plain scalar under the YAML 1.1 implicit types; text when none matches.
Json resolve_plain(const std::string& written) {
  if (bool_pattern().full_match(written)) return Json(is_true_word(written));
  if (int_pattern().full_match(written)) return to_integer(written);
  if (float_pattern().full_match(written)) return to_float(written);
  return Json(written);
}

// A scalar carrying an explicit standard tag must be of that type.
Json resolve_tagged(const std::string& written, std::string_view type) {
  if (type == "str") return Json(written);
  if (type == "bool" && bool_pattern().full_match(written)) return Json(is_true_word(written));
  if (type == "int" && int_pattern().full_match(written)) return to_integer(written);
  if (type == "float") {
    if (float_pattern().full_match(written)) return to_float(written);
    if (int_pattern().full_match(written)) return Json(to_integer(written).get<double>());
  }
  if (type == "null" && null_pattern().full_match(written)) return Json(nullptr);
  throw YamlError("invalid value for tag !!" + std::string(type) + ": " + written);
}

std::optional<std::string_view> standard_type(std::string_view tag) {
  if (!text::starts_with(tag, kTagPrefix)) return std::nullopt;
  return tag.substr(kTagPrefix.size());
}

[[noreturn]] void refuse_tag(const std::string& tag) {
  throw YamlError("could not determine a constructor for the tag '" + tag + "'");
}

Json convert(const YAML::Node& node, Scalars scalars);

Json convert_scalar(const YAML::Node& node, Scalars scalars) {
  const std::string& tag = node.Tag();
  const std::string& written = node.Scalar();
  if (tag == kQuotedTag) return Json(written);
  if (tag == kPlainTag) return scalars == Scalars::Text ? Json(written) : resolve_plain(written);
  const auto type = standard_type(tag);
  if (!type) refuse_tag(tag);
  if (scalars == Scalars::Text) return Json(written);
  return resolve_tagged(written, *type);
}

Json convert_null(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag.empty() || tag == kPlainTag) return Json(nullptr);
  const auto type = standard_type(tag);
  if (type == "str") return Json("");
  if (type == "null") return Json(nullptr);
  refuse_tag(tag);
}

void require_collection_tag(const YAML::Node& node, std::string_view type) {
  const std::string& tag = node.Tag();
  if (tag.empty() || tag == kPlainTag) return;
  if (standard_type(tag) != type) refuse_tag(tag);
}

Json convert_map(const YAML::Node& node, Scalars scalars) {
  require_collection_tag(node, "map");
  Json map = Json::object();
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) throw YamlError("a map key must be a scalar");
    // A later duplicate replaces the value; an ordered_json key keeps its first place.
    map[entry.first.Scalar()] = convert(entry.second, scalars);
  }
  return map;
}

Json convert_sequence(const YAML::Node& node, Scalars scalars) {
  require_collection_tag(node, "seq");
  Json list = Json::array();
  for (const auto& item : node) list.push_back(convert(item, scalars));
  return list;
}

Json convert(const YAML::Node& node, Scalars scalars) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return convert_scalar(node, scalars);
    case YAML::NodeType::Map: return convert_map(node, scalars);
    case YAML::NodeType::Sequence: return convert_sequence(node, scalars);
    case YAML::NodeType::Null: return convert_null(node);
    case YAML::NodeType::Undefined: break;
  }
  return Json(nullptr);
}

void emit_text(YAML::Emitter& out, const std::string& value) {
  text::require_utf8(value);
  out << YAML::DoubleQuoted << value;
}

void emit_tree(YAML::Emitter& out, const Json& value) {
  if (value.is_string()) {
    emit_text(out, value.get_ref<const std::string&>());
    return;
  }
  if (!value.is_object()) throw WrongTypeError("only maps and texts can be written");
  out << YAML::BeginMap;
  for (const auto& [name, inner] : value.items()) {
    out << YAML::Key;
    emit_text(out, name);
    out << YAML::Value;
    emit_tree(out, inner);
  }
  out << YAML::EndMap;
}

}  // namespace

Json load(std::string_view text, Scalars scalars) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw YamlError(e.what());
  }
  if (documents.empty()) return Json(nullptr);
  if (documents.size() > 1) throw YamlError("expected a single document in the stream");
  return convert(documents.front(), scalars);
}

std::string dump_quoted_text_tree(const Json& map) {
  if (!map.is_object()) throw WrongTypeError("only a map can be written as a document");
  YAML::Emitter out;
  emit_tree(out, map);
  if (!out.good()) throw YamlError(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace ravik::llm::yaml
