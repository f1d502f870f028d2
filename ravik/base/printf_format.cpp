/*
 * Renders JSON values as Python's str() or repr() text, and fills the % placeholders of a message
 * from a list of typed values. format_printf hands the message to a strict formatter that copies
 * literal text, parses one directive at a time and gives it the next argument in order. Where the
 * two do not fit, a Mismatch is thrown from whatever depth, the partial output is dropped and
 * format_printf falls back to the plain message plus values. JSON arguments are reduced to one of
 * the simple kinds when the FormatArg is built, so the formatter itself does not handle JSON
 * types.
 */
#include "ravik/base/printf_format.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ravik/base/text.h"

namespace ravik {
namespace {

// str.isprintable() of one code point: everything but control, format, surrogate, private-use,
// unassigned and separator characters, the ASCII space excepted.
bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// digits is a minimum, filled with zeros on the left. The longest use here is "\U" with eight
// digits, ten characters and the terminator, which fits the buffer.
void append_hex(std::string& out, const char* prefix, unsigned long value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*lx", prefix, digits, value);
  out += buffer;
}

// Python's repr of a str. Bytes that are not UTF-8 show as the surrogates Python's
// surrogateescape decoding would give them (as it does for undecodable file names).
std::string quote_text(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", but a text holding
  // both kinds keeps single quotes and escapes the single ones inside.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const auto cp = text::decode_next(s, pos);
    if (!cp) {
      append_hex(out, "\\udc", static_cast<unsigned char>(s[pos]), 2);
      ++pos;
      continue;
    }
    if (*cp == static_cast<char32_t>(quote) || *cp == '\\') {
      out += '\\';
      out += static_cast<char>(*cp);
    } else if (*cp == '\t') {
      out += "\\t";
    } else if (*cp == '\n') {
      out += "\\n";
    } else if (*cp == '\r') {
      out += "\\r";
    } else if (*cp < 0x20 || *cp == 0x7F) {
      append_hex(out, "\\x", *cp, 2);
    } else if (*cp < 0x7F || is_printable(*cp)) {
      // Copies the original bytes from start up to where decoding left pos, so the character needs
      // no encoding again.
      out.append(s.substr(start, pos - start));
    } else if (*cp <= 0xFF) {
      append_hex(out, "\\x", *cp, 2);
    } else if (*cp <= 0xFFFF) {
      append_hex(out, "\\u", *cp, 4);
    } else {
      append_hex(out, "\\U", *cp, 8);
    }
  }
  out += quote;
  return out;
}

// Works on single bytes without decoding, so everything from 0x7F up is escaped: the two bytes of
// a UTF-8 "é" show as \xc3\xa9.
std::string bytes_repr(const Json::binary_t& bytes) {
  std::string out = "b'";
  for (const std::uint8_t b : bytes) {
    if (b == '\'' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      append_hex(out, "\\x", b, 2);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + "'";
}

// as_repr matters only for a string at the top. Items, members and keys inside a container are
// quoted in either mode, so str() of ["a"] is ['a']. Each level of nesting costs one level of
// recursion.
std::string python_text(const Json& value, bool as_repr) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_repr(value.get<double>());
    case Json::value_t::string:
      return as_repr ? quote_text(value.get_ref<const std::string&>())
                     : value.get_ref<const std::string&>();
    case Json::value_t::binary:
      return bytes_repr(value.get_binary());
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        out += python_text(value[i], true);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(key) + ": " + python_text(member, true);
      }
      return out + "}";
    }
  }
  return "None";
}

// Code points in a text, counting stray bytes as one each (formatting must not fail on them).
std::size_t loose_length(std::string_view s) {
  std::size_t count = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so "é" (0xC3 0xA9) counts
  // once.
  for (const char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string loose_prefix(std::string_view s, std::size_t code_points) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < s.size(); ++pos) {
    // Stops at the first byte of the character after the wanted ones, so a valid sequence is not
    // cut. For "aéb" and 2, the loop passes "a" and both bytes of "é" and breaks at "b", with pos
    // at 3. The && keeps seen from growing on continuation bytes.
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80 && seen++ == code_points) break;
  }
  return std::string(s.substr(0, pos));
}

// One conversion specifier: %[flags][width][.precision][length]type.
struct Directive {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  std::size_t width = 0;
  // Empty means no precision was written, which differs from zero: "%s" shows the whole text,
  // "%.0s" shows none of it.
  std::optional<std::size_t> precision;
  char type = 0;
};

// Thrown inside the formatter where Python's % operator would raise; caught before returning.
struct Mismatch {};

// On entry pos is just past the "%"; on return it is just past the type character, where literal
// text resumes.
Directive parse_directive(std::string_view message, std::size_t& pos) {
  Directive directive;
  // Leading zeros are taken here as a flag, so "%05d" sets zero and leaves 5 for the width. "#" is
  // accepted and has no effect.
  for (; pos < message.size(); ++pos) {
    const char c = message[pos];
    if (c == '-') directive.left = true;
    else if (c == '0') directive.zero = true;
    else if (c == '+') directive.plus = true;
    else if (c == ' ') directive.space = true;
    else if (c != '#') break;
  }
  // Gives 0 when there are no digits, so "%d" has width 0 and "%.s" has precision 0. Testing the
  // limit after each digit also keeps n from overflowing.
  const auto number = [&] {
    std::size_t n = 0;
    while (pos < message.size() && message[pos] >= '0' && message[pos] <= '9') {
      n = n * 10 + static_cast<std::size_t>(message[pos++] - '0');
      if (n > 100000) throw Mismatch{};  // a typo, not a layout: do not allocate for it
    }
    return n;
  };
  directive.width = number();
  if (pos < message.size() && message[pos] == '.') {
    ++pos;
    directive.precision = number();
  }
  while (pos < message.size() && (message[pos] == 'h' || message[pos] == 'l' || message[pos] == 'L')) ++pos;
  if (pos >= message.size()) throw Mismatch{};  // "incomplete format"
  // Takes any character, and format_one decides whether it is supported. In "%*d" the type becomes
  // "*", which is refused there.
  directive.type = message[pos++];
  return directive;
}

std::string pad(std::string body, const Directive& directive) {
  // The width counts characters, not bytes, so that accented text lines up. Longer text is
  // returned whole; only a precision shortens.
  const std::size_t length = loose_length(body);
  if (length >= directive.width) return body;
  const std::string fill(directive.width - length, ' ');
  return directive.left ? body + fill : fill + body;
}

// Decimal digits of an integer-valued argument, without sign.
std::pair<bool, std::string> integer_digits(const FormatArg& arg) {
  switch (arg.kind) {
    case FormatArg::Kind::Integer:
    case FormatArg::Kind::Boolean: {
      const bool negative = arg.integer < 0;
      // Negating through unsigned keeps INT64_MIN well defined.
      const std::uint64_t magnitude =
          negative ? 0 - static_cast<std::uint64_t>(arg.integer) : static_cast<std::uint64_t>(arg.integer);
      return {negative, std::to_string(magnitude)};
    }
    case FormatArg::Kind::Real: {
      if (!std::isfinite(arg.real)) throw Mismatch{};
      // Cuts toward zero: -2.7 gives a minus sign and "2". For -0.5 the result is negative zero,
      // which is not below 0, so it prints as "0" without a sign.
      const double whole = std::trunc(arg.real);
      // The largest double has 309 digits before the point and no fraction is asked for, so the
      // conversion fits and needs no error check.
      char buffer[400];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(whole),
                                        std::chars_format::fixed, 0);
      return {whole < 0, std::string(buffer, result.ptr)};
    }
    default:
      // Text and None have no integer form, so "%d" with either sends the whole message to the
      // fallback.
      throw Mismatch{};
  }
}

std::string format_integer(const FormatArg& arg, const Directive& directive) {
  auto [negative, digits] = integer_digits(arg);
  // Precision sets a minimum number of digits and is applied before the zero flag fills the width.
  // "%+08.3d" with 5 goes from "5" to "005", then takes four more zeros to give "+0000005".
  if (directive.precision && digits.size() < *directive.precision) {
    digits.insert(0, *directive.precision - digits.size(), '0');
  }
  const std::string sign = negative ? "-" : directive.plus ? "+" : directive.space ? " " : "";
  // The zeros go in front of the digits and the sign is added afterwards, so -5 under "%05d" is
  // "-0005". A "-" flag turns this off, and pad then adds spaces on the right.
  if (directive.zero && !directive.left && sign.size() + digits.size() < directive.width) {
    digits.insert(0, directive.width - sign.size() - digits.size(), '0');
  }
  return pad(sign + digits, directive);
}

// Has a result for each kind and throws no Mismatch, which matters because the fallback in
// format_printf calls it outside the try block.
std::string str_of(const FormatArg& arg) {
  switch (arg.kind) {
    case FormatArg::Kind::Text: return arg.text;
    case FormatArg::Kind::Integer: return std::to_string(arg.integer);
    case FormatArg::Kind::Real: return float_repr(arg.real);
    case FormatArg::Kind::Boolean: return arg.integer ? "True" : "False";
    case FormatArg::Kind::None: return "None";
  }
  return "None";
}

std::string format_one(const FormatArg& arg, const Directive& directive) {
  switch (directive.type) {
    case 'd':
    case 'i':
    case 'u':
      return format_integer(arg, directive);
    case 's':
    case 'r': {
      std::string body = directive.type == 'r' && arg.kind == FormatArg::Kind::Text ? quote_text(arg.text)
                                                                                : str_of(arg);
      // Cutting comes before padding: "%5.2s" with "abc" gives three spaces and "ab". For "%r" the
      // quotes and escapes count toward the precision too.
      if (directive.precision) body = loose_prefix(body, *directive.precision);
      return pad(std::move(body), directive);
    }
    default:
      throw Mismatch{};  // conversions log messages do not use
  }
}

std::string format_strict(std::string_view message, const std::vector<FormatArg>& args) {
  std::string out;
  std::size_t next_arg = 0;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t percent = message.find('%', pos);
    // When no "%" is left, percent is npos and the count is huge; substr limits it to the rest of
    // the message.
    out.append(message.substr(pos, percent - pos));
    if (percent == std::string_view::npos) break;
    pos = percent + 1;
    // "%%" is settled before any directive is parsed, so it uses up no argument.
    if (pos < message.size() && message[pos] == '%') {
      out += '%';
      ++pos;
      continue;
    }
    // A "%" that ends the message leaves pos at the end, and parse_directive throws for it.
    const Directive directive = parse_directive(message, pos);
    if (next_arg >= args.size()) throw Mismatch{};  // not enough arguments
    out += format_one(args[next_arg++], directive);
  }
  if (next_arg != args.size()) throw Mismatch{};  // not all arguments converted
  return out;
}

}  // namespace

FormatArg::FormatArg(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      kind = Kind::None;
      break;
    case Json::value_t::boolean:
      kind = Kind::Boolean;
      integer = v.get<bool>() ? 1 : 0;
      break;
    case Json::value_t::number_integer:
      kind = Kind::Integer;
      integer = v.get<std::int64_t>();
      break;
    case Json::value_t::number_unsigned:
      if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        kind = Kind::Integer;
        integer = v.get<std::int64_t>();
      } else {
        // As text, such a value no longer fits "%d": 9223372036854775808 there causes a mismatch
        // and appears after the unchanged message.
        kind = Kind::Text;  // beyond int64: %s still shows the exact digits
        text = std::to_string(v.get<std::uint64_t>());
      }
      break;
    case Json::value_t::number_float:
      kind = Kind::Real;
      real = v.get<double>();
      break;
    default:
      kind = Kind::Text;
      // A string keeps its plain form, so "%s" shows it without quotes; arrays and objects become
      // their Python literal text here, once.
      text = python_str(v);
      break;
  }
}

std::string python_str(const Json& value) { return python_text(value, false); }

std::string python_repr(const Json& value) { return python_text(value, true); }

std::string repr_list(const std::vector<std::string>& items, std::size_t shown) {
  std::string out;
  // Three items with shown at 2 give "'a', 'b' and 1 more". The repr form keeps line breaks and
  // control characters in an item from reaching the message raw.
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) out += (i ? ", " : "") + python_repr(items[i]);
  if (items.size() > shown) out += " and " + std::to_string(items.size() - shown) + " more";
  return out;
}

// Python's logging prints a traceback and loses the record when `msg % args` fails. A log call
// here must never fail nor lose what it was given, so any mismatch (too few or too many
// arguments, %d given text, an unknown conversion) writes the message unchanged followed by
// each argument's str() form, separated by single spaces.
std::string format_printf(std::string_view message, const std::vector<FormatArg>& args) {
  // Without arguments the message is not scanned at all: "100%" is fine as it is, and "%%" stays
  // doubled.
  if (args.empty()) return std::string(message);
  try {
    return format_strict(message, args);
  } catch (const Mismatch&) {
    // Starts again from the message, since what format_strict had built is gone. "%d items" with
    // the text "x" comes out as "%d items x".
    std::string out(message);
    for (const FormatArg& arg : args) out += " " + str_of(arg);
    return out;
  }
}

}  // namespace ravik
