#include "ravik/python/source_scan.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>

#include "ravik/python/literals.h"

namespace ravik::python::detail {
namespace {

constexpr int kMaxIndentLevels = 100;
constexpr std::size_t kMaxBracketDepth = 200;
// f- and t-strings nested in each other's replacement fields.
constexpr int kMaxFormatStringDepth = 150;

// Sets a counter back to its value at construction when the scope ends, on every path out.
template <typename T>
class Restore {
 public:
  explicit Restore(T& counter) : counter_(counter), saved_(counter) {}
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;
  ~Restore() { counter_ = saved_; }

 private:
  T& counter_;
  T saved_;
};

bool is_ascii_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string hex4(char32_t cp) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
  return buffer;
}

bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string invalid_character_message(char32_t cp, std::string_view utf8) {
  if (!is_printable(cp)) return "invalid non-printable character " + hex4(cp);
  return "invalid character '" + std::string(utf8) + "' (" + hex4(cp) + ")";
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  ScanResult run() {
    indents_.push_back({0, 0});
    at_line_start_ = true;
    while (!result_.error && pos_ < text_.size()) {
      if (at_line_start_) {
        at_line_start_ = false;
        indentation();
        continue;
      }
      token();
    }
    if (!result_.error && !brackets_.empty()) {
      fail(brackets_.back().lineno, std::string("'") + brackets_.back().bracket + "' was never closed", false);
    }
    return std::move(result_);
  }

 private:
  struct Bracket {
    char bracket;
    int lineno;
    bool subscript = false;
    bool type_params = false;
    int open_lambdas = 0;  // lambdas directly inside whose ":" is still to come
  };
  // What the last token leaves room for: a unary star may begin a tuple item after an opener
  // (",", "=", an augmented assignment, ":", return, yield, for, in, a subscript's "[") or at
  // the start of a statement.
  enum class Prev { StatementStart, Opener, Operand, Other };
  enum class Definition { None, Keyword, Name };
  struct Indent {
    int col;
    int altcol;
  };
  using Span = std::pair<std::uint32_t, std::uint32_t>;

  void fail(int lineno, std::string message, bool from_tokenizer = true) {
    if (!result_.error) result_.error = ScanError{lineno, std::move(message), from_tokenizer};
  }

  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  void indentation() {
    int col = 0;
    int altcol = 0;
    // A line continued from its indentation is indented to its first backslash's column (any
    // but the first), the blanks of the next line counted on as if no line feed came between.
    int continued_col = 0;
    const auto line_start = static_cast<std::uint32_t>(pos_);
    bool continued = false;
    std::optional<std::uint32_t> deciding_backslash;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\\' && peek(1) == '\n') {
        continued = true;
        if (continued_col == 0) continued_col = col;
        if (continued_col != 0 && !deciding_backslash) deciding_backslash = static_cast<std::uint32_t>(pos_);
        pos_ += 2;
        ++line_;
        if (pos_ >= text_.size()) fail(line_ - 1, "unexpected EOF while parsing");
        continue;
      }
      if (c == ' ') {
        ++col;
        ++altcol;
      } else if (c == '\t') {
        col = (col / 8 + 1) * 8;
        ++altcol;
      } else if (c == '\f') {
        col = altcol = 0;
      } else {
        break;
      }
      ++pos_;
    }
    if (continued) {
      const auto content = static_cast<std::uint32_t>(pos_);
      result_.continued_indentations.push_back({line_start, deciding_backslash.value_or(content), content});
    }
    char c = peek();
    if (pos_ >= text_.size() || c == '#' || c == '\n' || !brackets_.empty()) return;
    if (continued_col != 0) col = altcol = continued_col;
    const Indent& top = indents_.back();
    if (col == top.col) {
      if (altcol != top.altcol) fail(line_, "inconsistent use of tabs and spaces in indentation");
    } else if (col > top.col) {
      if (static_cast<int>(indents_.size()) >= kMaxIndentLevels) {
        fail(line_, "too many levels of indentation");
        return;
      }
      if (altcol <= top.altcol) fail(line_, "inconsistent use of tabs and spaces in indentation");
      indents_.push_back({col, altcol});
      result_.indent_lines.push_back(line_);
    } else {
      while (indents_.size() > 1 && col < indents_.back().col) indents_.pop_back();
      if (col != indents_.back().col) {
        fail(line_, "unindent does not match any outer indentation level");
      } else if (altcol != indents_.back().altcol) {
        fail(line_, "inconsistent use of tabs and spaces in indentation");
      }
    }
  }

  void newline() {
    if (!brackets_.empty() && next_line_left_of_block()) {
      result_.bracket_line_feeds.push_back(static_cast<std::uint32_t>(pos_));
    }
    if (brackets_.empty()) {
      result_.line_ends.push_back(static_cast<std::uint32_t>(pos_));
      prev_ = Prev::StatementStart;
      star_ = kNoStar;
      star_after_default_ = false;
      except_header_ = false;
      at_line_start_ = true;
    }
    ++pos_;
    ++line_;
  }

  // Whether the first line after the line feed at pos_ that holds code begins left of the
  // current block. Every line feed before that line gets the same answer, so the look ahead
  // runs once for them all.
  bool next_line_left_of_block() {
    if (pos_ < look_ahead_.code_start) return look_ahead_.left_of_block;
    std::size_t at = pos_ + 1;
    int col = 0;
    while (at < text_.size()) {
      char c = text_[at];
      if (c == ' ') {
        ++col;
      } else if (c == '\t') {
        col = (col / 8 + 1) * 8;
      } else if (c == '\f') {
        col = 0;
      } else if (c == '#') {
        while (at < text_.size() && text_[at] != '\n') ++at;
        continue;
      } else if (c == '\n') {
        col = 0;
      } else {
        break;
      }
      ++at;
    }
    look_ahead_ = {at, at < text_.size() && col < indents_.back().col};
    return look_ahead_.left_of_block;
  }

  void comment() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    result_.comments.emplace_back(static_cast<std::uint32_t>(start),
                                  static_cast<std::uint32_t>(pos_));
  }

  void token() {
    char c = text_[pos_];
    switch (c) {
      case ' ': case '\t': case '\f':
        ++pos_;
        return;
      case '\n':
        newline();
        return;
      case '#':
        comment();
        return;
      case '\\':
        if (peek(1) == '\n') {
          pos_ += 2;
          ++line_;
          if (pos_ >= text_.size()) fail(line_ - 1, "unexpected EOF while parsing");
        } else if (pos_ + 1 >= text_.size()) {
          fail(line_, "unexpected EOF while parsing");
        } else {
          fail(line_, "unexpected character after line continuation character");
        }
        return;
      default:
        break;
    }
    Definition definition = definition_;
    definition_ = Definition::None;
    bool after_default = after_default_;
    after_default_ = false;
    std::size_t header_comma = header_comma_;
    header_comma_ = kNoComma;
    std::optional<Span> name = name_;
    name_.reset();
    bool after_dot_or_star = after_dot_or_star_;
    after_dot_or_star_ = false;
    bool star_hidden = false;
    if (star_ != kNoStar) {
      star_hidden = hides_star_before(c) || star_after_default_;
      if (star_hidden) {
        result_.hidden_stars.push_back({static_cast<std::uint32_t>(star_), static_cast<std::uint32_t>(pos_)});
      }
      star_ = kNoStar;
      star_after_default_ = false;
    }
    switch (c) {
      case '\'': case '"':
        string_token(pos_);
        prev_ = Prev::Operand;
        return;
      case '(': case '[': case '{': {
        if (!room_for_bracket()) return;
        bool subscript = c == '[' && prev_ == Prev::Operand;
        if (subscript && name) result_.subscripted_names.push_back(*name);
        brackets_.push_back({c, line_, subscript, c == '[' && definition == Definition::Name});
        prev_ = subscript ? Prev::Opener : Prev::Other;
        ++pos_;
        return;
      }
      case ')': case ']': case '}':
        close_bracket(c);
        prev_ = Prev::Operand;
        return;
      default:
        break;
    }
    if ((c >= '0' && c <= '9') || (c == '.' && peek(1) >= '0' && peek(1) <= '9')) {
      number();
      prev_ = Prev::Operand;
      return;
    }
    if (is_ascii_identifier_char(c) || static_cast<unsigned char>(c) >= 0x80) {
      // A simple statement may also follow a compound header's ":" (`if c: type X[T = int] = T`);
      // a name after any other opener outside brackets cannot begin a definition anyway.
      bool statement_start =
          prev_ == Prev::StatementStart || (prev_ == Prev::Opener && brackets_.empty());
      std::size_t start = pos_;
      bool is_word = identifier_or_prefixed_string();
      std::string_view word = text_.substr(start, pos_ - start);
      if (prev_ == Prev::Operand || prev_ == Prev::Other) {
        definition_ = follow_definition(definition, word, statement_start);
      }
      if (is_word && prev_ == Prev::Operand && definition != Definition::Keyword &&
          (!after_dot_or_star || star_hidden) && may_hide_name(word)) {
        name_ = Span(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_));
      }
      if (statement_start && text_.substr(start, pos_ - start) == "except") except_header_ = true;
      if (!brackets_.empty() && brackets_.back().type_params &&
          text_.substr(start, pos_ - start) == "lambda") {
        ++brackets_.back().open_lambdas;
      }
      return;
    }
    static constexpr std::string_view kOperatorChars = "+-*/%@&|^~<>=!.,:;";
    if (kOperatorChars.find(c) != std::string_view::npos) {
      operator_token(after_default, header_comma);
      return;
    }
    if (c == '$' || c == '?' || c == '`') {
      fail(line_, "invalid syntax", false);
      return;
    }
    fail(line_, invalid_character_message(static_cast<unsigned char>(c), text_.substr(pos_, 1)));
  }

  // `after_default`: the token before is the "=" of a type parameter's default.
  // `header_comma`: the token before is a comma outside brackets in an except clause's header.
  void operator_token(bool after_default, std::size_t header_comma) {
    static constexpr std::string_view kLongOperators[] = {
        "**=", "//=", ">>=", "<<=", "...", "->", "**", "//", ">>", "<<", "<=", ">=", "==", "!=",
        ":=", "+=", "-=", "*=", "/=", "%=", "@=", "&=", "|=", "^="};
    std::string_view rest = text_.substr(pos_);
    std::string_view op = rest.substr(0, 1);
    for (std::string_view candidate : kLongOperators) {
      if (rest.substr(0, candidate.size()) == candidate) {
        op = candidate;
        break;
      }
    }
    bool assigns = op == "=" || (op.size() > 1 && op.back() == '=' && op != "==" && op != "<=" &&
                                 op != ">=" && op != "!=" && op != ":=");
    if (op == ":" && !brackets_.empty() && brackets_.back().open_lambdas > 0) {
      --brackets_.back().open_lambdas;
    } else if (op == "=" && !brackets_.empty() && brackets_.back().type_params &&
               brackets_.back().open_lambdas == 0) {
      result_.type_param_defaults.push_back(static_cast<std::uint32_t>(pos_));
      after_default_ = true;
    }
    if (except_header_ && brackets_.empty()) {
      if (op == ",") header_comma_ = pos_;
      if (op == ":") {
        if (header_comma != kNoComma)
          result_.except_trailing_commas.push_back(static_cast<std::uint32_t>(header_comma));
        except_header_ = false;
      }
    }
    after_dot_or_star_ = op == "." || op == "*" || op == "**";
    if (op == "*" && after_default) {
      // The unpacked default of a TypeVarTuple (`[*Ts = *tuple[int]]`), which the grammar
      // cannot read after the ":" it is shown.
      star_ = pos_;
      star_after_default_ = true;
    } else if (op == "*" && (prev_ == Prev::Opener || prev_ == Prev::StatementStart) &&
        (brackets_.empty() || brackets_.back().subscript)) {
      star_ = pos_;
    }
    prev_ = op == ";" ? Prev::StatementStart
            : op == "," || op == ":" || assigns ? Prev::Opener
            : op == "..." ? Prev::Operand
                          : Prev::Other;
    pos_ += op.size();
  }

  // Whether the token at pos_, starting with `c`, is an operand the grammar cannot take after a
  // star. Names, attributes, subscripts and calls after a star it does read.
  bool hides_star_before(char c) const {
    if (c == '\n') return false;
    if (std::string_view("([{'\"0123456789-+~.").find(c) != std::string_view::npos) return true;
    std::size_t end = pos_;
    while (end < text_.size() && is_ascii_identifier_char(text_[end])) ++end;
    std::string_view word = text_.substr(pos_, end - pos_);
    if (end < text_.size() && (text_[end] == '\'' || text_[end] == '"') && literals::parse_prefix(word)) return true;
    if (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) return false;
    return word == "None" || word == "True" || word == "False" || word == "await" ||
           word == "not" || word == "lambda";
  }

  void close_bracket(char c) {
    char expected = c == ')' ? '(' : c == ']' ? '[' : '{';
    if (brackets_.empty()) {
      fail(line_, std::string("unmatched '") + c + "'");
      return;
    }
    if (brackets_.back().bracket != expected) {
      std::string message = std::string("closing parenthesis '") + c +
                            "' does not match opening parenthesis '" + brackets_.back().bracket + "'";
      if (brackets_.back().lineno != line_) {
        message += " on line " + std::to_string(brackets_.back().lineno);
      }
      fail(line_, std::move(message));
      return;
    }
    brackets_.pop_back();
    ++pos_;
  }

  // Numbers as CPython's tokenizer reads them, with its messages for malformed ones.
  void number() {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto digits = [&](auto&& valid) -> bool {  // digit (["_"] digit)*; false on a stray "_"
      while (true) {
        while (pos_ < text_.size() && valid(text_[pos_])) ++pos_;
        if (peek() != '_') return true;
        ++pos_;
        if (!valid(peek())) return false;
      }
    };
    char c = peek();
    if (c == '0' && std::string_view("xXoObB").find(peek(1)) != std::string_view::npos && peek(1) != '\0') {
      char radix = static_cast<char>(peek(1) | 0x20);
      pos_ += 2;
      const char* name = radix == 'x' ? "hexadecimal" : radix == 'o' ? "octal" : "binary";
      auto valid = [radix, &is_digit](char d) {
        if (radix == 'x') return is_digit(d) || ((d | 0x20) >= 'a' && (d | 0x20) <= 'f');
        return radix == 'o' ? (d >= '0' && d <= '7') : (d == '0' || d == '1');
      };
      if (peek() == '_') ++pos_;
      if (!valid(peek())) {
        if (radix != 'x' && is_digit(peek())) {
          fail(line_, std::string("invalid digit '") + peek() + "' in " + name + " literal");
        } else {
          fail(line_, std::string("invalid ") + name + " literal");
        }
        return;
      }
      if (!digits(valid)) {
        fail(line_, std::string("invalid ") + name + " literal");
        return;
      }
      if (radix != 'x' && is_digit(peek())) {
        fail(line_, std::string("invalid digit '") + peek() + "' in " + name + " literal");
        return;
      }
      end_of_number(name);
      return;
    }
    bool leading_zero = c == '0';
    bool nonzero_after_zero = false;
    if (c != '.') {
      std::size_t start = pos_;
      if (!digits(is_digit)) {
        fail(line_, "invalid decimal literal");
        return;
      }
      if (leading_zero) {
        for (std::size_t i = start; i < pos_; ++i) nonzero_after_zero |= text_[i] != '0' && text_[i] != '_';
      }
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      if (is_digit(peek()) && !digits(is_digit)) {
        fail(line_, "invalid decimal literal");
        return;
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t mark = pos_;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) {
        // "1else" is the number 1 followed by a keyword; "1ex" is malformed.
        pos_ = mark;
        end_of_number("decimal");
        return;
      }
      if (!digits(is_digit)) {
        fail(line_, "invalid decimal literal");
        return;
      }
      is_float = true;
    }
    if (peek() == 'j' || peek() == 'J') {
      ++pos_;
      end_of_number("imaginary");
      return;
    }
    if (!is_float && nonzero_after_zero) {
      fail(line_,
           "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal "
           "integers");
      return;
    }
    end_of_number("decimal");
  }

  // A number may be followed directly by a keyword that can follow an expression ("1if x
  // else 2"), but by no other identifier character.
  void end_of_number(const char* kind) {
    char c = peek();
    if (!is_ascii_identifier_char(c) && static_cast<unsigned char>(c) < 0x80) return;
    static constexpr std::string_view kKeywords[] = {"and", "else", "for", "if", "in", "is", "not", "or"};
    std::string_view rest = text_.substr(pos_);
    for (std::string_view keyword : kKeywords) {
      if (rest.substr(0, keyword.size()) == keyword) return;
    }
    fail(line_, std::string("invalid ") + kind + " literal");
  }

  // True for a name, false for a string with a prefix.
  bool identifier_or_prefixed_string() {
    std::size_t start = pos_;
    bool ascii = true;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (is_ascii_identifier_char(c)) {
        ++pos_;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        ++pos_;
      } else {
        break;
      }
    }
    std::string_view word = text_.substr(start, pos_ - start);
    char next = peek();
    if (ascii && (next == '\'' || next == '"') && literals::parse_prefix(word)) {
      string_token(start);
      prev_ = Prev::Operand;
      return false;
    }
    if (!ascii) verify_identifier(word);
    prev_ = word_kind(word);
    return true;
  }

  // Whether a name before "[" may be shown as a number (see ScanResult::subscripted_names).
  static bool may_hide_name(std::string_view word) {
    static constexpr std::string_view kKept[] = {"None", "True", "False", "match", "case"};
    return std::find(std::begin(kKept), std::end(kKept), word) == std::end(kKept);
  }

  // Where a word leaves the header of a definition that may take type parameters: `def`,
  // `class` or the soft keyword `type` at the start of a statement, then the defined name.
  static Definition follow_definition(Definition before, std::string_view word,
                                      bool statement_start) {
    if (before == Definition::Keyword) return Definition::Name;
    bool keyword = word == "def" || word == "class" || (word == "type" && statement_start);
    return keyword ? Definition::Keyword : Definition::None;
  }

  static Prev word_kind(std::string_view word) {
    static constexpr std::string_view kOpeners[] = {"return", "yield", "for", "in"};
    static constexpr std::string_view kKeywords[] = {
        "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del", "elif",
        "else", "except", "finally", "from", "global", "if", "import", "is", "lambda", "nonlocal",
        "not", "or", "pass", "raise", "try", "while", "with"};
    for (std::string_view opener : kOpeners) {
      if (word == opener) return Prev::Opener;
    }
    for (std::string_view keyword : kKeywords) {
      if (word == keyword) return Prev::Other;
    }
    return Prev::Operand;
  }

  void verify_identifier(std::string_view word) {
    std::size_t i = 0;
    bool first = true;
    while (i < word.size()) {
      std::size_t char_start = i;
      UChar32 cp;
      U8_NEXT(word.data(), i, word.size(), cp);
      bool ok = first ? (cp == '_' || u_hasBinaryProperty(cp, UCHAR_XID_START))
                      : u_hasBinaryProperty(cp, UCHAR_XID_CONTINUE);
      if (!ok) {
        fail(line_, invalid_character_message(static_cast<char32_t>(cp),
                                              word.substr(char_start, i - char_start)));
        return;
      }
      first = false;
    }
  }

  // One string token from its prefix at `start` (pos_ is at the opening quote) to after its
  // closing quote. Since 3.12 the replacement fields of f- and t-strings are code: they may hold
  // strings with the same quotes, comments and line feeds, so the token's end is found by
  // reading them as code.
  void string_token(std::size_t start) {
    auto prefix = literals::parse_prefix(text_.substr(start, pos_ - start));
    if (string_body(prefix.value_or(literals::StringPrefix{}))) {
      result_.strings.emplace_back(static_cast<std::uint32_t>(start),
                                   static_cast<std::uint32_t>(pos_));
    }
  }

  // From the opening quote at pos_ to after the closing one; false (after failing) when the
  // text ends first.
  bool string_body(const literals::StringPrefix& prefix) {
    Restore<int> depth(format_string_depth_);
    if (prefix.format && ++format_string_depth_ >= kMaxFormatStringDepth) {
      fail(line_, "too many nested f-strings or t-strings");
      return false;
    }
    char quote = text_[pos_];
    bool triple = peek(1) == quote && peek(2) == quote;
    int start_line = line_;
    pos_ += triple ? 3 : 1;
    auto unterminated = [&] {
      fail(start_line, std::string(triple ? "unterminated triple-quoted string literal"
                                          : "unterminated string literal") +
                           " (detected at line " + std::to_string(line_) + ")");
      return false;
    };
    while (true) {
      if (pos_ >= text_.size()) return unterminated();
      char c = text_[pos_];
      if (c == '\\') {
        char next = peek(1);
        if (prefix.format && (next == '{' || next == '}')) {
          ++pos_;  // not an escape: the brace keeps its meaning
          continue;
        }
        if (prefix.format && !prefix.raw && next == 'N' && peek(2) == '{') {
          std::size_t close = text_.find('}', pos_);
          pos_ = close == std::string_view::npos ? text_.size() : close + 1;
          continue;
        }
        if (next == '\n') ++line_;
        pos_ += 2;
        continue;
      }
      if (c == '\n') {
        if (!triple) {
          fail(start_line, "unterminated string literal (detected at line " + std::to_string(line_) + ")");
          return false;
        }
        ++line_;
        ++pos_;
        continue;
      }
      if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
        pos_ += triple ? 3 : 1;
        return true;
      }
      if (prefix.format && (c == '{' || c == '}')) {
        if (peek(1) == c) {
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (c == '{' && !replacement_field(quote, triple, prefix.raw)) {
          return result_.error ? false : unterminated();
        }
        continue;
      }
      ++pos_;
    }
  }

  // The code of a replacement field after its "{", up to and including its "}" (true), or up
  // to the enclosing string's closing quote or the end of the text (false).
  bool replacement_field(char quote, bool triple, bool raw) {
    // The field's own "{" and the brackets inside it count towards the nesting limit.
    Restore<std::size_t> brackets(field_brackets_);
    if (!room_for_bracket()) return false;
    ++field_brackets_;
    int depth = 0;
    bool item_start = true;  // at the field's top: its start, or just after a ","
    auto closes = [&] {
      return text_[pos_] == quote && (!triple || (peek(1) == quote && peek(2) == quote));
    };
    while (pos_ < text_.size() && !result_.error) {
      char c = text_[pos_];
      bool was_item_start = item_start;
      if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\\') item_start = c == ',';
      if (c == '\n') {
        // Once the f-string holds a string, the grammar takes a line left of the block for the
        // block's end here as it does in brackets.
        if (next_line_left_of_block()) result_.bracket_line_feeds.push_back(static_cast<std::uint32_t>(pos_));
        ++line_;
        ++pos_;
      } else if (c == '#') {
        comment();
      } else if (c == '*' && was_item_start && depth == 0 && peek(1) != '*') {
        hide_star_in_field();
      } else if (c == '\'' || c == '"') {
        if (!string_body(literals::StringPrefix{})) return false;
      } else if (is_ascii_identifier_char(c)) {
        std::size_t start = pos_;
        while (pos_ < text_.size() && is_ascii_identifier_char(text_[pos_])) ++pos_;
        auto prefix = literals::parse_prefix(text_.substr(start, pos_ - start));
        bool quoted = pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"');
        if (quoted && prefix && !string_body(*prefix)) return false;
      } else if (c == '(' || c == '[' || c == '{') {
        if (!room_for_bracket()) return false;
        ++depth;
        ++field_brackets_;
        ++pos_;
      } else if ((c == ')' || c == ']') && depth > 0) {
        --depth;
        --field_brackets_;
        ++pos_;
      } else if (c == '}') {
        ++pos_;
        if (depth-- == 0) return true;
        --field_brackets_;
      } else if (c == ':' && depth == 0) {
        ++pos_;
        if (peek() == '=') result_.specifier_equals.push_back(static_cast<std::uint32_t>(pos_));
        return format_spec(quote, triple, raw, closes);
      } else {
        ++pos_;
      }
    }
    return false;
  }

  // A star that begins an item at a field's top, before an operand the grammar cannot take
  // after a star (`f"{*(a, b)}"`, `f"{a, *[b]}"`), is hidden as it is in statements.
  void hide_star_in_field() {
    std::size_t star = pos_++;
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    if (pos_ < text_.size() && hides_star_before(text_[pos_])) {
      result_.hidden_stars.push_back({static_cast<std::uint32_t>(star), static_cast<std::uint32_t>(pos_)});
    }
  }

  // A format specifier after its ":", up to and including the field's "}"; its "{" open fields.
  template <typename Closes>
  bool format_spec(char quote, bool triple, bool raw, Closes closes) {
    while (pos_ < text_.size() && !result_.error) {
      char c = text_[pos_];
      if (closes()) return false;
      if (c == '\\' && !raw && peek(1) == 'N' && peek(2) == '{') {
        // A named escape, whose braces open no field; the grammar is shown parentheses.
        std::size_t close = text_.find('}', pos_);
        if (close == std::string_view::npos) close = text_.size();
        result_.named_escape_braces.emplace_back(static_cast<std::uint32_t>(pos_ + 2),
                                                 static_cast<std::uint32_t>(close));
        pos_ = std::min(close + 1, text_.size());
      } else if (c == '\\') {
        if (peek(1) == '\n') ++line_;
        pos_ += 2;
      } else if (c == '\n') {
        if (!triple) {
          fail(line_,
               "f-string: newlines are not allowed in format specifiers for single quoted "
               "f-strings");
          return false;
        }
        ++line_;
        ++pos_;
      } else if (c == '{') {
        ++pos_;
        if (!replacement_field(quote, triple, raw)) return false;
      } else if (c == '}') {
        ++pos_;
        return true;
      } else {
        ++pos_;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool at_line_start_ = true;
  static constexpr std::size_t kNoStar = std::string_view::npos;
  Prev prev_ = Prev::StatementStart;
  std::size_t star_ = kNoStar;  // a unary star whose operand is still to come
  bool star_after_default_ = false;
  Definition definition_ = Definition::None;
  bool after_default_ = false;
  static constexpr std::size_t kNoComma = std::string_view::npos;
  bool except_header_ = false;           // between `except` and its header's ":"
  std::size_t header_comma_ = kNoComma;  // a comma there, while no other token follows it
  std::optional<Span> name_;  // the last token, when it is a name a subscript may hide
  struct LookAhead {
    std::size_t code_start = 0;  // where the next line that holds code begins
    bool left_of_block = false;
  } look_ahead_;
  bool after_dot_or_star_ = false;  // the last token is ".", "*" or "**"
  bool room_for_bracket() {
    if (brackets_.size() + field_brackets_ < kMaxBracketDepth) return true;
    fail(line_, "too many nested parentheses");
    return false;
  }

  std::vector<Bracket> brackets_;
  std::size_t field_brackets_ = 0;  // open in the replacement fields being read
  int format_string_depth_ = 0;
  std::vector<Indent> indents_;
  ScanResult result_;
};

}  // namespace

ScanResult scan_source(std::string_view text) { return Scanner(text).run(); }

}  // namespace ravik::python::detail
