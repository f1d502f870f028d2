/*
 * Works on the finished tree as a whole, after the builder has filled the node table and its two
 * logs, block_indents_ and cst_strings_. One pass rewrites the end positions of compound
 * statements, going from the innermost outwards and moving an end past a closing semicolon where
 * there is one. The other two sort a log in place, walk it side by side with what scan_ recorded
 * independently, and throw SyntaxError at the earliest point where the two disagree.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ravik/python/parser.h"
#include "ravik/python/syntax_tree.h"
#include "ravik/python/tree_builder/builder.h"
#include "ravik/python/tree_data.h"

namespace ravik::python::detail::tree_builder {

// Compound statements end where their last statement ends (trailing comments excluded).
// Children are created after their parents, so one backwards pass sees every child first.
void Builder::fix_compound_ends() {
  for (std::size_t i = t_.nodes.size(); i-- > 0;) {
    NodeRecord& record = t_.nodes[i];
    static constexpr Field kBody[] = {Field::body};
    // Each list names the fields latest in the source first, so the first non-empty one holds the
    // last statement: a `try` with a `finally` ends in finalbody, one with just handlers ends in
    // its last handler.
    static constexpr Field kElse[] = {Field::orelse, Field::body};
    static constexpr Field kTry[] = {Field::finalbody, Field::orelse, Field::handlers, Field::body};
    static constexpr Field kCases[] = {Field::cases};
    std::span<const Field> order;
    switch (record.kind) {
      case Kind::FunctionDef: case Kind::AsyncFunctionDef: case Kind::ClassDef:
      case Kind::With: case Kind::AsyncWith: case Kind::ExceptHandler:
        order = kBody;
        break;
      case Kind::For: case Kind::AsyncFor: case Kind::While: case Kind::If:
        order = kElse;
        break;
      case Kind::Try: case Kind::TryStar:
        order = kTry;
        break;
      case Kind::Match:
        order = kCases;
        break;
      default:
        continue;
    }
    for (Field f : order) {
      const Slot& s = t_.slot(static_cast<std::uint32_t>(i), f);
      if (s.b == 0) continue;
      std::uint32_t last = t_.refs[s.a + s.b - 1];
      // A match case gets no corrected end from the switch above, so the end is taken from the
      // last statement of the last case's body, which must not be empty.
      if (record.kind == Kind::Match) {
        const Slot& body = t_.slot(last, Field::body);
        last = t_.refs[body.a + body.b - 1];
      }
      record.end_lineno = t_.nodes[last].end_lineno;
      record.end_col_offset = t_.nodes[last].end_col_offset;
      // A compound last statement has a higher index and took its own semicolon earlier in this
      // pass, so its end can be copied as it is.
      if (!is_compound(t_.nodes[last].kind)) extend_over_semicolon(record);
      break;
    }
  }
}

bool Builder::is_compound(Kind kind) {
  switch (kind) {
    case Kind::FunctionDef: case Kind::AsyncFunctionDef: case Kind::ClassDef: case Kind::With:
    case Kind::AsyncWith: case Kind::ExceptHandler: case Kind::For: case Kind::AsyncFor:
    case Kind::While: case Kind::If: case Kind::Try: case Kind::TryStar: case Kind::Match:
      return true;
    default:
      return false;
  }
}

// Python's block ends with its last token, so a ";" after the last simple statement belongs to
// every compound statement that ends there (`if x: a;`).
void Builder::extend_over_semicolon(NodeRecord& record) const {
  const std::string& text = t_.source;
  std::size_t i = t_.line_starts[static_cast<std::size_t>(record.end_lineno) - 1] +
                  static_cast<std::size_t>(record.end_col_offset);
  int lineno = record.end_lineno;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\f') {
      ++i;
    } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      i += 2;
      ++lineno;
    } else {
      break;
    }
  }
  // Without a semicolon the record keeps its end, even if blanks or continued lines were skipped.
  // In `if x: a;` the name ends at column 7, where the semicolon is, so the end becomes 8.
  if (i >= text.size() || text[i] != ';') return;
  record.end_lineno = lineno;
  record.end_col_offset = static_cast<std::int32_t>(i + 1 - t_.line_starts[static_cast<std::size_t>(lineno) - 1]);
}

void Builder::check_indentation() {
  std::sort(block_indents_.begin(), block_indents_.end());
  const std::vector<int>& expected = scan_.indent_lines;
  std::size_t i = 0;
  while (i < expected.size() && i < block_indents_.size() && expected[i] == block_indents_[i]) ++i;
  if (i == expected.size() && i == block_indents_.size()) return;
  int unexpected = i < expected.size() ? expected[i] : INT32_MAX;
  int missing = i < block_indents_.size() ? block_indents_[i] : INT32_MAX;
  if (unexpected < missing) throw SyntaxError("unexpected indent", unexpected);
  throw SyntaxError("expected an indented block", missing);
}

// Every string token tree-sitter saw must be one the 3.14 tokenizer sees, and vice versa:
// this rejects invalid prefixes (ur""), backquotes, and strings that run on past their end.
void Builder::check_string_tokens() {
  std::sort(cst_strings_.begin(), cst_strings_.end());
  const auto& expected = scan_.strings;
  std::size_t i = 0;
  while (i < expected.size() && i < cst_strings_.size() && expected[i] == cst_strings_[i]) ++i;
  if (i == expected.size() && i == cst_strings_.size()) return;
  // Entries are compared whole, so two strings with the same start can still differ. The earlier
  // offset of the two is the one reported.
  std::uint32_t offset = std::min(i < expected.size() ? expected[i].first : UINT32_MAX,
                                  i < cst_strings_.size() ? cst_strings_[i].first : UINT32_MAX);
  throw SyntaxError("invalid syntax", t_.position(offset).line);
}

}  // namespace ravik::python::detail::tree_builder
