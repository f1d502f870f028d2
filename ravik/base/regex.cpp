/*
 * Gives a compiled PCRE2 pattern the matching, substitution and splitting rules of Python's re.
 * The constructor rewrites the pattern, compiles it and records its group count; after that the
 * matching methods just read that state and allocate their own match data per call. Subjects are
 * checked as UTF-8 before matching starts, because the match calls tell PCRE2 to skip its own
 * check. Single attempts (search, full_match) go straight to Impl::match, while finding,
 * substituting and splitting share the loop in each_match and differ in the callback they hand it.
 */
#include "ravik/base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"

namespace ravik {
namespace {

// A negative return means PCRE2 gave no complete text for the code, so the bare number is reported
// instead.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

// Python's \Z is end of subject, which PCRE2 spells \z (its own \Z also allows a final newline).
// Inside a character class \Z means nothing to Python, so only escapes outside classes change.
std::string translate_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A backslash is consumed together with the character after it, so "\[" does not open a class
    // and the Z after an escaped backslash stays a plain letter. A lone backslash at the end is
    // copied as it is and left for PCRE2 to reject.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char escaped = pattern[++i];
      out += '\\';
      out += escaped == 'Z' && !in_class ? 'z' : escaped;
      continue;
    }
    out += c;
    if (!in_class && c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a literal member, not the end of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

// A replacement template broken into literal text and group references.
struct TemplatePiece {
  std::string literal;
  // -1 marks a literal piece; 0 is taken, since \g<0> refers to the whole match.
  int group = -1;
};

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::size_t group_count = 0;

  // A failed compile leaves the pointer null when the constructor throws; pcre2_code_free accepts
  // null.
  ~Impl() { pcre2_code_free(code); }

  MatchData new_match_data() const {
    // Sized from the pattern, so there is an offset pair for the whole match and for every group,
    // and pcre2_match has no reason to return 0 for lack of room.
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    if (!data) throw std::bad_alloc();
    return data;
  }

  // One match attempt from `start`; the subject was validated as UTF-8 by the caller.
  std::optional<Match> match(std::string_view subject, std::size_t start, std::uint32_t options,
                             pcre2_match_data* data) const {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                               options | PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw InvalidValueError("regular expression match failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match m;
    m.groups.resize(group_count + 1);
    // rc is one more than the highest group that took part, so later groups keep their nullopt,
    // and PCRE2_UNSET marks gaps before it. For (a)|(b)|(c) on "b", rc is 3: group 1 is unset,
    // group 2 is "b" and group 3 is not reached.
    for (std::size_t i = 0; i < m.groups.size() && i < static_cast<std::size_t>(rc); ++i) {
      if (ovector[2 * i] == PCRE2_UNSET) continue;
      m.groups[i] = std::string(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
    }
    m.start = ovector[0];
    m.end = ovector[1];
    return m;
  }

  // Every match left to right. As in Python 3.7+, an empty match may touch the end of the
  // previous match, but no empty match may sit where the previous empty one did.
  template <class OnMatch>
  void each_match(std::string_view subject, OnMatch&& on_match) const {
    text::require_utf8(subject);
    const MatchData data = new_match_data();
    std::size_t start = 0;
    bool previous_empty = false;
    while (start <= subject.size()) {
      // After an empty match the next attempt starts at the same offset but may not be empty
      // there, which keeps the loop moving. For x* on "axb" the matches are 0-0, 1-2, 2-2 and 3-3;
      // the attempt after 3-3 finds nothing and ends the loop.
      auto m = match(subject, start, previous_empty ? PCRE2_NOTEMPTY_ATSTART : 0, data.get());
      if (!m) break;
      previous_empty = m->start == m->end;
      start = m->end;
      on_match(*m);
    }
  }

  // Resolves the text of a reference to a group index that is valid for Match::groups, or throws.
  // An empty name, as in \g<>, is not numeric and fails the name lookup.
  int group_number(const std::string& name) const {
    bool numeric = !name.empty();
    for (const char c : name) numeric = numeric && is_digit(c);
    if (numeric) {
      // Five or more digits are not parsed, so std::stoi cannot overflow; 1 << 30 is above any
      // group count PCRE2 allows and fails the check below.
      const int index = name.size() > 4 ? 1 << 30 : std::stoi(name);
      if (static_cast<std::size_t>(index) > group_count) {
        throw InvalidValueError("invalid group reference " + name);
      }
      return index;
    }
    const int index = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
    if (index < 0) throw InvalidValueError("unknown group name '" + name + "'");
    return index;
  }

  // Python's template rules: \1..\99 and \g<...> refer to groups, \0 and three-digit forms
  // are octal, \n-style escapes are characters, any other backslash before a non-letter stays.
  std::vector<TemplatePiece> parse_template(std::string_view repl) const {
    // The last piece is kept a literal: add_group follows the reference with a new empty one, so
    // text can be appended to back() at any time. "a\1b" becomes "a", group 1, "b"; literals left
    // empty add nothing to the output.
    std::vector<TemplatePiece> pieces(1);
    const auto add_group = [&](int index) {
      pieces.push_back({{}, index});
      pieces.push_back({});
    };
    std::size_t i = 0;
    while (i < repl.size()) {
      const char c = repl[i++];
      if (c != '\\') {
        pieces.back().literal += c;
        continue;
      }
      if (i >= repl.size()) throw InvalidValueError("bad escape (end of pattern)");
      const char e = repl[i++];
      if (e == 'g') {
        const std::size_t close = repl.find('>', i);
        if (i >= repl.size() || repl[i] != '<') throw InvalidValueError("missing <");
        if (close == std::string_view::npos) throw InvalidValueError("missing >, unterminated name");
        // i stands on "<" here, so the name begins one further and is close - i - 1 bytes long.
        add_group(group_number(std::string(repl.substr(i + 1, close - i - 1))));
        i = close + 1;
      } else if (e == '0') {
        unsigned value = 0;
        // At most two more octal digits belong to the escape: \0123 gives 1 * 8 + 2 = 10, a
        // newline, followed by a literal "3".
        for (int n = 0; n < 2 && i < repl.size() && is_octal(repl[i]); ++n) value = value * 8 + (repl[i++] - '0');
        pieces.back().literal += text::from_code_point(value);
      } else if (is_digit(e)) {
        std::string number(1, e);
        if (i < repl.size() && is_digit(repl[i])) number += repl[i++];
        // Three octal digits make a character, otherwise one or two digits make a group: \101 is
        // 64 + 0 + 1 = 65, "A", while \108 is group 10 followed by a literal "8". \400 would be
        // 256 and is refused.
        if (number.size() == 2 && is_octal(number[0]) && is_octal(number[1]) && i < repl.size() &&
            is_octal(repl[i])) {
          const unsigned value = (number[0] - '0') * 64u + (number[1] - '0') * 8u + (repl[i++] - '0');
          if (value > 0377) throw InvalidValueError("octal escape value outside of range 0-0o377");
          pieces.back().literal += text::from_code_point(value);
        } else {
          add_group(group_number(number));
        }
      } else {
        switch (e) {
          case 'a': pieces.back().literal += '\a'; break;
          case 'b': pieces.back().literal += '\b'; break;
          case 'f': pieces.back().literal += '\f'; break;
          case 'n': pieces.back().literal += '\n'; break;
          case 'r': pieces.back().literal += '\r'; break;
          case 't': pieces.back().literal += '\t'; break;
          case 'v': pieces.back().literal += '\v'; break;
          case '\\': pieces.back().literal += '\\'; break;
          default:
            if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
              throw InvalidValueError(std::string("bad escape \\") + e);
            }
            pieces.back().literal += '\\';
            pieces.back().literal += e;
        }
      }
    }
    return pieces;
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  // UCP makes \w, \d and \b follow Unicode properties, as for a Python str. With UTF set, the
  // compile also checks the pattern's encoding, so invalid UTF-8 in it surfaces as a compile
  // error.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  const std::string translated = translate_pattern(pattern);
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!context) throw std::bad_alloc();
  // Only "\n" ends a line for ".", "^" and "$", as in Python.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                              &error, &offset, context.get());
  if (!impl_->code) {
    // The offset refers to the translated pattern but fits the caller's too, since translation
    // swaps single letters and keeps the length.
    throw InvalidValueError(pcre2_message(error) + " at position " + std::to_string(offset) + " of " +
                            std::string(pattern));
  }
  std::uint32_t count = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  impl_->group_count = count;
}

// Defaulted here, where Impl is complete, as unique_ptr needs that to delete it. A moved-from
// Regex has a null impl_, so it may be assigned to or destroyed but not matched with.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  text::require_utf8(subject);
  // A start equal to the size is allowed, because an empty match can still sit at the end.
  if (start > subject.size()) return std::nullopt;
  // Bytes of the form 10xxxxxx continue a character. In "é" (C3 A9) a start of 1 is refused; PCRE2
  // would not notice it with its check turned off.
  if (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) {
    throw InvalidValueError("search start " + std::to_string(start) + " is inside a character");
  }
  // The whole subject is passed with an offset rather than a substring, so lookbehind, \b and ^
  // still see the text before start.
  return impl_->match(subject, start, 0, impl_->new_match_data().get());
}

bool Regex::full_match(std::string_view subject) const {
  text::require_utf8(subject);
  // Anchoring the end inside the match lets PCRE2 backtrack to a longer alternative: a|ab fully
  // matches "ab", although a plain search would stop at "a".
  return impl_->match(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, impl_->new_match_data().get())
      .has_value();
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> matches;
  impl_->each_match(subject, [&](Match& m) { matches.push_back(std::move(m)); });
  return matches;
}

std::vector<std::string> Regex::find_all_strings(std::string_view subject) const {
  if (impl_->group_count > 1) {
    throw InvalidValueError("find_all_strings takes a pattern with at most one group; use find_all");
  }
  // With at most one group, the count is also the index wanted: 0 for the whole match, 1 for the
  // group. A group that took no part gives an empty string, so (a)|b on "ab" yields "a" and "".
  const std::size_t group = impl_->group_count;
  std::vector<std::string> found;
  impl_->each_match(subject, [&](const Match& m) { found.push_back(m.groups[group].value_or("")); });
  return found;
}

std::string Regex::sub(std::string_view replacement, std::string_view subject) const {
  // Parsed once and before any matching, so a bad template throws even when the subject has no
  // match. The group indexes were checked there, which makes the unchecked indexing below valid.
  const std::vector<TemplatePiece> pieces = impl_->parse_template(replacement);
  return sub(
      [&](const Match& m) {
        std::string out;
        for (const TemplatePiece& piece : pieces) {
          out += piece.group >= 0 ? m.groups[static_cast<std::size_t>(piece.group)].value_or("") : piece.literal;
        }
        return out;
      },
      subject);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& replacer,
                       std::string_view subject) const {
  std::string out;
  // End of the last replaced match; the text between it and the next match is copied unchanged.
  // Replacing x* by "-" in "axb" gives "-a--b-", and a subject without a match comes back whole
  // through the final append.
  std::size_t copied = 0;
  impl_->each_match(subject, [&](const Match& m) {
    out.append(subject.substr(copied, m.start - copied));
    out += replacer(m);
    copied = m.end;
  });
  out.append(subject.substr(copied));
  return out;
}

// n matches give n + 1 pieces, some possibly empty: "," on ",a" gives "" and "a", and an empty
// subject without a match gives one empty piece. Text captured by groups is left out of the
// result.
std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> pieces;
  std::size_t copied = 0;
  impl_->each_match(subject, [&](const Match& m) {
    pieces.emplace_back(subject.substr(copied, m.start - copied));
    copied = m.end;
  });
  pieces.emplace_back(subject.substr(copied));
  return pieces;
}

}  // namespace ravik
