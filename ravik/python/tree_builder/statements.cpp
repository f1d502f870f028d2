/*
 * Builds the statement nodes of the flat tree in t_. A dispatcher picks a method by grammar
 * symbol; that method adds its node, fills the fields and returns the id. Expressions are handed
 * on with the field or slot they belong in, and bodies are found after their colon and pushed one
 * statement at a time instead of being built by recursion. On the way, block_indents_ collects the
 * lines on which indented bodies start. Much of the remaining code reconciles the grammar's tree
 * with Python's own, above all for `as` in with and except, and refuses forms the grammar lets
 * through.
 */
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravik/python/parser.h"
#include "ravik/python/syntax_tree.h"
#include "ravik/python/tree_builder/builder.h"
#include "ravik/python/tree_builder/tree_builder.h"
#include "ravik/python/tree_data.h"

namespace ravik::python::detail::tree_builder {
namespace {

// The features `from __future__ import` may name; the compiler refuses any other.
void require_future_feature(std::string_view feature, int lineno) {
  static constexpr std::string_view kFeatures[] = {
      "nested_scopes",    "generators",      "division",       "absolute_import",
      "with_statement",   "print_function",  "unicode_literals", "barry_as_FLUFL",
      "generator_stop",   "annotations"};
  if (std::find(std::begin(kFeatures), std::end(kFeatures), feature) != std::end(kFeatures)) return;
  // Tested before the general error because Python answers this name with a message of its own.
  if (feature == "braces") throw SyntaxError("not a chance", lineno);
  throw SyntaxError("future feature " + std::string(feature) + " is not defined", lineno);
}

}  // namespace

// Schedules the statements of a block (or the module) into a Nodes field. `colon_row` is the
// 0-based row of the header's colon; -1 for the module.
void Builder::statements(std::uint32_t node, Field f, TSNode block, long colon_row) {
  Kids k = collect(block);
  std::uint32_t count = count_named(k);
  if (count == 0 && colon_row >= 0) {
    throw SyntaxError("expected an indented block", static_cast<int>(colon_row) + 2);
  }
  // Slots are reserved for the whole block first, so each pushed statement knows its final place
  // whatever order the pushed work is done in.
  std::uint32_t first = t_.reserve_list(node, f, count);
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (!kid.named) continue;
    // Recorded once per block, at its first statement, and only when the body starts on a new
    // logical line; `if x: pass` adds nothing.
    if (index == 0 && colon_row >= 0 && on_later_logical_line(colon_row, kid.node)) {
      block_indents_.push_back(start_line(kid.node));
    }
    push(Mode::Stmt, kid.node, first + index++, Kind::Load, 0);
  }
}

// Whether a line end lies between the start of 0-based row `row` and `n`: a body continued onto
// the next line with a backslash (`if x:\`) is still on its header's logical line.
bool Builder::on_later_logical_line(long row, TSNode n) const {
  const auto& ends = scan_.line_ends;
  // lower_bound needs line_ends in ascending order. It finds the first line end at or after the
  // start of the row, and the answer is yes if that byte lies before n.
  std::uint32_t from = t_.line_starts[static_cast<std::size_t>(row)];
  auto found = std::lower_bound(ends.begin(), ends.end(), from);
  return found != ends.end() && *found < ts_node_start_byte(n);
}

// The body block that follows the colon at or after kid index `from`.
void Builder::body_after_colon(std::uint32_t node, Field f, Kids k, std::uint32_t from) {
  // The kids are direct children, so a colon inside a nested expression, such as a lambda's or a
  // slice's, is not seen here.
  int colon = find_sym(k, S::t_colon, from);
  for (std::uint32_t i = colon < 0 ? from : static_cast<std::uint32_t>(colon); i < k.size(); ++i) {
    if (at(k, i).sym == S::block) {
      // start_line counts from 1 and statements wants a row from 0. Without a colon the row is -1,
      // which turns off both the empty-block error and the indent record.
      long row = colon < 0 ? -1 : start_line(at(k, static_cast<std::uint32_t>(colon)).node) - 1;
      statements(node, f, at(k, i).node, row);
      return;
    }
  }
  fail(at(k, 0).node, "expected an indented block");
}

// Returns the id of the finished node; the caller decides where it is stored. Cases that end in
// fail have no return after them, so fail must never come back.
std::uint32_t Builder::statement(TSNode n) {
  switch (sym(n)) {
    case S::expression_statement: return expression_statement(n);
    case S::return_statement: {
      std::uint32_t id = add(Kind::Return, loc(n));
      Kids k = collect(n);
      // A bare `return` leaves the value unset.
      if (count_named(k) > 0) expr_field(id, Field::value, nth_named(k, 0).node, kStar);
      return id;
    }
    case S::delete_statement: return delete_statement(n);
    case S::raise_statement: return raise_statement(n);
    case S::pass_statement: return add(Kind::Pass, loc(n));
    case S::break_statement: return add(Kind::Break, loc(n));
    case S::continue_statement: return add(Kind::Continue, loc(n));
    case S::global_statement:
    case S::nonlocal_statement: {
      // Both statements have the same shape and differ only in the node kind; commas and the
      // keyword are skipped by testing for identifiers.
      std::uint32_t id = add(sym(n) == S::global_statement ? Kind::Global : Kind::Nonlocal, loc(n));
      Kids k = collect(n);
      std::vector<std::string_view> names;
      for (std::uint32_t i = 0; i < k.size(); ++i) {
        if (at(k, i).sym == S::identifier) names.push_back(identifier(at(k, i).node));
      }
      set_idents(id, Field::names, names);
      return id;
    }
    case S::import_statement: return import_statement(n);
    // The grammar has a separate node for `from __future__ import`; import_from tells the two
    // apart by asking for the symbol again.
    case S::import_from_statement:
    case S::future_import_statement: return import_from(n);
    case S::assert_statement: {
      std::uint32_t id = add(Kind::Assert, loc(n));
      Kids k = collect(n);
      std::uint32_t count = count_named(k);
      // At most a test and a message: `assert a, b, c` is refused.
      if (count > 2) fail(n, "invalid syntax");
      expr_field(id, Field::test, nth_named(k, 0).node);
      if (count == 2) expr_field(id, Field::msg, nth_named(k, 1).node);
      return id;
    }
    case S::print_statement: return print_statement(n);
    case S::exec_statement: fail(n, "Missing parentheses in call to 'exec'. Did you mean exec(...)?");
    case S::if_statement: return if_statement(n);
    case S::for_statement: return for_statement(n);
    case S::while_statement: return while_statement(n);
    case S::try_statement: return try_statement(n);
    case S::with_statement: return with_statement(n);
    case S::function_definition:
    // An empty Kids stands for "no decorators".
    case S::class_definition: return definition(n, Kids{});
    // The inner definition is what gets built, so its location starts at `def` or `class` and not
    // at the first decorator. The outer kids are passed along for the decorators they hold.
    case S::decorated_definition: {
      Kids k = collect(n);
      int def = find_field(k, syms_.f_definition);
      if (def < 0) fail(n, "invalid syntax");
      return definition(at(k, static_cast<std::uint32_t>(def)).node, k);
    }
    case S::match_statement: return match_statement(n);
    case S::type_alias_statement: return type_alias(n);
    default: fail(n, "invalid syntax");
  }
}

std::uint32_t Builder::expression_statement(TSNode n) {
  Kids k = collect(n);
  std::uint32_t named = count_named(k);
  Kid first = nth_named(k, 0);
  // Assignments are statements of their own in Python's AST, so they replace the Expr node instead
  // of being wrapped in one.
  if (named == 1 && first.sym == S::assignment) return assignment(first.node);
  if (named == 1 && first.sym == S::augmented_assignment) return augmented_assignment(first.node);
  std::uint32_t id = add(Kind::Expr, loc(n));
  // The comma test separates `a` from `a,`: both have one named kid, but the second is a tuple
  // with one element.
  if (named == 1 && find_sym(k, S::t_comma) < 0) {
    expr_field(id, Field::value, first.node, kStar);
  } else {
    set(id, Field::value, tuple_of(k, loc(n), Kind::Load));
  }
  return id;
}

// A Tuple of the named kids (statement-level "a, b" or subject lists).
std::uint32_t Builder::tuple_of(Kids k, const Location& l, Kind ctx) {
  std::uint32_t id = add(Kind::Tuple, l);
  set(id, Field::ctx, singleton(ctx));
  std::uint32_t first = t_.reserve_list(id, Field::elts, count_named(k));
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    if (at(k, i).named) expr(at(k, i).node, first + index++, kNamed | kStar, ctx);
  }
  return id;
}

// The grammar nests chains to the right: `a = b = c` is an assignment of `b = c` to a. The loop
// walks inwards, collecting a and b as targets, until the right side is no longer an assignment;
// then one Assign is built with the location of the outermost node.
std::uint32_t Builder::assignment(TSNode n) {
  std::vector<TSNode> targets;
  TSNode current = n;
  while (true) {
    Kids k = collect(current);
    int left = find_field(k, syms_.f_left);
    int type = find_field(k, syms_.f_type);
    int right = find_field(k, syms_.f_right);
    if (left < 0) fail(current, "invalid syntax");
    if (type >= 0) {
      // An annotation is possible only on the first target, so `a = b: int = 1` is refused.
      // Without earlier targets the whole statement becomes an AnnAssign, with a null node when no
      // value follows.
      if (!targets.empty()) fail(current, "invalid syntax");
      return annotated_assignment(n, at(k, static_cast<std::uint32_t>(left)),
                                  at(k, static_cast<std::uint32_t>(type)).node,
                                  right >= 0 ? at(k, static_cast<std::uint32_t>(right)).node : TSNode{});
    }
    targets.push_back(at(k, static_cast<std::uint32_t>(left)).node);
    // A target with neither annotation nor value assigns nothing.
    if (right < 0) fail(current, "invalid syntax");
    Kid value = at(k, static_cast<std::uint32_t>(right));
    if (value.sym == S::assignment) {
      current = value.node;
      continue;
    }
    // Refuses `a = b += 1`; Python has no augmented assignment inside a chain.
    if (value.sym == S::augmented_assignment) fail(value.node, "invalid syntax");
    std::uint32_t id = add(Kind::Assign, loc(n));
    std::uint32_t first = t_.reserve_list(id, Field::targets, static_cast<std::uint32_t>(targets.size()));
    for (std::size_t i = 0; i < targets.size(); ++i) {
      expr(targets[i], first + static_cast<std::uint32_t>(i), kStar, Kind::Store);
    }
    expr_field(id, Field::value, value.node, kStar);
    return id;
  }
}

std::uint32_t Builder::annotated_assignment(TSNode n, Kid target, TSNode annotation, TSNode value) {
  switch (target.sym) {
    case S::pattern_list: fail(target.node, "only single target (not tuple) can be annotated");
    case S::list_pattern: fail(target.node, "only single target (not list) can be annotated");
    case S::list_splat_pattern: fail(target.node, "invalid syntax");
    // `(x): int` is legal, as the parentheses only group. A comma or any count other than one
    // makes it a real tuple, so `(x,): int` and `(): int` are refused.
    case S::tuple_pattern:
      if (find_sym(collect(target.node), S::t_comma) >= 0 || count_named(collect(target.node)) != 1) {
        fail(target.node, "only single target (not tuple) can be annotated");
      }
      break;
    default: break;
  }
  std::uint32_t id = add(Kind::AnnAssign, loc(n));
  expr_field(id, Field::target, target.node, 0, Kind::Store);
  expr_field(id, Field::annotation, annotation);
  if (!ts_node_is_null(value)) expr_field(id, Field::value, value, kStar);
  // 1 only for a bare name. `(x): int` is still a tuple_pattern here and gets 0, as do `a.b: int`
  // and `a[0]: int`.
  set_int(id, Field::simple, target.sym == S::identifier ? 1 : 0);
  return id;
}

std::uint32_t Builder::augmented_assignment(TSNode n) {
  Kids k = collect(n);
  Kid left = field(k, syms_.f_left);
  Kid op = field(k, syms_.f_operator);
  Kid right = field(k, syms_.f_right);
  // Parentheses around a single target (`(a) += 1`) leave it the target.
  while ((left.sym == S::tuple_pattern || left.sym == S::parenthesized_expression) &&
         single_without_comma(collect(left.node))) {
    // Repeats for nested parentheses, so `((a)) += 1` also ends at a.
    left = nth_named(collect(left.node), 0);
  }
  // After unwrapping, only a name, an attribute or a subscript may be updated in place. The check
  // precedes the first add, so a refused target leaves no AugAssign node behind.
  switch (left.sym) {
    case S::identifier: case S::attribute: case S::subscript: break;
    case S::pattern_list: case S::tuple_pattern:
      fail(left.node, "'tuple' is an illegal expression for augmented assignment");
    case S::list_pattern: fail(left.node, "'list' is an illegal expression for augmented assignment");
    default: fail(left.node, "'starred' is an illegal expression for augmented assignment");
  }
  // Refuses chains such as `a += b = c`.
  if (right.sym == S::assignment || right.sym == S::augmented_assignment) fail(right.node, "invalid syntax");
  std::uint32_t id = add(Kind::AugAssign, loc(n));
  expr_field(id, Field::target, left.node, 0, Kind::Store);
  set(id, Field::op, singleton(binary_op_kind(op.sym)));
  expr_field(id, Field::value, right.node, kStar);
  return id;
}

std::uint32_t Builder::delete_statement(TSNode n) {
  Kids k = collect(n);
  Kid value = nth_named(k, 0);
  std::uint32_t id = add(Kind::Delete, loc(n));
  // `del a, b` has two targets. `del (a, b)` is no expression_list and takes the other branch, as
  // one target that is a tuple.
  if (value.sym == S::expression_list) {
    Kids items = collect(value.node);
    std::uint32_t first = t_.reserve_list(id, Field::targets, count_named(items));
    std::uint32_t index = 0;
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      if (at(items, i).named) expr(at(items, i).node, first + index++, 0, Kind::Del);
    }
  } else {
    std::uint32_t first = t_.reserve_list(id, Field::targets, 1);
    expr(value.node, first, 0, Kind::Del);
  }
  return id;
}

// A bare `raise` has no named kids and leaves both fields unset. The cause is recognised by its
// grammar field; the remaining named kid is the exception.
std::uint32_t Builder::raise_statement(TSNode n) {
  Kids k = collect(n);
  std::uint32_t id = add(Kind::Raise, loc(n));
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (!kid.named) continue;
    if (kid.field == syms_.f_cause) {
      expr_field(id, Field::cause, kid.node);
    } else {
      // The `raise A, B` form of Python 2 parses as a list and is refused.
      if (kid.sym == S::expression_list) fail(kid.node, "invalid syntax");
      expr_field(id, Field::exc, kid.node);
    }
  }
  return id;
}

// "a.b.c" from a dotted_name, without the blanks the source may hold between the parts.
std::string_view Builder::dotted(TSNode n) {
  Kids k = collect(n);
  if (k.size() == 1) return identifier(at(k, 0).node);
  std::string joined;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    if (at(k, i).sym != S::identifier) continue;
    if (!joined.empty()) joined += '.';
    joined += identifier(at(k, i).node);
  }
  std::string_view raw = text(n);
  // For `a . b` the joined text differs from the source, so it is moved into the tree, as a view
  // of the local string would dangle on return. When the two are equal the source text itself
  // serves.
  return raw == joined ? raw : t_.own(std::move(joined));
}

std::uint32_t Builder::alias_node(Kid item, bool from_import) {
  std::uint32_t id = add(Kind::alias, loc(item.node));
  TSNode name = item.node;
  if (item.sym == S::aliased_import) {
    Kids k = collect(item.node);
    name = field(k, syms_.f_name).node;
    set_ident(id, Field::asname, identifier(field(k, syms_.f_alias).node));
  }
  // The names after `from m import` must have one part, so `from m import a.b` is refused while
  // `import a.b` is fine. Taking `name` out of an aliased_import first makes the rule hold for
  // `a.b as c` too.
  if (from_import && count_named(collect(name)) != 1) fail(name, "invalid syntax");
  set_ident(id, Field::name, dotted(name));
  return id;
}

std::uint32_t Builder::import_statement(TSNode n) {
  std::uint32_t id = add(Kind::Import, loc(n));
  Kids k = collect(n);
  // A plain import has no parenthesised form, so a comma at the end is an error in every case.
  if (at(k, k.size() - 1).sym == S::t_comma) fail(n, "trailing comma not allowed without surrounding parentheses");
  std::vector<Kid> names;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    if (at(k, i).field == syms_.f_name) names.push_back(at(k, i));
  }
  std::uint32_t first = t_.reserve_list(id, Field::names, static_cast<std::uint32_t>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) t_.refs[first + i] = alias_node(names[i], false);
  return id;
}

std::uint32_t Builder::import_from(TSNode n) {
  std::uint32_t id = add(Kind::ImportFrom, loc(n));
  Kids k = collect(n);
  // Parentheses make the final comma legal: `from m import (a,)` passes, `from m import a,` does
  // not.
  bool parenthesized = find_sym(k, S::t_lparen) >= 0;
  if (!parenthesized && at(k, k.size() - 1).sym == S::t_comma) {
    fail(n, "trailing comma not allowed without surrounding parentheses");
  }
  int level = 0;
  // The module name is set by hand in this branch, without looking for a module field.
  if (sym(n) == S::future_import_statement) {
    set_ident(id, Field::module, "__future__");
  } else {
    Kid module = field(k, syms_.f_module_name);
    TSNode module_name = module.node;
    if (module.sym == S::relative_import) {
      Kids parts = collect(module.node);
      // Cleared because the dots may stand alone: `from . import x` has a level but no module, and
      // the field then stays unset.
      module_name = TSNode{};
      for (std::uint32_t i = 0; i < parts.size(); ++i) {
        if (at(parts, i).sym == S::import_prefix) {
          std::string_view dots = text(at(parts, i).node);
          // Counting dots instead of taking the length ignores blanks between them. `from ..a
          // import b` gives level 2 and module a.
          level = static_cast<int>(std::count(dots.begin(), dots.end(), '.'));
        } else if (at(parts, i).sym == S::dotted_name) {
          module_name = at(parts, i).node;
        }
      }
    }
    if (!ts_node_is_null(module_name)) set_ident(id, Field::module, dotted(module_name));
  }
  set_int(id, Field::level, level);
  // A relative `from .__future__ import x` is an ordinary import, hence the level test. The test
  // for kAbsent must come before the slot is used as an index into strings.
  const bool from_future = level == 0 && t_.slot(id, Field::module).a != kAbsent &&
                           t_.strings[t_.slot(id, Field::module).a] == "__future__";
  std::vector<Kid> names;
  int import_keyword = -1;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    // Names are taken only after the `import` keyword, since the module is a dotted_name as well
    // and would otherwise be listed as an imported name.
    if (!kid.named && text(kid.node) == "import") import_keyword = static_cast<int>(i);
    if (import_keyword >= 0 && (kid.sym == S::dotted_name || kid.sym == S::aliased_import ||
                                kid.sym == S::wildcard_import)) {
      names.push_back(kid);
    }
  }
  std::uint32_t first = t_.reserve_list(id, Field::names, static_cast<std::uint32_t>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].sym == S::wildcard_import) {
      std::uint32_t star = add(Kind::alias, loc(names[i].node));
      // A star import is a single alias named `*`, without an asname.
      set_ident(star, Field::name, "*");
      t_.refs[first + i] = star;
    } else {
      t_.refs[first + i] = alias_node(names[i], true);
    }
    if (from_future) {
      // The name is read back from the alias just stored. `*` goes through the same test and is
      // refused, as it is no feature; the error carries the line on which the statement starts.
      require_future_feature(t_.strings[t_.slot(t_.refs[first + i], Field::name).a], start_line(n));
    }
  }
  return id;
}

// `print >>f, x` is valid Python 3 (a tuple holding a shift); any other print statement is not.
std::uint32_t Builder::print_statement(TSNode n) {
  Kids k = collect(n);
  int chevron_index = find_sym(k, S::chevron);
  if (chevron_index < 0) fail(n, "Missing parentheses in call to 'print'. Did you mean print(...)?");
  Kid print_keyword = at(k, 0);
  Kid chevron = at(k, static_cast<std::uint32_t>(chevron_index));
  std::uint32_t shift = add(Kind::BinOp, span(print_keyword.node, chevron.node));
  std::uint32_t name = add(Kind::Name, loc(print_keyword.node));
  set_ident(name, Field::id, "print");
  set(name, Field::ctx, singleton(Kind::Load));
  set(shift, Field::left, name);
  set(shift, Field::op, singleton(Kind::RShift));
  expr_field(shift, Field::right, nth_named(collect(chevron.node), 0).node);
  std::uint32_t id = add(Kind::Expr, loc(n));
  std::vector<TSNode> rest;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    if (at(k, i).field == syms_.f_argument) rest.push_back(at(k, i).node);
  }
  // A comma with nothing after it still makes a tuple, so `print >>f,` gets one element while
  // `print >>f` is the bare shift.
  if (rest.empty() && find_sym(k, S::t_comma) < 0) {
    set(id, Field::value, shift);
    return id;
  }
  std::uint32_t tuple = add(Kind::Tuple, loc(n));
  set(tuple, Field::ctx, singleton(Kind::Load));
  // One extra slot for the shift, so argument i lands at first + 1 + i.
  std::uint32_t first = t_.reserve_list(tuple, Field::elts, static_cast<std::uint32_t>(rest.size() + 1));
  t_.refs[first] = shift;
  for (std::size_t i = 0; i < rest.size(); ++i) expr(rest[i], first + 1 + static_cast<std::uint32_t>(i), kNamed | kStar);
  set(id, Field::value, tuple);
  return id;
}

std::uint32_t Builder::if_statement(TSNode n) {
  Kids k = collect(n);
  std::uint32_t id = add(Kind::If, loc(n));
  expr_field(id, Field::test, field(k, syms_.f_condition).node, kNamed);
  body_after_colon(id, Field::body, k, 0);
  // elif clauses nest as an If in the orelse of the one before.
  std::vector<Kid> alternatives;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    if (at(k, i).sym == S::elif_clause || at(k, i).sym == S::else_clause) alternatives.push_back(at(k, i));
  }
  // The If that receives the next clause. For `if a`, `elif b`, `else`, the elif's node goes into
  // the orelse of the first If, then becomes the owner, and the else block fills its orelse.
  std::uint32_t owner = id;
  for (const Kid& alternative : alternatives) {
    Kids ak = collect(alternative.node);
    if (alternative.sym == S::else_clause) {
      body_after_colon(owner, Field::orelse, ak, 0);
      // An else clause closes the chain. The outermost id is returned, since the nested nodes are
      // already linked from it.
      return id;
    }
    std::uint32_t nested = add(Kind::If, loc(alternative.node));
    std::uint32_t slot = t_.reserve_list(owner, Field::orelse, 1);
    t_.refs[slot] = nested;
    expr_field(nested, Field::test, field(ak, syms_.f_condition).node, kNamed);
    body_after_colon(nested, Field::body, ak, 0);
    owner = nested;
  }
  return id;
}

// The else block of for/while/try.
void Builder::else_block(std::uint32_t node, Field f, Kids k) {
  int else_index = find_sym(k, S::else_clause);
  // Without an else clause the field is left untouched.
  if (else_index >= 0) body_after_colon(node, f, collect(at(k, static_cast<std::uint32_t>(else_index)).node), 0);
}

std::uint32_t Builder::for_statement(TSNode n) {
  Kids k = collect(n);
  bool is_async = find_sym(k, S::t_async) >= 0;
  std::uint32_t id = add(is_async ? Kind::AsyncFor : Kind::For, loc(n));
  expr_field(id, Field::target, field(k, syms_.f_left).node, kStar, Kind::Store);
  expr_field(id, Field::iter, field(k, syms_.f_right).node, kStar);
  // The search for the colon starts at the iterable, past the target.
  body_after_colon(id, Field::body, k, static_cast<std::uint32_t>(find_field(k, syms_.f_right)));
  else_block(id, Field::orelse, k);
  return id;
}

std::uint32_t Builder::while_statement(TSNode n) {
  Kids k = collect(n);
  std::uint32_t id = add(Kind::While, loc(n));
  expr_field(id, Field::test, field(k, syms_.f_condition).node, kNamed);
  body_after_colon(id, Field::body, k, 0);
  else_block(id, Field::orelse, k);
  return id;
}

// The checks on the handlers come before the node is added, because its kind, Try or TryStar,
// depends on them.
std::uint32_t Builder::try_statement(TSNode n) {
  Kids k = collect(n);
  std::vector<Kid> handlers;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    if (at(k, i).sym == S::except_clause) handlers.push_back(at(k, i));
  }
  int finally_index = find_sym(k, S::finally_clause);
  if (handlers.empty() && finally_index < 0) {
    // CPython blames the token after the body: the else, or whatever follows the statement.
    int else_index = find_sym(k, S::else_clause);
    int line = else_index < 0
                   ? line_after(n, t_)
                   : start_line(at(k, static_cast<std::uint32_t>(else_index)).node);
    throw SyntaxError("expected 'except' or 'finally' block", line);
  }
  // Whether the handlers catch exception groups; a try must not mix the two kinds.
  auto catches_groups = [&](const Kid& handler) {
    // The star must be the kid straight after `except`, at index 1.
    return find_sym(collect(handler.node), S::t_star) == 1;
  };
  // The first handler sets the kind and the others must agree with it. A try with only a finally
  // has no handlers and is a plain Try.
  bool star = !handlers.empty() && catches_groups(handlers[0]);
  for (const Kid& handler : handlers) {
    if (catches_groups(handler) != star) {
      fail(handler.node, "cannot have both 'except' and 'except*' on the same 'try'");
    }
  }
  std::uint32_t id = add(star ? Kind::TryStar : Kind::Try, loc(n));
  body_after_colon(id, Field::body, k, 0);
  std::uint32_t first = t_.reserve_list(id, Field::handlers, static_cast<std::uint32_t>(handlers.size()));
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    // Handler nodes are built directly, but their bodies are pushed like any other block.
    t_.refs[first + i] = except_handler(handlers[i].node, star);
  }
  else_block(id, Field::orelse, k);
  if (finally_index >= 0) {
    body_after_colon(id, Field::finalbody, collect(at(k, static_cast<std::uint32_t>(finally_index)).node), 0);
  }
  return id;
}

// The comma that ends an except clause's types (`except A,:`), hidden from the grammar.
std::optional<std::uint32_t> Builder::trailing_except_comma(TSNode n, const std::vector<Kid>& types,
                                                            const Kids& k) {
  const auto& commas = scan_.except_trailing_commas;
  // The search starts behind the last type, or at the clause itself when there is none.
  // lower_bound relies on the comma offsets being ascending.
  std::uint32_t from = types.empty() ? ts_node_start_byte(n) : ts_node_end_byte(types.back().node);
  auto found = std::lower_bound(commas.begin(), commas.end(), from);
  int colon = find_sym(k, S::t_colon);
  if (found == commas.end() || colon < 0) return std::nullopt;
  // A comma at or beyond the colon belongs to something later in the source, not to this clause.
  if (*found >= ts_node_start_byte(at(k, static_cast<std::uint32_t>(colon)).node))
    return std::nullopt;
  return *found;
}

// `except A, B:` (also with a star) catches the unparenthesised tuple of its types.
std::uint32_t Builder::except_handler(TSNode n, bool star) {
  std::uint32_t id = add(Kind::ExceptHandler, loc(n));
  Kids k = collect(n);
  std::vector<Kid> types;
  TSNode name{};
  // Separates the clause into types and alias; the block is left for body_after_colon.
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (!kid.named || kid.sym == S::block) continue;
    if (kid.field == syms_.f_alias) {
      name = kid.node;
    } else {
      types.push_back(kid);
    }
  }
  if (types.empty() && star) fail(n, "expected one or more exception types");
  // An alias reaches us in two ways: as a field of the clause, taken above, or buried in the
  // expression of a single type, found here. An as_pattern_target around the name is removed.
  TSNode as_node = types.size() == 1 ? trailing_as(types[0].node) : TSNode{};
  if (!ts_node_is_null(as_node)) {
    name = nth_named(collect(as_node), 1).node;
    if (sym(name) == S::as_pattern_target) name = nth_named(collect(name), 0).node;
  }
  std::optional<std::uint32_t> comma = trailing_except_comma(n, types, k);
  // Python allows neither a comma without a type nor an alias after the trailing comma, so `except
  // A, as e:` is refused.
  if (comma && (types.empty() || !ts_node_is_null(name))) fail(n, "invalid syntax");
  if (types.size() == 1 && !comma) {
    if (ts_node_is_null(as_node)) {
      expr_field(id, Field::type, types[0].node);
    } else {
      // The type must be built without its alias, or the `as` would stay inside the type
      // expression.
      before_as(types[0].node, as_node, t_.ref_of(id, Field::type));
    }
  } else if (!types.empty()) {
    // Reached with several types, or with one type and a trailing comma. A clause without types
    // skips both branches and leaves the type unset.
    Location where = span(types.front().node, types.back().node);
    // The tuple's range takes in the comma. In `except A,:` at the start of a line, A is byte 7
    // and the comma byte 8, so the range is [7, 9).
    if (comma) where = byte_span(ts_node_start_byte(types.front().node), *comma + 1);
    std::uint32_t tuple = add(Kind::Tuple, where);
    set(tuple, Field::ctx, singleton(Kind::Load));
    auto count = static_cast<std::uint32_t>(types.size());
    std::uint32_t first = t_.reserve_list(tuple, Field::elts, count);
    for (std::uint32_t i = 0; i < count; ++i) expr(types[i].node, first + i);
    set(id, Field::type, tuple);
  }
  if (!ts_node_is_null(name)) {
    // An except clause can bind only a plain name, unlike a with item, whose target may be an
    // attribute or a tuple.
    if (sym(name) != S::identifier) fail(name, "invalid syntax");
    set_ident(id, Field::name, identifier(name));
  }
  body_after_colon(id, Field::body, k, 0);
  return id;
}

// The "as" of a with item or an except clause binds everything before it, but the grammar
// puts it inside the last operand of a conditional or the body of a lambda
// (`with a if c else lambda: b as v:`). Returns the as_pattern at the end of that right edge,
// or a null node.
TSNode Builder::trailing_as(TSNode value) {
  while (true) {
    switch (sym(value)) {
      case S::as_pattern: return value;
      // The named kids of a conditional are body, test and else operand, so 2 is the one on the
      // right edge.
      case S::conditional_expression: value = nth_named(collect(value), 2).node; break;
      case S::lambda: value = field(collect(value), syms_.f_body).node; break;
      default: return TSNode{};
    }
  }
}

// Builds `value` into `dest` without its trailing "as" and alias (`as_node`, found by
// trailing_as): the conditionals and lambdas on the way end where the as_pattern's operand ends.
void Builder::before_as(TSNode value, TSNode as_node, std::uint32_t dest) {
  TSNode kept = nth_named(collect(as_node), 0).node;
  Location end = loc(kept);
  while (!ts_node_eq(value, as_node)) {
    Kids k = collect(value);
    Location l = loc(value);
    // In `a if c else b as v` the grammar's conditional reaches to v, but the IfExp must end at b.
    // Each node keeps its own start and takes the operand's end.
    l.end_lineno = end.end_lineno;
    l.end_col_offset = end.end_col_offset;
    std::uint32_t id;
    std::uint32_t next;
    if (sym(value) == S::conditional_expression) {
      id = add(Kind::IfExp, l);
      expr_field(id, Field::body, nth_named(k, 0).node);
      expr_field(id, Field::test, conditional_test(value, k));
      next = t_.ref_of(id, Field::orelse);
      value = nth_named(k, 2).node;
    } else {
      // Everything in the lambda except its body is built here; the body is filled on the next
      // round or by the last expr.
      id = lambda_head(value, l);
      next = t_.ref_of(id, Field::body);
      value = field(k, syms_.f_body).node;
    }
    // Links this node into its parent, then makes its open field the destination for what comes
    // next.
    t_.refs[dest] = id;
    dest = next;
  }
  expr(kept, dest);
}

// A parenthesised list that holds a walrus or a starred item is no list of with items: Python
// reads it as one tuple (`with (y := a, b):`).
std::uint32_t Builder::parenthesised_tuple_item(TSNode clause, const std::vector<Kid>& items) {
  // A withitem has no position in Python's AST, hence the empty Location. The tuple takes the
  // clause's range, parentheses included.
  std::uint32_t item = add(Kind::withitem, Location{});
  std::uint32_t tuple = add(Kind::Tuple, loc(clause));
  set(item, Field::context_expr, tuple);
  set(tuple, Field::ctx, singleton(Kind::Load));
  std::uint32_t first = t_.reserve_list(tuple, Field::elts, static_cast<std::uint32_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    expr(items[i].node, first + static_cast<std::uint32_t>(i), kNamed | kStar);
  }
  return item;
}

// Whether `n` is a walrus, or the grammar's reading of a walrus over a conditional
// (`y := a if c else d` as a conditional whose body is `y := a`).
bool Builder::begins_with_walrus(TSNode n) {
  while (sym(n) == S::conditional_expression) n = nth_named(collect(n), 0).node;
  // Only the leftmost operand is followed, so a walrus in the test or the else part does not
  // count.
  return sym(n) == S::named_expression;
}

std::uint32_t Builder::with_statement(TSNode n) {
  Kids k = collect(n);
  bool is_async = find_sym(k, S::t_async) >= 0;
  std::uint32_t id = add(is_async ? Kind::AsyncWith : Kind::With, loc(n));
  TSNode clause_node = at(k, static_cast<std::uint32_t>(find_sym(k, S::with_clause))).node;
  Kids clause = collect(clause_node);
  // Only the parenthesised item list may end with a comma (`with (a),:` is refused).
  if (clause.size() > 0 && at(clause, 0).sym != S::t_lparen &&
      at(clause, clause.size() - 1).sym == S::t_comma) {
    // The comma is the last kid of the clause, and the error points at it.
    fail(at(clause, clause.size() - 1).node, "invalid syntax");
  }
  std::vector<Kid> items;
  bool walrus_or_star = false;
  for (std::uint32_t i = 0; i < clause.size(); ++i) {
    if (at(clause, i).sym != S::with_item) continue;
    // The item's expression is kept rather than the with_item around it, since the tests below
    // look at the expression's symbol.
    items.push_back(nth_named(collect(at(clause, i).node), 0));
    walrus_or_star |= begins_with_walrus(items.back().node) || items.back().sym == S::list_splat;
  }
  // The parenthesis test matters: without it, the commas separate items and there is no tuple to
  // rebuild. The whole clause becomes one item, so a single slot is reserved.
  if (walrus_or_star && at(clause, 0).sym == S::t_lparen) {
    std::uint32_t first = t_.reserve_list(id, Field::items, 1);
    t_.refs[first] = parenthesised_tuple_item(clause_node, items);
    body_after_colon(id, Field::body, collect(n), 0);
    return id;
  }
  // One parenthesised item with "as" (`with (open(a) as f,):`), or a trailing comma after one
  // item (`with (a,):`), reaches us as a tuple or a parenthesised expression holding it; Python
  // reads the parentheses as the item list's, unless a walrus, star or yield makes them a
  // tuple's.
  if (items.size() == 1 &&
      (items[0].sym == S::tuple || items[0].sym == S::parenthesized_expression)) {
    Kids inner = collect(items[0].node);
    bool holds_as = false;
    bool tuple_items = false;
    for (std::uint32_t i = 0; i < inner.size(); ++i) {
      S s = at(inner, i).sym;
      // This also runs on the parentheses and commas, for which trailing_as returns a null node at
      // once.
      holds_as |= !ts_node_is_null(trailing_as(at(inner, i).node));
      tuple_items |= begins_with_walrus(at(inner, i).node) || s == S::list_splat || s == S::yield;
    }
    // `with (a, b):` read as a tuple becomes two items, and so does `with (a as x, b):`. `with
    // (a):` holds no `as` and is no tuple, so it stays one item with a grouped expression.
    if (holds_as || (items[0].sym == S::tuple && !tuple_items)) {
      items.clear();
      for (std::uint32_t i = 0; i < inner.size(); ++i) {
        // The named kids are the items themselves, without parentheses and commas.
        if (at(inner, i).named) items.push_back(at(inner, i));
      }
    }
  }
  std::uint32_t first = t_.reserve_list(id, Field::items, static_cast<std::uint32_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uint32_t item = add(Kind::withitem, Location{});
    t_.refs[first + i] = item;
    TSNode value = items[i].node;
    // Each item is examined on its own, so items with and without a target can be mixed in one
    // statement.
    TSNode as_node = trailing_as(value);
    if (ts_node_is_null(as_node)) {
      expr_field(item, Field::context_expr, value);
      continue;
    }
    // The expression and its target are split here: before_as builds what stands before the `as`,
    // and the second named kid of the as_pattern is the target, built for storing.
    before_as(value, as_node, t_.ref_of(item, Field::context_expr));
    expr_field(item, Field::optional_vars, nth_named(collect(as_node), 1).node, 0, Kind::Store);
  }
  body_after_colon(id, Field::body, collect(n), 0);
  return id;
}

// FunctionDef, AsyncFunctionDef or ClassDef; `outer` holds the decorators when decorated.
std::uint32_t Builder::definition(TSNode n, Kids outer) {
  std::vector<TSNode> decorators;
  for (std::uint32_t i = 0; i < outer.size(); ++i) {
    // Takes the expression behind the `@`, which can be any expression, not just a dotted name.
    if (at(outer, i).sym == S::decorator) decorators.push_back(nth_named(collect(at(outer, i).node), 0).node);
  }
  Kids k = collect(n);
  int params = find_field(k, syms_.f_type_parameters);
  // A definition without type parameters carries a null node on to type_params at the end.
  TSNode type_parameters = params >= 0 ? at(k, static_cast<std::uint32_t>(params)).node : TSNode{};
  std::uint32_t id;
  if (sym(n) == S::class_definition) {
    id = add(Kind::ClassDef, loc(n));
    set_ident(id, Field::name, identifier(field(k, syms_.f_name).node));
    int bases = find_field(k, syms_.f_superclasses);
    if (bases >= 0) {
      arguments_of_call(at(k, static_cast<std::uint32_t>(bases)).node, id, Field::bases, Field::keywords);
    } else {
      // `class A:` has no argument list, so both lists are reserved empty by hand; otherwise
      // arguments_of_call fills them.
      t_.reserve_list(id, Field::bases, 0);
      t_.reserve_list(id, Field::keywords, 0);
    }
  } else {
    bool is_async = find_sym(k, S::t_async) >= 0;
    id = add(is_async ? Kind::AsyncFunctionDef : Kind::FunctionDef, loc(n));
    set_ident(id, Field::name, identifier(field(k, syms_.f_name).node));
    set(id, Field::args, arguments(field(k, syms_.f_parameters).node, false));
    int returns = find_field(k, syms_.f_return_type);
    if (returns >= 0) expr_field(id, Field::returns, at(k, static_cast<std::uint32_t>(returns)).node);
  }
  // Decorators keep their source order, the topmost first.
  std::uint32_t first = t_.reserve_list(id, Field::decorator_list, static_cast<std::uint32_t>(decorators.size()));
  for (std::size_t i = 0; i < decorators.size(); ++i) expr(decorators[i], first + static_cast<std::uint32_t>(i), kNamed);
  // Starts one kid before the body, where the header's colon is expected. Should the body be
  // missing, find_field gives -1 and max turns the start into 0 instead of letting it wrap in the
  // unsigned cast.
  body_after_colon(id, Field::body, k, static_cast<std::uint32_t>(std::max(0, find_field(k, syms_.f_body) - 1)));
  type_params(id, type_parameters);
  return id;
}

std::uint32_t Builder::match_statement(TSNode n) {
  Kids k = collect(n);
  std::uint32_t id = add(Kind::Match, loc(n));
  std::vector<Kid> subjects;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    if (at(k, i).field == syms_.f_subject) subjects.push_back(at(k, i));
  }
  int colon = find_sym(k, S::t_colon);
  // `match a,:` has one subject but matches against a tuple with one element, so the kid before
  // the colon is examined for a comma.
  bool trailing_comma = colon > 0 && at(k, static_cast<std::uint32_t>(colon - 1)).sym == S::t_comma;
  if (subjects.size() == 1 && !trailing_comma) {
    expr_field(id, Field::subject, subjects[0].node, kNamed);
  } else {
    // The kid before the colon is the last subject or its trailing comma, so the tuple's range
    // includes that comma.
    TSNode last = at(k, static_cast<std::uint32_t>(colon - 1)).node;
    std::uint32_t tuple = add(Kind::Tuple, span(subjects.front().node, last));
    set(tuple, Field::ctx, singleton(Kind::Load));
    std::uint32_t first = t_.reserve_list(tuple, Field::elts, static_cast<std::uint32_t>(subjects.size()));
    for (std::size_t i = 0; i < subjects.size(); ++i) expr(subjects[i].node, first + static_cast<std::uint32_t>(i), kNamed | kStar);
    set(id, Field::subject, tuple);
  }
  Kid body = field(k, syms_.f_body);
  // The row from 0, as in body_after_colon. The cases are no ordinary statements and do not pass
  // through statements, so its empty-block error and indent record are repeated below.
  long colon_row = start_line(at(k, static_cast<std::uint32_t>(colon)).node) - 1;
  Kids cases = collect(body.node);
  std::vector<TSNode> clauses;
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    if (at(cases, i).sym == S::case_clause) clauses.push_back(at(cases, i).node);
  }
  // Row plus 2 is again the line after the header, counted from 1.
  if (clauses.empty()) throw SyntaxError("expected an indented block", static_cast<int>(colon_row) + 2);
  if (start_line(clauses[0]) - 1 > colon_row) block_indents_.push_back(start_line(clauses[0]));
  std::uint32_t first = t_.reserve_list(id, Field::cases, static_cast<std::uint32_t>(clauses.size()));
  // Cases are built right here, but their patterns and bodies are pushed, so a nested match does
  // not deepen the call stack.
  for (std::size_t i = 0; i < clauses.size(); ++i) t_.refs[first + i] = match_case(clauses[i]);
  return id;
}

// Like a withitem, a match_case has no position of its own.
std::uint32_t Builder::match_case(TSNode n) {
  std::uint32_t id = add(Kind::match_case, Location{});
  Kids k = collect(n);
  std::vector<TSNode> patterns;
  TSNode last_before_guard{};
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (kid.sym == S::case_pattern) patterns.push_back(kid.node);
    // Follows the last pattern or comma, which is where an open sequence ends when a guard or the
    // colon comes next.
    if (kid.sym == S::case_pattern || kid.sym == S::t_comma) last_before_guard = kid.node;
    if (kid.sym == S::if_clause) expr_field(id, Field::guard, nth_named(collect(kid.node), 0).node, kNamed);
  }
  bool comma = find_sym(k, S::t_comma) >= 0;
  // `case a:` is the pattern alone, while `case a,:` is a sequence with one element; only the
  // comma tells them apart.
  if (patterns.size() == 1 && !comma) {
    push(Mode::Pattern, patterns[0], t_.ref_of(id, Field::pattern), Kind::Load, 0);
  } else {
    // An open sequence has no brackets to take a range from. In `case a, b, if c:` it runs from a
    // to the second comma and leaves out the guard.
    std::uint32_t sequence = add(Kind::MatchSequence, span(patterns.front(), last_before_guard));
    std::uint32_t first = t_.reserve_list(sequence, Field::patterns, static_cast<std::uint32_t>(patterns.size()));
    for (std::size_t i = 0; i < patterns.size(); ++i) push(Mode::Pattern, patterns[i], first + static_cast<std::uint32_t>(i), Kind::Load, 0);
    set(id, Field::pattern, sequence);
  }
  // A guard is a kid of its own, so the first colon found here is the one that ends the case
  // header.
  body_after_colon(id, Field::body, collect(n), 0);
  return id;
}

}  // namespace ravik::python::detail::tree_builder
