#pragma once
// The token-level rules of CPython 3.14 that the tree-sitter grammar does not enforce:
// indentation (tabs against spaces, dedent levels), characters allowed outside strings,
// line continuations, bracket nesting, and where string tokens begin and end (an f- or
// t-string is one token here, replacement fields and the strings nested in them included).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::python::detail {

struct ScanError {
  int lineno;
  std::string message;
  // Raised by CPython's tokenizer itself. After a failed parse CPython tokenizes the rest of the
  // file and reports such an error in place of the parser's, wherever it lies.
  bool from_tokenizer = true;
};

struct ScanResult {
  // [begin, end) byte ranges of every string token, in source order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> strings;
  // Byte offsets of the line feeds outside brackets, strings and continuations: each ends a
  // logical line (or a blank one), so no simple statement or expression may span it.
  std::vector<std::uint32_t> line_ends;
  // Stars that unpack an operand the grammar cannot take after a star (`x = a, *[]`,
  // `x[*"s"]`, `f"{*(a, b)}"`): unary stars outside brackets (or directly in a subscript's, or
  // at the top of an f-string field) that begin a tuple item, before a literal, display,
  // parenthesis, unary operator, None, True, False, await, not or lambda. The grammar is shown
  // a blank in their place; the tree builder puts the Starred back or refuses the star where
  // Python would. Sorted; `operand` is where the unpacked expression begins.
  struct Star {
    std::uint32_t star;
    std::uint32_t operand;
  };
  std::vector<Star> hidden_stars;
  // Byte offsets of the "=" that gives a type parameter its default (`def f[T = int]()`), which
  // the grammar does not know; sorted.
  std::vector<std::uint32_t> type_param_defaults;
  // [begin, end) byte ranges of the names directly before a subscript's "[" (`g[a]`). Where a
  // type goes (an annotation, a bound, a default, an alias value) the grammar reads
  // `name[...]` as a generic type, whose brackets take no slice or walrus and which no call or
  // further subscript may follow. Shown a same-length number there, it reads an ordinary
  // subscript, and the tree builder makes the Name again. Left out: the name a definition gives
  // (`def f[T]`), names after "." or after a star the grammar is shown, None, True, False, and
  // the soft keywords match and case, which a "[" may follow as a subject or a pattern. Sorted.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> subscripted_names;
  // Byte offsets of the "=" right after the ":" at the top of a replacement field (`{x:=^9}`).
  // The ":" starts the format specifier there, whose text begins with the "="; the grammar
  // would read a walrus, so it is shown another character of the specifier's text. Sorted.
  std::vector<std::uint32_t> specifier_equals;
  // Byte offsets of the line feeds inside brackets or replacement fields before a line indented
  // left of the enclosing block (blank and comment lines aside). Inside brackets indentation
  // means nothing, but wherever the bracket cannot close yet (after a subscript's or a
  // type-parameter list's "[", an operator, a bound's ":") the grammar takes such a line for the
  // block's end. It is shown blanks there, so the tree's rows and columns come from byte
  // offsets. Sorted.
  std::vector<std::uint32_t> bracket_line_feeds;
  // Byte offsets of the comma that ends the exception types of an except clause (`except A,:`),
  // which the grammar does not read; sorted.
  std::vector<std::uint32_t> except_trailing_commas;
  // Byte offsets of the "{" and "}" of each named escape in a format specifier
  // (`f"{x:\N{EM DASH}>9}"`), which the grammar would read as a replacement field. Sorted.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> named_escape_braces;
  // Lines continued from their indentation (`    \`): the grammar's scanner reads the
  // backslash as the end of the block it begins, and would take the blanks of the last line for
  // the indentation. Python indents such a line to the column of its first backslash that is not
  // at column 0 (blanks counted on across the line feeds), or else to all its blanks. The
  // grammar is shown blank lines and then the blanks before `indent_end` as the indentation of
  // `content`; the tree's rows and columns come from byte offsets. Sorted.
  struct ContinuedIndentation {
    std::uint32_t line_start;
    std::uint32_t indent_end;  // the deciding backslash, else `content`
    std::uint32_t content;     // the first byte after the blanks of the last line continued
  };
  std::vector<ContinuedIndentation> continued_indentations;
  // [begin, end) byte ranges of every comment, "#" up to its line feed, in source order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> comments;
  // 1-based lines at which the tokenizer emits INDENT.
  std::vector<int> indent_lines;
  std::optional<ScanError> error;  // the first token-level error
};

// `text` is valid UTF-8 with "\n" line endings only and no NUL byte.
ScanResult scan_source(std::string_view text);

}  // namespace ravik::python::detail
