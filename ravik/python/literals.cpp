/*
 * Turns the text of Python literal tokens into values: prefix letters into flags, string bodies
 * into UTF-8 text or raw bytes, and number tokens into integers, doubles or decimal text. The raw
 * and bytes flags that parse_prefix sets match the arguments that choose how decode_string_body
 * works. A refused prefix gives nullopt, while the other two entry points throw LiteralError with
 * an offset into the text they were handed. For numbers, scan_digitpart checks digits and
 * underscores first, so without_underscores, make_integer and to_double can take well-formed input
 * for granted.
 */
#include "ravik/python/literals.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace ravik::python::literals {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  // Setting bit 0x20 folds upper case to lower, so 'F' (0x46) becomes 'f' (0x66) and gives 15. The
  // result means nothing unless is_hex accepted the character.
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// Reads exactly `count` hex digits at body[pos...]; nullopt when fewer are there.
std::optional<std::uint32_t> read_hex(std::string_view body, std::size_t pos, int count) {
  // This check keeps body[pos + i] in range below; pos may equal body.size() when the escape
  // letter ends the body.
  if (pos + static_cast<std::size_t>(count) > body.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    char c = body[pos + i];
    if (!is_hex(c)) return std::nullopt;
    // Callers ask for at most 8 digits, which fill 32 bits exactly, so the value cannot wrap.
    value = value * 16 + static_cast<std::uint32_t>(hex_value(c));
  }
  return value;
}

// Unicode character names as \N{...} accepts them: the name proper or a formal alias,
// case-insensitively. Algorithmic names (CJK ideographs, Hangul syllables) included.
std::optional<char32_t> lookup_character_name(std::string_view name) {
  // The copy serves two needs: upper-case letters for the lookup and the terminating null that
  // ICU's C interface reads up to.
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  // ICU searches names and aliases separately, so a proper name wins over an alias. The status is
  // fresh on each round because ICU functions do nothing when handed one that already holds a
  // failure.
  for (UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
    UErrorCode status = U_ZERO_ERROR;
    UChar32 cp = u_charFromName(choice, upper.c_str(), &status);
    if (U_SUCCESS(status) && cp >= 0) return static_cast<char32_t>(cp);
  }
  return std::nullopt;
}

}  // namespace

std::optional<StringPrefix> parse_prefix(std::string_view letters) {
  StringPrefix prefix;
  // No accepted prefix is longer than two letters. An empty one passes and leaves every flag
  // false.
  if (letters.size() > 2) return std::nullopt;
  for (char c : letters) {
    switch (lower(c)) {
      case 'r':
        if (prefix.raw) return std::nullopt;
        prefix.raw = true;
        break;
      case 'b':
        if (prefix.bytes) return std::nullopt;
        prefix.bytes = true;
        break;
      case 'f':
      case 't':
        // f and t share this flag, so ff, tt and ft are all refused by one test; template_string
        // then tells the two kinds apart.
        if (prefix.format) return std::nullopt;
        prefix.format = true;
        prefix.template_string = lower(c) == 't';
        break;
      case 'u':
        if (letters.size() != 1) return std::nullopt;
        prefix.unicode = true;
        break;
      default:
        return std::nullopt;
    }
  }
  // Tested after the loop so that the order of the letters does not matter: bf and fb both end
  // here, while rb and fr pass.
  if (prefix.bytes && prefix.format) return std::nullopt;
  return prefix;
}

namespace {

// The UTF-8 form of a code point; surrogates (from \ud800-style escapes) in the generalised
// three-byte form, since a Python str may hold them.
void append_code_point(std::string& out, char32_t cp) {
  // There is no range check here; callers must pass at most 0x10FFFF. As an example of the
  // three-byte form, 0x20AC gives E2 82 AC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void decode_string_body(std::string_view body, bool raw, bool bytes, std::string& out) {
  // The whole body is checked before anything is appended, so this error leaves out unchanged and
  // takes precedence over a bad escape. It applies to raw bytes too.
  if (bytes) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (static_cast<unsigned char>(body[i]) >= 0x80) {
        throw LiteralError("bytes can only contain ASCII literal characters", i);
      }
    }
  }
  if (raw) {
    out.append(body);
    return;
  }
  // i marks the first byte not yet consumed. Plain runs are copied whole and escapes one at a
  // time, so an escape error leaves the part already decoded in out.
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t backslash = body.find('\\', i);
    if (backslash == std::string_view::npos) {
      out.append(body.substr(i));
      return;
    }
    out.append(body.substr(i, backslash - i));
    std::size_t pos = backslash + 1;
    if (pos >= body.size()) {  // cannot happen for a closed literal; keep the backslash
      out.push_back('\\');
      return;
    }
    char c = body[pos];
    // i now stands just past the escape letter; cases that read more advance it further. backslash
    // stays put as the offset for errors.
    i = pos + 1;
    switch (c) {
      // A backslash before a line feed joins the two lines and adds nothing to the value.
      case '\n': break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        std::uint32_t value = static_cast<std::uint32_t>(c - '0');
        // Takes at most two more octal digits, so \1012 is 'A' (1*64 + 0*8 + 1 = 65) followed by a
        // plain '2'.
        for (int k = 0; k < 2 && i < body.size() && body[i] >= '0' && body[i] <= '7'; ++k, ++i) {
          value = value * 8 + static_cast<std::uint32_t>(body[i] - '0');
        }
        if (bytes) {
          // Three octal digits reach 511, so the mask keeps the low byte: \400 is 256 and becomes
          // 0 in bytes, but U+0100 in text.
          out.push_back(static_cast<char>(value & 0xFF));
        } else {
          append_code_point(out, value);
        }
        break;
      }
      case 'x': {
        auto value = read_hex(body, i, 2);
        if (!value) {
          throw LiteralError(bytes ? "(value error) invalid \\x escape"
                                   : "(unicode error) 'unicodeescape' codec can't decode bytes: "
                                     "truncated \\xXX escape",
                             backslash);
        }
        i += 2;
        // The same escape differs by kind: \xe9 is the single byte E9 in bytes, but the code point
        // U+00E9, stored as C3 A9, in text.
        if (bytes) {
          out.push_back(static_cast<char>(*value));
        } else {
          append_code_point(out, *value);
        }
        break;
      }
      case 'u':
      case 'U': {
        // Only the backslash and letter are written here; whatever follows is copied by the next
        // round as ordinary text.
        if (bytes) {
          out.push_back('\\');
          out.push_back(c);
          break;
        }
        int count = c == 'u' ? 4 : 8;
        auto value = read_hex(body, i, count);
        if (!value) {
          throw LiteralError(c == 'u' ? "(unicode error) 'unicodeescape' codec can't decode bytes: "
                                        "truncated \\uXXXX escape"
                                      : "(unicode error) 'unicodeescape' codec can't decode bytes: "
                                        "truncated \\UXXXXXXXX escape",
                             backslash);
        }
        // Eight digits can spell values up to 0xFFFFFFFF, beyond what append_code_point can
        // encode. The four-digit form never gets this far.
        if (*value > 0x10FFFF) {
          throw LiteralError(
              "(unicode error) 'unicodeescape' codec can't decode bytes: illegal Unicode character",
              backslash);
        }
        i += static_cast<std::size_t>(count);
        append_code_point(out, *value);
        break;
      }
      case 'N': {
        if (bytes) {
          out.push_back('\\');
          out.push_back('N');
          break;
        }
        // A missing opening brace is folded into the same npos as a missing closing one; close ==
        // i + 1 means the name is empty.
        std::size_t close = i < body.size() && body[i] == '{' ? body.find('}', i) : std::string_view::npos;
        if (close == std::string_view::npos || close == i + 1) {
          throw LiteralError(
              "(unicode error) 'unicodeescape' codec can't decode bytes: malformed \\N character escape",
              backslash);
        }
        auto cp = lookup_character_name(body.substr(i + 1, close - i - 1));
        if (!cp) {
          throw LiteralError(
              "(unicode error) 'unicodeescape' codec can't decode bytes: unknown Unicode character name",
              backslash);
        }
        append_code_point(out, *cp);
        i = close + 1;
        break;
      }
      default:
        // Unknown escapes keep their backslash (CPython only warns).
        out.push_back('\\');
        // c may be the first byte of a multi-byte character. Its remaining bytes are never a
        // backslash, so the next plain run copies them intact.
        out.push_back(c);
        break;
    }
  }
}

namespace {

// digitpart: digit (["_"] digit)*, starting at text[pos]; returns the end or npos.
std::size_t scan_digitpart(std::string_view text, std::size_t pos, bool (*is_valid)(char)) {
  if (pos >= text.size() || !is_valid(text[pos])) return std::string_view::npos;
  ++pos;
  while (pos < text.size()) {
    if (is_valid(text[pos])) {
      ++pos;
    } else if (text[pos] == '_' && pos + 1 < text.size() && is_valid(text[pos + 1])) {
      // An underscore is consumed only together with the digit after it. For "1__2" or "1_" the
      // scan stops at 1, and the caller refuses the token because of what is left over.
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

bool octal_digit(char c) { return c >= '0' && c <= '7'; }
bool binary_digit(char c) { return c == '0' || c == '1'; }
bool decimal_digit(char c) { return is_digit(c); }
bool hex_digit(char c) { return is_hex(c); }

std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

double to_double(const std::string& text) {
  double value = 0;
  // from_chars leaves value untouched when the result is out of range, so without the fallback
  // below 1e400 would come out as 0.
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Overflow gives infinity and underflow zero, as float() does.
    return std::strtod(text.c_str(), nullptr);
  }
  return value;
}

// An integer in `base` from its digits (no underscores), as 64-bit value or decimal text.
ConstantValue make_integer(const std::string& digits, int base, std::string& storage) {
  ConstantValue value;
  value.type = ConstantValue::Type::Int;
  std::uint64_t acc = 0;
  bool overflow = false;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(hex_value(c));
    // Tests acc * base + d against INT64_MAX without computing it, since the product itself could
    // wrap. For 9223372036854775808 the last step compares 922337203685477580 with (INT64_MAX - 8)
    // / 10 = 922337203685477579 and reports overflow; with a final 7 it still fits.
    if (acc > (static_cast<std::uint64_t>(INT64_MAX) - d) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      break;
    }
    acc = acc * static_cast<std::uint64_t>(base) + d;
  }
  if (!overflow) {
    value.integer = static_cast<std::int64_t>(acc);
    return value;
  }
  // Base conversion into decimal limbs of 10^9, least significant first.
  std::vector<std::uint32_t> limbs{0};
  // Starts again from the first digit, as acc holds only a partial value. Each digit multiplies
  // the whole number by base and adds itself, so the time grows with the square of the length.
  for (char c : digits) {
    std::uint64_t carry = static_cast<std::uint64_t>(hex_value(c));
    for (std::uint32_t& limb : limbs) {
      // A limb stays below 10^9 and base is at most 16, so the product plus carry is far inside 64
      // bits.
      std::uint64_t v = static_cast<std::uint64_t>(limb) * static_cast<std::uint64_t>(base) + carry;
      limb = static_cast<std::uint32_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000u));
      carry /= 1000000000u;
    }
  }
  // storage is replaced, and only on this path; a value that fits in 64 bits leaves it alone.
  storage = std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs[i]);
    // Lower limbs need their leading zeros back: limbs {5, 1} must read 1000000005, not 15. The
    // top limb is written without padding.
    storage.append(9 - part.size(), '0');
    storage += part;
  }
  value.type = ConstantValue::Type::BigInt;
  value.text = storage;
  return value;
}

}  // namespace

ConstantValue parse_number(std::string_view token, std::string& storage) {
  // Every number error is reported at offset 0, the start of the token. The declared return type
  // lets callers write return fail(...) although it always throws.
  auto fail = [&](const char* message) -> ConstantValue { throw LiteralError(message, 0); };
  if (token.size() >= 2 && token[0] == '0' && (lower(token[1]) == 'x' || lower(token[1]) == 'o' ||
                                               lower(token[1]) == 'b')) {
    char radix = lower(token[1]);
    bool (*valid)(char) = radix == 'x' ? hex_digit : radix == 'o' ? octal_digit : binary_digit;
    std::size_t pos = 2;
    // One underscore may follow the radix letter, as in 0x_ff. A bare 0x makes the scan return
    // npos, which differs from the size and so fails below.
    if (pos < token.size() && token[pos] == '_') ++pos;
    std::size_t end = scan_digitpart(token, pos, valid);
    if (end != token.size()) {
      return fail(radix == 'x' ? "invalid hexadecimal literal"
                  : radix == 'o' ? "invalid octal literal"
                                 : "invalid binary literal");
    }
    return make_integer(without_underscores(token.substr(2)), radix == 'x' ? 16 : radix == 'o' ? 8 : 2,
                        storage);
  }
  // Decimal integer, float or imaginary.
  std::size_t pos = 0;
  // Gives npos for a token such as .5, which is acceptable only if a point and a fraction follow.
  std::size_t int_end = scan_digitpart(token, 0, decimal_digit);
  bool has_int = int_end != std::string_view::npos;
  if (has_int) pos = int_end;
  bool is_float = false;
  if (pos < token.size() && token[pos] == '.') {
    is_float = true;
    ++pos;
    std::size_t frac_end = scan_digitpart(token, pos, decimal_digit);
    // Digits may be absent on one side of the point but not both: 1. and .5 pass, a lone point
    // does not.
    if (frac_end != std::string_view::npos) {
      pos = frac_end;
    } else if (!has_int) {
      return fail("invalid decimal literal");
    }
  } else if (!has_int) {
    return fail("invalid decimal literal");
  }
  if (pos < token.size() && lower(token[pos]) == 'e') {
    std::size_t exp = pos + 1;
    if (exp < token.size() && (token[exp] == '+' || token[exp] == '-')) ++exp;
    std::size_t exp_end = scan_digitpart(token, exp, decimal_digit);
    // Once an e is seen, digits must follow, so 1e and 1e+ are refused.
    if (exp_end == std::string_view::npos) return fail("invalid decimal literal");
    is_float = true;
    pos = exp_end;
  }
  bool imaginary = false;
  if (pos < token.size() && lower(token[pos]) == 'j') {
    imaginary = true;
    ++pos;
  }
  // Catches whatever the scans stopped at, such as the second underscore in 1__2 or letters after
  // the digits.
  if (pos != token.size()) return fail("invalid decimal literal");

  std::string clean = without_underscores(token.substr(0, imaginary ? token.size() - 1 : token.size()));
  ConstantValue value;
  // Decided before the float and leading-zero tests, so 010j is accepted although 010 is not.
  if (imaginary) {
    value.type = ConstantValue::Type::Complex;
    value.imag = to_double(clean);
    return value;
  }
  if (is_float) {
    value.type = ConstantValue::Type::Float;
    value.real = to_double(clean);
    return value;
  }
  // A decimal integer may not start with 0 unless it is all zeros.
  if (clean.size() > 1 && clean[0] == '0' && clean.find_first_not_of('0') != std::string::npos) {
    return fail(
        "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal "
        "integers");
  }
  return make_integer(clean, 10, storage);
}

}  // namespace ravik::python::literals
