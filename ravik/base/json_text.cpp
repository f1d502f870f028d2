#include "ravik/base/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"

namespace ravik {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Python's encoder escapes the quote, the backslash and control characters; with ensure_ascii
// also DEL and everything above it (astral characters as a UTF-16 surrogate pair).
void append_quoted(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Printable ASCII other than the quote and the backslash goes out unchanged, a run at once.
    std::size_t plain_end = pos;
    while (plain_end < s.size() && s[plain_end] >= 0x20 && s[plain_end] < 0x7F &&
           s[plain_end] != '"' && s[plain_end] != '\\') {
      ++plain_end;
    }
    if (plain_end > pos) {
      out.append(s.substr(pos, plain_end - pos));
      pos = plain_end;
      continue;
    }
    const std::size_t start = pos;
    const auto cp = text::decode_next(s, pos);
    if (!cp) {
      throw InvalidValueError("JSON text cannot hold invalid UTF-8 (byte " + std::to_string(start) +
                              " of a string)");
    }
    switch (*cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (*cp < 0x20 || (ensure_ascii && *cp >= 0x7F && *cp < 0x10000)) {
      append_u_escape(out, *cp);
    } else if (ensure_ascii && *cp >= 0x10000) {
      const char32_t v = *cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out += '"';
}

void append_scalar(std::string& out, const Json& value, bool ensure_ascii) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) throw InvalidValueError("Out of range float values are not JSON compliant");
      out += float_repr(d);
      return;
    }
    case Json::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>(), ensure_ascii);
      return;
    default:
      throw WrongTypeError(std::string("Object of type ") + value.type_name() +
                           " is not JSON serializable");
  }
}

// One writer for both forms: without a newline-indent it is the single-line form.
struct Writer {
  bool pretty;
  int indent;
  bool ensure_ascii;
  std::string out;

  void newline(std::size_t depth) {
    out += '\n';
    out.append(indent > 0 ? static_cast<std::size_t>(indent) * depth : 0, ' ');
  }

  void write(const Json& value, std::size_t depth) {
    if (!value.is_array() && !value.is_object()) {
      append_scalar(out, value, ensure_ascii);
      return;
    }
    if (depth == kMaxJsonDepth) {
      throw InvalidValueError("JSON value nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    const bool is_object = value.is_object();
    out += is_object ? '{' : '[';
    if (value.empty()) {
      out += is_object ? '}' : ']';
      return;
    }
    bool first = true;
    const auto separate = [&] {
      if (!first) out += pretty ? "," : ", ";
      first = false;
      if (pretty) newline(depth + 1);
    };
    if (is_object) {
      for (const auto& [key, member] : value.items()) {
        separate();
        append_quoted(out, key, ensure_ascii);
        out += ": ";
        write(member, depth + 1);
      }
    } else {
      for (const auto& element : value) {
        separate();
        write(element, depth + 1);
      }
    }
    if (pretty) newline(depth);
    out += is_object ? '}' : ']';
  }
};

// Exact numeric comparison of ints, unsigned ints, floats and bools, as Python compares them:
// long double holds every int64, uint64 and double value exactly.
long double numeric_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1.0L : 0.0L;
    case Json::value_t::number_integer: return static_cast<long double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<long double>(v.get<std::uint64_t>());
    default: return static_cast<long double>(v.get<double>());
  }
}

bool is_numeric(const Json& v) { return v.is_number() || v.is_boolean(); }

// The message of one of the parser's errors without its "[json.exception.parse_error.101] " tag;
// the rest names line and column.
std::string without_tag(const std::string& message) {
  const auto tag_end = message.find("] ");
  return message.starts_with("[json.") && tag_end != std::string::npos ? message.substr(tag_end + 2) : message;
}

// Builds the value of a JSON text from the events of nlohmann's parser, which itself keeps no
// recursion. Two things differ from the library's own builder: nesting is bounded, and members
// are found through a hash index, as a member lookup in an ordered map is a scan of its keys.
// A later duplicate key replaces the earlier value and keeps the earlier place, as in a Python
// dict. Integers beyond uint64 arrive as doubles; numbers beyond the double range are refused
// by the parser rather than made infinite.
class ValueBuilder {
 public:
  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return place(Json(value)); }
  bool string(std::string& value) { return place(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    OpenContainer& object = open_.back();
    // The map's own insertion would search its keys again.
    auto& members = static_cast<Json::object_t::Container&>(object.value->get_ref<Json::object_t&>());
    const auto [known, added] = object.index.try_emplace(name, members.size());
    if (added) members.emplace_back(std::move(name), Json());
    member_ = &members[known->second].second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    throw DecodeError(without_tag(error.what()));
  }

  Json take() { return std::move(root_); }

 private:
  struct OpenContainer {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // object members by key, empty for arrays
  };

  // Puts a finished value where the text has it; returns where it now lives.
  Json* put(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<Json::array_t&>().back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool place(Json&& value) {
    put(std::move(value));
    return true;
  }

  bool open(Json&& empty) {
    if (open_.size() == kMaxJsonDepth) {
      throw DecodeError("JSON text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    open_.push_back({put(std::move(empty)), {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<OpenContainer> open_;  // the containers being read, outermost first
  Json* member_ = nullptr;       // the object member whose value comes next
};

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits, then laid out by Python's repr rules.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_text;
  }
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto integer_digits = static_cast<std::size_t>(exponent + 1);
  if (digits.size() <= integer_digits) {
    return sign + digits + std::string(integer_digits - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

std::string dumps(const Json& value) {
  Writer writer{false, 0, true, {}};
  writer.write(value, 0);
  return std::move(writer.out);
}

std::string dumps_indent(const Json& value, int indent, bool ensure_ascii) {
  Writer writer{true, indent, ensure_ascii, {}};
  writer.write(value, 0);
  return std::move(writer.out);
}

Json loads(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw DecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  ValueBuilder builder;
  Json::sax_parse(text.begin(), text.end(), &builder);
  return builder.take();
}

bool json_equal(const Json& a, const Json& b) {
  if (is_numeric(a) && is_numeric(b)) return numeric_value(a) == numeric_value(b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, member] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !json_equal(member, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

Json map_with_room(std::size_t members) {
  Json map = Json::object();
  map.get_ref<Json::object_t&>().reserve(members);
  return map;
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
  }
  return false;
}

}  // namespace ravik
