#include "ravik/python/tree_builder/tree_builder.h"

#include <tree_sitter/api.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ravik/python/parser.h"
#include "ravik/python/source_scan.h"
#include "ravik/python/syntax_tree.h"
#include "ravik/python/tree_builder/builder.h"
#include "ravik/python/tree_data.h"

namespace ravik::python::detail {
namespace {

bool is_error_node(TSNode n) { return !ts_node_is_null(n) && ts_node_symbol(n) == static_cast<TSSymbol>(-1); }

// The line CPython would blame for an ERROR node: mostly where it starts; but when tree-sitter
// gave up after a complete block (a try without except, say) CPython blames the token that
// follows the block.
int error_node_line(TSNode error, const TreeData& data) {
  while (is_error_node(error) && ts_node_child_count(error) > 0 && is_error_node(ts_node_child(error, 0))) {
    error = ts_node_child(error, 0);
  }
  int line = data.position(ts_node_start_byte(error)).line;
  std::uint32_t named = is_error_node(error) ? ts_node_named_child_count(error) : 0;
  if (named == 0) return line;
  TSNode last = ts_node_named_child(error, named - 1);
  if (std::string_view(ts_node_type(last)) != "block" || ts_node_named_child_count(last) == 0) return line;
  return line_after(ts_node_named_child(last, ts_node_named_child_count(last) - 1), data);
}

}  // namespace

int line_after(TSNode node, const TreeData& data) {
  const std::string& text = data.source;
  int last_line = data.position(ts_node_end_byte(node)).line;
  int blamed = last_line;
  for (std::size_t i = ts_node_end_byte(node); i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++blamed;
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c != ' ' && c != '\t' && c != '\f') {
      return blamed;
    }
  }
  return last_line;
}

namespace tree_builder {

// Converts what it can. Errors are collected and the earliest is thrown at the end, since
// CPython reports the first error of a file; the checks that need the whole tree run only when
// every part converted.
void Builder::build(TSNode root) {
  // Typical Python source yields about one node per 10 bytes.
  std::size_t expected = t_.source.size() / 8 + 64;
  t_.nodes.reserve(expected);
  t_.slots.reserve(expected * 2);
  t_.refs.reserve(expected * 2);
  t_.strings.reserve(expected / 2);
  t_.root = t_.add_node(Kind::Module, Location{});
  t_.reserve_list(t_.root, Field::type_ignores, 0);
  pool_.clear();
  current_ = root;
  star_claimed_.assign(scan_.hidden_stars.size(), false);
  statements(t_.root, Field::body, root, -1);
  run_tasks();
  // A hidden star no tuple item took stands where Python admits no star.
  for (std::size_t i = 0; i < star_claimed_.size(); ++i) {
    if (star_claimed_[i]) continue;
    int line = t_.position(scan_.hidden_stars[i].star).line;
    if (!first_error_ || line < first_error_->lineno()) first_error_ = SyntaxError("invalid syntax", line);
    break;
  }
  if (first_error_) throw *first_error_;
  if (ts_node_has_error(root)) return;
  fix_compound_ends();
  check_indentation();
  check_string_tokens();
}

void Builder::fail(TSNode at, const std::string& message) {
  if (is_error_node(at)) throw SyntaxError("invalid syntax", error_node_line(at, t_));
  throw SyntaxError(message, start_line(at));
}

void Builder::run_tasks() {
  while (!tasks_.empty()) {
    Task task = tasks_.back();
    tasks_.pop_back();
    pool_.clear();
    sticky_ = task.flags & kInFString;
    current_ = task.node;
    try {
      std::uint32_t id = 0;
      switch (task.mode) {
        case Mode::Stmt: id = statement(task.node); break;
        case Mode::Expr: id = expression(task.node, task.ctx, task.flags); break;
        case Mode::Pattern: id = pattern(task.node); break;
      }
      t_.refs[task.dest] = id;
    } catch (const SyntaxError& e) {
      if (!first_error_ || e.lineno() < first_error_->lineno()) first_error_ = e;
    }
  }
}

std::string_view Builder::identifier(TSNode n) {
  std::string_view raw = text(n);
  bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    if (raw == "async" || raw == "await") fail(n, "invalid syntax");
    return raw;
  }
  // Python folds identifiers to NFKC.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())));
  icu::UnicodeString folded = U_SUCCESS(status) ? nfkc->normalize(source, status) : source;
  std::string out;
  (U_SUCCESS(status) ? folded : source).toUTF8String(out);
  return out == raw ? raw : t_.own(std::move(out));
}

}  // namespace tree_builder

int first_error_line(TSNode root, const TreeData& data) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  TSNode found = root;
  while (true) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_missing(node) || is_error_node(node)) {
      found = node;
      break;
    }
    if (ts_node_has_error(node) && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return error_node_line(found, data);
}

void build_tree(TreeData& out, TSNode root, const ScanResult& scan) {
  tree_builder::Builder builder(out, scan);
  builder.build(root);
}

}  // namespace ravik::python::detail
