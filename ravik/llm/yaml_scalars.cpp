/*
 * Turns the text of a YAML scalar into a JSON value, either by its spelling alone or under an
 * explicit standard tag. Both routes share the same patterns and converters, and a converter runs
 * only after its pattern has matched the whole text. Plain text that fits no pattern stays text,
 * while tagged text that does not fit its tag raises YamlError.
 */
#include "ravik/llm/yaml_scalars.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "ravik/base/regex.h"
#include "ravik/base/text.h"
#include "ravik/llm/yaml_document.h"

namespace ravik::llm::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

const Regex& bool_pattern() {
  static const Regex pattern("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return pattern;
}
// `089` fits neither the octal nor the decimal form, so as a plain scalar it stays text.
const Regex& int_pattern() {
  static const Regex pattern(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+");
  return pattern;
}
// An exponent needs both a dot and a sign: `1.5e+3` is 1500, but plain `1.5e3` and `1e5` stay
// text.
const Regex& float_pattern() {
  static const Regex pattern(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return pattern;
}

// Any unlisted word gives false, so callers match bool_pattern first.
bool is_true_word(std::string_view word) {
  for (std::string_view t : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (word == t) return true;
  }
  return false;
}

// `-0x1_F` loses its underscore, then its sign, then its prefix; `1F` in base 16 is 31, and the
// result is -31.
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
    // The leading zero can stay, as it adds nothing in base 8: `010` gives 8.
    base = 8;
  }
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error != std::errc() || end != digits.data() + digits.size()) throw YamlError("integer out of range");
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Values above the signed 64-bit maximum are kept as unsigned, up to the 64-bit limit.
  if (!negative) return magnitude <= kLargest ? Json(static_cast<std::int64_t>(magnitude)) : Json(magnitude);
  if (magnitude > kLargest + 1) throw YamlError("integer out of range");
  // Negating in unsigned arithmetic avoids signed overflow for a magnitude of 2^63, which becomes
  // the smallest int64.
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

}  // namespace

bool is_null_word(std::string_view written) {
  return written.empty() || written == "~" || written == "null" || written == "Null" || written == "NULL";
}

Json resolve_plain(std::string_view written) {
  if (is_null_word(written)) return Json(nullptr);
  if (bool_pattern().full_match(written)) return Json(is_true_word(written));
  if (int_pattern().full_match(written)) return to_integer(written);
  if (float_pattern().full_match(written)) return to_float(written);
  return Json(std::string(written));
}

Json resolve_tagged(std::string_view written, std::string_view type) {
  if (type != "str" && type != "bool" && type != "int" && type != "float" && type != "null") {
    throw YamlError("could not determine a constructor for a tag");
  }
  if (type == "str") return Json(std::string(written));
  if (type == "bool" && bool_pattern().full_match(written)) return Json(is_true_word(written));
  if (type == "int" && int_pattern().full_match(written)) return to_integer(written);
  if (type == "float") {
    if (float_pattern().full_match(written)) return to_float(written);
    // An integer spelling is accepted under a float tag: `!!float 0x10` gives 16.0.
    if (int_pattern().full_match(written)) return Json(to_integer(written).get<double>());
  }
  if (type == "null" && is_null_word(written)) return Json(nullptr);
  throw YamlError("invalid value for tag !!" + std::string(type));
}

// `tag:yaml.org,2002:int` gives `int`. The result is a view into `tag` and must not outlive its
// storage. The suffix is not checked here; resolve_tagged refuses unknown names.
std::optional<std::string_view> standard_type(std::string_view tag) {
  if (!text::starts_with(tag, kTagPrefix)) return std::nullopt;
  return tag.substr(kTagPrefix.size());
}

}  // namespace ravik::llm::yaml
