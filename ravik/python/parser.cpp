#include "ravik/python/parser.h"

#include <tree_sitter/api.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ravik/python/source_scan.h"
#include "ravik/python/tree_builder/tree_builder.h"
#include "ravik/python/tree_data.h"

extern "C" const TSLanguage* tree_sitter_python();

namespace ravik::python {

SyntaxError::SyntaxError(std::string message, int lineno)
    : InvalidValueError(message + " (<unknown>, line " + std::to_string(lineno) + ")"),
      message_(std::move(message)),
      lineno_(lineno) {}

namespace {

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

// One tree-sitter parser per thread, reused across files.
TSParser* thread_parser() {
  thread_local std::unique_ptr<TSParser, ParserDeleter> parser = [] {
    std::unique_ptr<TSParser, ParserDeleter> p(ts_parser_new());
    ts_parser_set_language(p.get(), tree_sitter_python());
    return p;
  }();
  return parser.get();
}

// The text the tokenizer reads: one leading byte-order mark dropped, "\r\n" and lone "\r"
// turned into "\n". CPython would refuse the mark in a str source (it is only skipped when
// decoding bytes); dropping it is deliberate, because editors write it into .py files.
std::string normalise(std::string_view source) {
  if (source.substr(0, 3) == "\xEF\xBB\xBF") source.remove_prefix(3);
  int line = 1;
  for (std::size_t i = 0; i < source.size();) {
    UChar32 cp;
    std::size_t start = i;
    U8_NEXT(source.data(), i, source.size(), cp);
    if (cp < 0) {
      char buffer[128];
      std::snprintf(buffer, sizeof buffer,
                    "(unicode error) 'utf-8' codec can't decode byte 0x%02x in position %zu",
                    static_cast<unsigned>(static_cast<unsigned char>(source[start])), start);
      throw SyntaxError(buffer, line);
    }
    if (cp == 0) throw SyntaxError("source code cannot contain null bytes", line);
    if (cp == '\n') ++line;
  }
  std::string text;
  text.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\r') {
      text.push_back('\n');
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      text.push_back(c);
    }
  }
  return text;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Rewrites a line continued from its indentation (see ScanResult) in place, at its length: blanks,
// its line feeds, then the blanks that make its indentation.
template <class Patch>
void show_continued_indentation(const std::string& text, const detail::ScanResult::ContinuedIndentation& line,
                                const Patch& patch) {
  std::string indentation;
  for (std::uint32_t at = line.line_start; at < line.indent_end; ++at) {
    if (text[at] != '\\' && text[at] != '\n') indentation += text[at];
  }
  const auto line_feeds = static_cast<std::size_t>(
      std::count(text.begin() + line.line_start, text.begin() + line.content, '\n'));
  const std::size_t length = line.content - line.line_start;
  const std::string shown = std::string(length - line_feeds - indentation.size(), ' ') +
                            std::string(line_feeds, '\n') + indentation;
  for (std::size_t index = 0; index < length; ++index) patch(line.line_start, index, shown[index]);
}

// Two spots where the grammar misreads valid Python: it takes `type(x).y = z` for a 3.12 type
// alias statement, and it refuses `from __future__ import *`. Where `type` is followed by "(",
// "[" or "." it can only be a name, and `__future__` is only a module name; tree-sitter is
// shown a same-length identifier there instead. The tree reads every text from the original
// source, so nothing else changes. Stars the grammar cannot read before their operand become
// blanks, names before a subscript numbers, a format specifier's leading "=" another character
// of its text, line feeds inside brackets before a line left of the block blanks, lines
// continued from their indentation blank lines before that indentation, the braces of a named
// escape in a format specifier parentheses, and comments blanks (see ScanResult for each).
// Returns an empty string when there is nothing to change.
std::string without_grammar_traps(const std::string& text, const detail::ScanResult& scan) {
  std::string out;
  auto patch = [&](std::size_t at, std::size_t index, char replacement) {
    if (out.empty()) out = text;
    out[at + index] = replacement;
  };
  for (std::size_t at = text.find("type"); at != std::string::npos; at = text.find("type", at + 4)) {
    if (at > 0 && is_word_char(text[at - 1])) continue;
    std::size_t next = at + 4;
    if (next < text.size() && is_word_char(text[next])) continue;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
    if (next < text.size() && (text[next] == '(' || text[next] == '[' || text[next] == '.')) patch(at, 1, 'Y');
  }
  for (std::size_t at = text.find("__future__"); at != std::string::npos; at = text.find("__future__", at + 10)) {
    patch(at, 7, 'E');
  }
  for (const detail::ScanResult::Star& star : scan.hidden_stars) patch(star.star, 0, ' ');
  for (const auto& [begin, end] : scan.subscripted_names) {
    for (std::uint32_t at = begin; at < end; ++at) patch(at, 0, '0');
  }
  for (std::uint32_t equals : scan.specifier_equals) patch(equals, 0, '>');
  for (std::uint32_t line_feed : scan.bracket_line_feeds) patch(line_feed, 0, ' ');
  // No published grammar reads a type parameter's default (`[T = int]`); shown as a second
  // bound (`[T : int]`), it parses, and the tree builder tells the two apart by the offset.
  for (std::uint32_t equals : scan.type_param_defaults) patch(equals, 0, ':');
  // Nor does it read the comma that may end an except clause's types (`except A,:`); the tree
  // builder finds it again in the source.
  for (std::uint32_t comma : scan.except_trailing_commas) patch(comma, 0, ' ');
  for (const detail::ScanResult::ContinuedIndentation& line : scan.continued_indentations) {
    show_continued_indentation(text, line, patch);
  }
  for (const auto& [open, close] : scan.named_escape_braces) {
    patch(open, 0, '(');
    if (close < text.size()) patch(close, 0, ')');
  }
  // The grammar's scanner looks ahead across the whole run of comment lines that follows each
  // line end, which makes a long commented-out block cost quadratic time. Comments carry nothing
  // the tree needs, and blanks are skipped in one pass.
  for (const auto& [begin, end] : scan.comments) {
    for (std::uint32_t at = begin; at < end; ++at) patch(at, 0, ' ');
  }
  return out;
}

// The grammar treats every line feed as white space, so it reads `x = 1 +` and `2` on the next
// line as one expression, or `if x` and `: pass` as one header; Python ends the logical line
// there. A line feed outside brackets may only lie between statements, or in a compound
// statement after its header's ":" (before its body or a further clause). `entering` is the
// child that follows the line feed, null when the holder's own end follows it.
bool separates_statements(TSNode holder, TSNode entering) {
  static const std::unordered_set<std::string_view> statement_lists = {"module", "block", "ERROR"};
  static const std::unordered_set<std::string_view> compounds = {
      "if_statement",    "elif_clause",         "else_clause",      "for_statement",
      "while_statement", "try_statement",       "except_clause",    "finally_clause",
      "with_statement",  "function_definition", "class_definition", "decorated_definition",
      "match_statement", "case_clause"};
  static const std::unordered_set<std::string_view> after_header = {
      "block",       "elif_clause", "else_clause",         "except_clause",    "finally_clause",
      "case_clause", "decorator",   "function_definition", "class_definition", "comment"};
  std::string_view type = ts_node_type(holder);
  if (statement_lists.count(type) != 0) return true;
  if (compounds.count(type) == 0) return false;
  return ts_node_is_null(entering) || after_header.count(ts_node_type(entering)) != 0;
}

// Each line end belongs to the smallest node that spans it. One walk in source order settles them
// all: a line end before a node's start lies in no later sibling, so it belongs to the parent,
// and one before a node's end that no child took belongs to that node. Subtrees that hold no
// line end are skipped, so the walk stays linear however many lines a node spans.
std::optional<SyntaxError> statement_spanning_line_end(TSNode root, const detail::ScanResult& scan,
                                                       const detail::TreeData& data) {
  const std::vector<std::uint32_t>& ends = scan.line_ends;
  std::size_t next = 0;
  std::optional<SyntaxError> error;
  // Hands the line ends before `limit` to `holder`; false once one of them lies inside a statement.
  auto settle = [&](std::uint32_t limit, TSNode holder, TSNode entering) {
    if (next < ends.size() && ends[next] < limit && !separates_statements(holder, entering)) {
      error = SyntaxError("invalid syntax", data.position(ends[next]).line);
      return false;
    }
    while (next < ends.size() && ends[next] < limit) ++next;
    return true;
  };
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<TSNode> holders{root};
  bool descend = true;
  while (next < ends.size()) {
    if (!descend || !ts_tree_cursor_goto_first_child(&cursor)) {
      // On to the next sibling, climbing as far as needed.
      bool moved = false;
      while (!moved && holders.size() > 1) {
        TSNode done = holders.back();
        holders.pop_back();
        if (!settle(ts_node_end_byte(done), done, TSNode{})) break;
        if (ts_tree_cursor_goto_next_sibling(&cursor)) {
          moved = true;
        } else {
          ts_tree_cursor_goto_parent(&cursor);
        }
      }
      if (!moved) break;
    }
    TSNode node = ts_tree_cursor_current_node(&cursor);
    if (!settle(ts_node_start_byte(node), holders.back(), node)) break;
    holders.push_back(node);
    descend = next < ends.size() && ends[next] < ts_node_end_byte(node);
  }
  ts_tree_cursor_delete(&cursor);
  if (!error) settle(std::numeric_limits<std::uint32_t>::max(), root, TSNode{});
  return error;
}

}  // namespace

Tree parse(std::string_view source) {
  auto data = std::make_unique<detail::TreeData>();
  data->source = normalise(source);
  data->build_line_starts();
  detail::ScanResult scan = detail::scan_source(data->source);
  // CPython reports a tokenizer error wherever it lies (after a failed parse it tokenizes the
  // rest of the file to look for one), so no parse can change the outcome.
  if (scan.error && scan.error->from_tokenizer) throw SyntaxError(scan.error->message, scan.error->lineno);

  std::string renamed = without_grammar_traps(data->source, scan);
  const std::string& input = renamed.empty() ? data->source : renamed;
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_string(
      thread_parser(), nullptr, input.data(), static_cast<std::uint32_t>(input.size())));
  if (!tree) throw SyntaxError("source could not be parsed", 1);
  TSNode root = ts_tree_root_node(tree.get());
  // Otherwise CPython reports the parser's first error, so of the errors each stage finds here
  // the one on the earliest line.
  std::optional<SyntaxError> first;
  auto consider = [&](SyntaxError error) {
    if (!first || error.lineno() < first->lineno()) first = std::move(error);
  };
  if (scan.error) consider(SyntaxError(scan.error->message, scan.error->lineno));
  try {
    detail::build_tree(*data, root, scan);
  } catch (const SyntaxError& e) {
    consider(e);
  }
  if (auto error = statement_spanning_line_end(root, scan, *data)) consider(std::move(*error));
  if (ts_node_has_error(root)) consider(SyntaxError("invalid syntax", detail::first_error_line(root, *data)));
  if (first) throw *first;
  return Tree(std::move(data));
}

}  // namespace ravik::python
