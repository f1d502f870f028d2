/*
 * Turns expression nodes of the tree-sitter parse into records of Python's syntax tree, regrouping
 * operands where the grammar's ranking differs from Python's. expression() peels wrappers, settles
 * stars, refuses bad targets and then dispatches on the symbol; the helpers add a record and hand
 * its operands on through expr and expr_field. Flags travel down with an operand: kNamed, kStar
 * and kWideStar permit a walrus, a star and a star over a wide operand, while kHoisted says that
 * the star at the bottom of a chain already has its Starred on top. Input that Python refuses ends
 * in fail().
 */
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ravik/python/literals.h"
#include "ravik/python/syntax_tree.h"
#include "ravik/python/tree_builder/builder.h"
#include "ravik/python/tree_data.h"

namespace ravik::python::detail::tree_builder {

namespace {

Kind compare_op_kind(S s) {
  switch (s) {
    case S::t_eq: return Kind::Eq;
    case S::t_ne: return Kind::NotEq;
    case S::t_lt: return Kind::Lt;
    case S::t_le: return Kind::LtE;
    case S::t_gt: return Kind::Gt;
    case S::t_ge: return Kind::GtE;
    case S::t_is: return Kind::Is;
    case S::t_is_not: return Kind::IsNot;
    case S::t_in: return Kind::In;
    case S::t_not_in: return Kind::NotIn;
    // Module is no comparison operator and serves as the "not found" answer, which comparison()
    // turns into a syntax error.
    default: return Kind::Module;
  }
}

}  // namespace

// The Starred node of a star the grammar was not shown (`x = a, *[]`): `n` is the whole
// unpacked operand, which Python reads at the level of `|`.
std::uint32_t Builder::hidden_starred(TSNode n, std::size_t star, Kind ctx, std::uint8_t flags) {
  if (!(flags & kStar)) fail(n, "cannot use starred expression here");
  if (ctx == Kind::Del) fail(n, "cannot delete starred");
  if (sym(n) == S::named_expression || sym(n) == S::yield) fail(n, "invalid syntax");
  // The star has no node of its own, so the operand also serves as the place to report.
  if (!(flags & kWideStar)) require_bitwise_or(n, n);
  std::uint32_t id = add(Kind::Starred, loc(n));
  // The claim has to come before the operand is handed on: `n` goes through expression() again,
  // and an unclaimed star would wrap it in another Starred without end.
  star_claimed_[star] = true;
  expr_field(id, Field::value, n, flags & kInFString, ctx);
  set(id, Field::ctx, singleton(ctx));
  return id;
}

std::uint32_t Builder::name(TSNode n, Kind ctx) {
  std::uint32_t id = add(Kind::Name, loc(n));
  set_ident(id, Field::id, identifier(n));
  set(id, Field::ctx, singleton(ctx));
  return id;
}

// Completes "cannot assign to " or "cannot delete " in expression(). `f() = 1` gives "cannot
// assign to function call"; a symbol without a case, such as a binary operator, is called just
// "expression".
const char* Builder::target_description(S s) {
  switch (s) {
    case S::call: return "function call";
    case S::integer: case S::float_: case S::string: case S::concatenated_string:
    case S::true_: case S::false_: case S::none: case S::ellipsis: return "literal";
    case S::lambda: return "lambda";
    case S::comparison_operator: return "comparison";
    case S::conditional_expression: return "conditional expression";
    case S::named_expression: return "named expression";
    case S::await: return "await expression";
    case S::yield: return "yield expression";
    case S::dictionary: return "dict literal";
    case S::set: return "set display";
    case S::generator_expression: return "generator expression";
    case S::list_comprehension: return "list comprehension";
    case S::set_comprehension: return "set comprehension";
    case S::dictionary_comprehension: return "dict comprehension";
    default: return "expression";
  }
}

// Tells grouping from a tuple: true for `(a)`, false for `(a,)` and for `()`.
bool Builder::single_without_comma(Kids k) const {
  return count_named(k) == 1 && find_sym(k, S::t_comma) < 0;
}

std::uint32_t Builder::expression(TSNode n, Kind ctx, std::uint8_t flags) {
  // A star at the front of an unparenthesised list belongs to its first element, not to the list,
  // so it is left for that element to claim.
  if (sym(n) != S::expression_list && sym(n) != S::pattern_list) {
    if (auto star = unclaimed_star(n)) return hidden_starred(n, *star, ctx, flags);
  }
  // Transparent wrappers: parentheses and the grammar's type/target wrappers.
  while (true) {
    S s = sym(n);
    if (s == S::parenthesized_expression || ((s == S::tuple || s == S::tuple_pattern) && single_without_comma(collect(n)))) {
      Kid inner = nth_named(collect(n), 0);
      if (inner.sym == S::list_splat || inner.sym == S::list_splat_pattern) {
        fail(inner.node, "cannot use starred expression here");
      }
      n = inner.node;
      // Parentheses start afresh: a walrus is allowed inside them whatever the caller said, while
      // the permission for a star and a pending hoist end here. The f-string flag alone survives.
      flags = static_cast<std::uint8_t>((flags & kInFString) | kNamed);
      continue;
    }
    if (s == S::type || s == S::as_pattern_target) {
      n = nth_named(collect(n), 0).node;
      continue;
    }
    // The Starred for this star already stands on top of the chain, so the splat is stepped over.
    // Clearing kHoisted keeps the nodes below the operand from looking for the same star again.
    if ((s == S::list_splat || s == S::list_splat_pattern) && (flags & kHoisted)) {
      n = nth_named(collect(n), 0).node;
      flags = static_cast<std::uint8_t>(flags & ~kHoisted);
      continue;
    }
    break;
  }
  S s = sym(n);
  if (starts_hoisted_star(n, flags)) {
    // `*a.b()` comes out of the grammar as a call on a starred name (and `*a + b` as a sum
    // with a starred operand, `x[*a or b]` as a disjunction of one); Python reads it as the
    // starred call (sum, disjunction), so the Starred goes on top and the chain below loses
    // the star.
    if (!(flags & kStar)) fail(n, "cannot use starred expression here");
    if (ctx == Kind::Del) fail(n, "cannot delete starred");
    std::uint32_t id = add(Kind::Starred, loc(n));
    // The same node is passed again, now with kHoisted, which makes starts_hoisted_star() answer
    // no and lets the chain build itself. `*a.b()` becomes Starred over Call over Attribute over
    // the name `a`.
    expr_field(id, Field::value, n, kHoisted, ctx);
    set(id, Field::ctx, singleton(ctx));
    return id;
  }
  // Wrappers are gone by now, so `(a) = 1` is judged as a name. Lists and tuples pass here, and
  // their elements are judged in turn when sequence() hands ctx down to them.
  if (ctx != Kind::Load) {
    switch (s) {
      case S::identifier: case S::attribute: case S::subscript: case S::tuple: case S::tuple_pattern:
      case S::pattern_list: case S::expression_list: case S::list: case S::list_pattern:
        break;
      case S::list_splat: case S::list_splat_pattern:
        if (ctx == Kind::Del) fail(n, "cannot delete starred");
        break;
      default:
        fail(n, std::string(ctx == Kind::Store ? "cannot assign to " : "cannot delete ") + target_description(s));
    }
  }
  switch (s) {
    case S::identifier: return name(n, ctx);
    case S::integer:
      if (is_hidden_name(n)) return name(n, ctx);
      [[fallthrough]];
    case S::float_: {
      std::string digits;
      ConstantValue value;
      try {
        value = literals::parse_number(text(n), digits);
      } catch (const literals::LiteralError& e) {
        fail(n, e.what());
      }
      // The digits live in a local string, so the tree data has to take them over before the
      // constant is stored.
      if (value.type == ConstantValue::Type::BigInt) value.text = t_.own(std::move(digits));
      return constant_node(value, loc(n));
    }
    case S::true_:
    case S::false_: {
      ConstantValue value;
      value.type = ConstantValue::Type::Bool;
      value.boolean = s == S::true_;
      return constant_node(value, loc(n));
    }
    // A default ConstantValue is the constant None.
    case S::none: return constant_node(ConstantValue{}, loc(n));
    case S::ellipsis: {
      ConstantValue value;
      value.type = ConstantValue::Type::Ellipsis;
      return constant_node(value, loc(n));
    }
    case S::string:
    case S::concatenated_string: return string_expression(n);
    case S::attribute: {
      Kids k = collect(n);
      std::uint32_t id = add(Kind::Attribute, chain_loc(n, flags));
      // kHoisted goes down the left side, where the star sits. ctx stays on the Attribute itself:
      // in `a.b = 1` the attribute is stored to, and `a` is not handed that context.
      expr_field(id, Field::value, field(k, syms_.f_object).node,
                 flags & kHoisted);
      set_ident(id, Field::attr, identifier(field(k, syms_.f_attribute).node));
      set(id, Field::ctx, singleton(ctx));
      return id;
    }
    case S::subscript: return subscript(n, ctx, flags);
    case S::call: {
      Kids k = collect(n);
      std::uint32_t id = add(Kind::Call, chain_loc(n, flags));
      expr_field(id, Field::func, field(k, syms_.f_function).node,
                 flags & kHoisted);
      Kid args = field(k, syms_.f_arguments);
      // In `f(x for x in y)` the generator stands in place of the argument list, so it becomes the
      // single positional argument and keywords gets an empty list.
      if (args.sym == S::generator_expression) {
        std::uint32_t first = t_.reserve_list(id, Field::args, 1);
        t_.reserve_list(id, Field::keywords, 0);
        expr(args.node, first);
      } else {
        arguments_of_call(args.node, id, Field::args, Field::keywords);
      }
      return id;
    }
    case S::list:
    case S::list_pattern: return sequence(n, Kind::List, ctx);
    case S::tuple:
    case S::tuple_pattern:
    case S::pattern_list:
    case S::expression_list: return sequence(n, Kind::Tuple, ctx);
    case S::set: return sequence(n, Kind::Set, ctx);
    case S::dictionary: return dictionary(n);
    case S::list_comprehension: return comprehension(n, Kind::ListComp);
    case S::set_comprehension: return comprehension(n, Kind::SetComp);
    case S::generator_expression: return comprehension(n, Kind::GeneratorExp);
    case S::dictionary_comprehension: return comprehension(n, Kind::DictComp);
    case S::list_splat:
    case S::list_splat_pattern: {
      if (!(flags & kStar)) fail(n, "cannot use starred expression here");
      TSNode operand = nth_named(collect(n), 0).node;
      if (!(flags & kWideStar)) require_bitwise_or(n, operand);
      std::uint32_t id = add(Kind::Starred, loc(n));
      // ctx passes through the star, so in `*a, b = c` both the Starred and the name `a` are
      // stored to.
      expr_field(id, Field::value, operand, 0, ctx);
      set(id, Field::ctx, singleton(ctx));
      return id;
    }
    case S::binary_operator: {
      Kids k = collect(n);
      S op = field(k, syms_.f_operator).sym;
      // The search for a "^" covers the whole "&"/"^" chain, so one at its top is enough.
      // kAndChecked tells the operands that it came out negative; without it a long `a & b & c &
      // ...` would be searched again from every "&" in it.
      if (op == S::t_amp && !(flags & kAndChecked) && and_region_holds_xor(n))
        return bitwise_region(n, flags);
      std::uint8_t checked = op == S::t_amp ? kAndChecked : 0;
      std::uint32_t id = add(Kind::BinOp, chain_loc(n, flags));
      expr_field(id, Field::left, field(k, syms_.f_left).node,
                 static_cast<std::uint8_t>((flags & kHoisted) | checked));
      set(id, Field::op, singleton(binary_op_kind(op)));
      expr_field(id, Field::right, field(k, syms_.f_right).node, checked);
      return id;
    }
    case S::unary_operator: {
      Kids k = collect(n);
      S op = field(k, syms_.f_operator).sym;
      std::uint32_t id = add(Kind::UnaryOp, loc(n));
      set(id, Field::op, singleton(op == S::t_minus ? Kind::USub : op == S::t_plus ? Kind::UAdd : Kind::Invert));
      expr_field(id, Field::operand, field(k, syms_.f_argument).node);
      return id;
    }
    case S::not_operator: {
      std::uint32_t id = add(Kind::UnaryOp, loc(n));
      set(id, Field::op, singleton(Kind::Not));
      TSNode operand = nth_named(collect(n), 0).node;
      refuse_low_rank(operand);
      expr_field(id, Field::operand, operand);
      return id;
    }
    case S::boolean_operator: return boolean_operator(n, flags);
    case S::comparison_operator: return comparison(n, flags);
    case S::conditional_expression: return conditional(n, flags);
    case S::named_expression: {
      // A bare walrus is accepted where the caller passed kNamed, as for list elements, subscripts
      // and anything in parentheses.
      if (!(flags & kNamed)) fail(n, "invalid syntax");
      Kids k = collect(n);
      std::uint32_t id = add(Kind::NamedExpr, loc(n));
      expr_field(id, Field::target, field(k, syms_.f_name).node, 0, Kind::Store);
      expr_field(id, Field::value, field(k, syms_.f_value).node);
      return id;
    }
    case S::lambda: {
      std::uint32_t id = lambda_head(n, loc(n));
      expr_field(id, Field::body, field(collect(n), syms_.f_body).node);
      return id;
    }
    case S::await: return await_expression(n);
    case S::yield: {
      Kids k = collect(n);
      bool from = find_sym(k, S::t_from) >= 0;
      std::uint32_t id = add(from ? Kind::YieldFrom : Kind::Yield, loc(n));
      // A bare `yield` leaves value unset. `yield` lets its operand be starred, `yield from` does
      // not.
      if (count_named(k) > 0) expr_field(id, Field::value, nth_named(k, 0).node, from ? 0 : kStar);
      return id;
    }
    case S::generic_type: {
      Kids k = collect(n);
      std::uint32_t id = add(Kind::Subscript, loc(n));
      expr_field(id, Field::value, nth_named(k, 0).node);
      Kid params = nth_named(k, 1);
      Kids pk = collect(params.node);
      // A starred item makes the slice a tuple even alone: `tuple[*Ts]`.
      TSNode only = nth_named(pk, 0).node;
      if (sym(only) == S::type) only = nth_named(collect(only), 0).node;
      if (single_without_comma(pk) && sym(only) != S::splat_type) {
        expr_field(id, Field::slice, nth_named(pk, 0).node, kStar);
      } else {
        // Positions 1 and size - 2 leave out the brackets, so the tuple runs from the first item
        // to the last one or to a trailing comma: in `a[b, c,]` it covers `b, c,`.
        std::uint32_t tuple = add(Kind::Tuple, span(at(pk, 1).node, at(pk, pk.size() - 2).node));
        set(tuple, Field::ctx, singleton(Kind::Load));
        std::uint32_t first = t_.reserve_list(tuple, Field::elts, count_named(pk));
        std::uint32_t index = 0;
        for (std::uint32_t i = 0; i < pk.size(); ++i) {
          if (at(pk, i).named) expr(at(pk, i).node, first + index++, kStar);
        }
        set(id, Field::slice, tuple);
      }
      set(id, Field::ctx, singleton(Kind::Load));
      return id;
    }
    case S::union_type:
      return union_type(n);
    case S::member_type: {
      Kids k = collect(n);
      std::uint32_t id = add(Kind::Attribute, loc(n));
      expr_field(id, Field::value, nth_named(k, 0).node);
      set_ident(id, Field::attr, identifier(nth_named(k, 1).node));
      set(id, Field::ctx, singleton(Kind::Load));
      return id;
    }
    case S::splat_type: {
      if (!(flags & kStar)) fail(n, "invalid syntax");
      Kids k = collect(n);
      if (find_sym(k, S::t_dstar) >= 0) fail(n, "invalid syntax");
      std::uint32_t id = add(Kind::Starred, loc(n));
      // The operand is a plain identifier, so its Name is built on the spot and always loaded.
      Kid name = nth_named(k, 0);
      std::uint32_t inner = add(Kind::Name, loc(name.node));
      set_ident(inner, Field::id, identifier(name.node));
      set(inner, Field::ctx, singleton(Kind::Load));
      set(id, Field::value, inner);
      set(id, Field::ctx, singleton(Kind::Load));
      return id;
    }
    default:
      // A symbol without a case is no expression. fail() must not return, here or in the other
      // branches, as the function would then end without a value.
      fail(n, "invalid syntax");
  }
}

namespace {

// An operator node the grammar nests inside an "&"/"^" chain without parentheses.
bool is_xor_or_and(S s, S op) {
  return s == S::binary_operator && (op == S::t_amp || op == S::t_caret);
}

}  // namespace

// The grammar ranks "^" above "&", the reverse of Python, so `a & b ^ c` arrives as
// `a & (b ^ c)`. Wherever an "&" has a "^" in its unparenthesised chain, the chain is rebuilt.
bool Builder::and_region_holds_xor(TSNode n) {
  // The walk enters "&" and "^" nodes alone. In `a & (b ^ c)` the right operand is a parenthesised
  // node, so the walk stops there and the source grouping is kept; in `a & b ^ c` the right
  // operand is the "^" node itself and the answer is true.
  std::vector<TSNode> pending{n};
  while (!pending.empty()) {
    Kids k = collect(pending.back());
    pending.pop_back();
    if (field(k, syms_.f_operator).sym == S::t_caret) return true;
    for (TSFieldId side : {syms_.f_left, syms_.f_right}) {
      Kid child = field(k, side);
      if (child.sym == S::binary_operator &&
          is_xor_or_and(child.sym, field(collect(child.node), syms_.f_operator).sym)) {
        pending.push_back(child.node);
      }
    }
  }
  return false;
}

// Flattens the unparenthesised "&"/"^" chain below `n` into operands and operators, in source
// order, and builds it again with Python's ranks ("&" binds tighter) and left association.
std::uint32_t Builder::bitwise_region(TSNode n, std::uint8_t flags) {
  struct Item {
    TSNode node;
    S op;  // S::t_amp or S::t_caret for an operator, anything else for an operand
  };
  std::vector<Item> order;
  // An item's op is also its state: binary_operator means still to be opened, module means a
  // finished operand, and "&" or "^" means an operator ready to be put out.
  std::vector<Item> pending{{n, S::binary_operator}};
  while (!pending.empty()) {
    Item item = pending.back();
    pending.pop_back();
    if (item.op != S::binary_operator) {
      order.push_back(item);
      continue;
    }
    Kids k = collect(item.node);
    S op = field(k, syms_.f_operator).sym;
    // Another binary operator stays whole as one operand: `a & b + c ^ d` gives `a`, "&", `b + c`,
    // "^", `d`.
    if (item.node.id != n.id && !is_xor_or_and(sym(item.node), op)) {
      order.push_back({item.node, S::module});
      continue;
    }
    Kid left = field(k, syms_.f_left);
    Kid right = field(k, syms_.f_right);
    // The stack hands back the last item pushed first, so right, operator, left go on in that
    // order to come off in source order.
    pending.push_back(
        {right.node, right.sym == S::binary_operator ? S::binary_operator : S::module});
    pending.push_back({item.node, op});
    pending.push_back({left.node, left.sym == S::binary_operator ? S::binary_operator : S::module});
  }
  struct Operand {
    TSNode first;
    TSNode last;
    std::uint32_t id;  // the built node, or kLeaf for `first` still to be queued
  };
  constexpr std::uint32_t kLeaf = UINT32_MAX;
  std::vector<Operand> operands;
  std::vector<S> operators;
  // Under a hoisted star the leftmost operand keeps the star and the nodes over it start after it.
  TSNode leftmost = order.front().node;
  Location start = chain_loc(n, flags);
  // Puts an operand into a field of its new parent: a leaf is handed to expr_field to be built,
  // while an operand that reduce() already joined is linked by its id.
  auto place = [&](std::uint32_t parent, Field f, const Operand& operand) {
    if (operand.id == kLeaf) {
      expr_field(parent, f, operand.first, ts_node_eq(operand.first, leftmost) ? flags & kHoisted : 0);
    } else {
      set(parent, f, operand.id);
    }
  };
  // Joins the two topmost operands with the topmost operator and leaves the result in their place.
  // It keeps the outermost nodes of both sides, so the next join can work out its span.
  auto reduce = [&] {
    Operand right = operands.back();
    operands.pop_back();
    Operand left = operands.back();
    Location where = span(left.first, right.last);
    // Nodes that begin with the leftmost operand must start after a hoisted star. In `a & b ^ c &
    // d` the group `c & d` does not, and keeps its own start.
    if (ts_node_eq(left.first, leftmost)) {
      where.lineno = start.lineno;
      where.col_offset = start.col_offset;
    }
    std::uint32_t id = add(Kind::BinOp, where);
    place(id, Field::left, left);
    set(id, Field::op, singleton(binary_op_kind(operators.back())));
    place(id, Field::right, right);
    operators.pop_back();
    operands.back() = {left.first, right.last, id};
  };
  auto rank = [](S op) { return op == S::t_amp ? 2 : 1; };
  // An operator first joins everything before it that ranks as high or higher. In `a & b ^ c` the
  // "^" (1) finds "&" (2) waiting, so `a & b` is joined first and the result is `(a & b) ^ c`.
  // Joining on equal rank gives left association: `a ^ b ^ c` becomes `(a ^ b) ^ c`.
  for (const Item& item : order) {
    if (item.op == S::t_amp || item.op == S::t_caret) {
      while (!operators.empty() && rank(operators.back()) >= rank(item.op)) reduce();
      operators.push_back(item.op);
    } else {
      operands.push_back({item.node, item.node, kLeaf});
    }
  }
  while (!operators.empty()) reduce();
  // A chain has one operand more than it has operators, and each join uses up one of both, so a
  // single built node is left. As `n` holds at least one operator, its id is not kLeaf.
  return operands.back().id;
}

// After a generic type the grammar takes the rest of a "|" chain as one right operand, reading
// `a[b] | c | d` as `a[b] | (c | d)`, and `a[b] | c if t else d` as `a[b] | (c if t else d)`.
// Python's "|" associates to the left and binds tighter than a conditional, so the conditional
// is lifted above the union and the "|" chain of the operand is unfolded onto the left operand.
std::uint32_t Builder::union_type(TSNode n) {
  Kids k = collect(n);
  TSNode left = nth_named(k, 0).node;
  TSNode right = nth_named(k, 1).node;
  if (sym(right) == S::type) right = nth_named(collect(right), 0).node;
  if (sym(right) != S::conditional_expression) return union_chain(left, right);
  Kids ck = collect(right);
  // For `a[b] | c if t else d` the body becomes `a[b] | c`, while `t` and `d` are taken over as
  // they are. The span is that of the whole union, since the conditional now stands on top.
  std::uint32_t id = add(Kind::IfExp, loc(n));
  set(id, Field::body, union_chain(left, nth_named(ck, 0).node));
  expr_field(id, Field::test, nth_named(ck, 1).node);
  expr_field(id, Field::orelse, nth_named(ck, 2).node);
  return id;
}

// Builds `left | first` with the "|" chain inside `first` unfolded. For `a[b] | c | d`, `first`
// arrives as `c | d`: `d` is put aside and `c` remains, so `a[b] | c` is built first and then
// wrapped with `d`.
std::uint32_t Builder::union_chain(TSNode left, TSNode first) {
  std::vector<TSNode> later;  // the chain's further right operands, the last one first
  while (true) {
    TSNode inner = sym(first) == S::type ? nth_named(collect(first), 0).node : first;
    if (sym(inner) != S::binary_operator) break;
    Kids ik = collect(inner);
    // An operator other than "|" ends the unfolding, so in `a[b] | c & d` the right operand stays
    // `c & d`.
    if (field(ik, syms_.f_operator).sym != S::t_pipe) break;
    later.push_back(field(ik, syms_.f_right).node);
    first = field(ik, syms_.f_left).node;
  }
  std::uint32_t id = add(Kind::BinOp, span(left, first));
  expr_field(id, Field::left, left);
  set(id, Field::op, singleton(Kind::BitOr));
  expr_field(id, Field::right, first);
  // The last operand put aside is the nearest to `first`, so going backwards restores source
  // order. Each round makes the union so far the left side of a new one, which again starts at
  // `left`.
  for (auto right = later.rbegin(); right != later.rend(); ++right) {
    std::uint32_t outer = add(Kind::BinOp, span(left, *right));
    set(outer, Field::left, id);
    set(outer, Field::op, singleton(Kind::BitOr));
    expr_field(outer, Field::right, *right);
    id = outer;
  }
  return id;
}

// The star at the bottom of a call/attribute/subscript/operator chain, or a null node.
TSNode Builder::leftmost_splat(TSNode n) {
  while (true) {
    S s = sym(n);
    if (s == S::list_splat || s == S::list_splat_pattern) return n;
    if (!is_chain(s) && !is_wide_chain(s)) return TSNode{};
    Kids k = collect(n);
    // These two are followed through their first named child, which is the body of a conditional
    // and the first operand of a comparison; the other chains name their left side with a field.
    if (s == S::conditional_expression || s == S::comparison_operator) {
      n = nth_named(k, 0).node;
      continue;
    }
    TSFieldId field = s == S::call ? syms_.f_function : s == S::attribute ? syms_.f_object
                      : s == S::subscript ? syms_.f_value : syms_.f_left;
    int index = find_field(k, field);
    if (index < 0) return TSNode{};
    n = at(k, static_cast<std::uint32_t>(index)).node;
  }
}

// Whether `n` is a chain whose leftmost operand the grammar starred where the star belongs on
// top of the whole chain.
bool Builder::starts_hoisted_star(TSNode n, std::uint8_t flags) {
  S s = sym(n);
  // With kHoisted set the Starred has been made already. A wide chain counts just where the caller
  // allows a wide star, as a subscript does.
  if ((flags & kHoisted) || !(is_chain(s) || ((flags & kWideStar) && is_wide_chain(s)))) return false;
  // The byte test spares most chains the walk down; the walk then makes sure that the star belongs
  // to the leftmost operand.
  return t_.source[ts_node_start_byte(n)] == '*' && !ts_node_is_null(leftmost_splat(n));
}

// A chain node's location; under a hoisted star it starts after the star.
Location Builder::chain_loc(TSNode n, std::uint8_t flags) {
  Location l = loc(n);
  // kHoisted may be set just where leftmost_splat() finds a star, because its operand gives the
  // new start. In `* a.b` at column 0 the attribute starts at column 2; its end is not touched.
  if (flags & kHoisted) {
    Position start = t_.position(ts_node_start_byte(nth_named(collect(leftmost_splat(n)), 0).node));
    l.lineno = start.line;
    l.col_offset = start.column;
  }
  return l;
}

// ctx goes to the Subscript alone: in `x[i] = 1` neither `x` nor `i` is handed it.
std::uint32_t Builder::subscript(TSNode n, Kind ctx, std::uint8_t flags) {
  Kids k = collect(n);
  std::uint32_t id = add(Kind::Subscript, chain_loc(n, flags));
  expr_field(id, Field::value, field(k, syms_.f_value).node,
             flags & kHoisted);
  std::vector<Kid> items;
  int first_item = -1, last = -1;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (kid.field == syms_.f_subscript) {
      items.push_back(kid);
      if (first_item < 0) first_item = static_cast<int>(i);
    }
    // A comma after the first item moves the end along, so the tuple in `x[a,]` covers `a,` and
    // not just `a`.
    if (first_item >= 0 && (kid.field == syms_.f_subscript || kid.sym == S::t_comma)) last = static_cast<int>(i);
  }
  bool comma = find_sym(k, S::t_comma) >= 0;
  // A lone item is the slice itself, unless it has a comma or a star: `x[a]` holds the name, while
  // `x[a,]` and `x[*a]` hold a tuple of one. The star can show up in three ways: as a splat node,
  // as one the grammar was not shown, or at the bottom of a chain.
  bool starred = items.size() == 1 && (items[0].sym == S::list_splat || items[0].sym == S::list_splat_pattern ||
                                       unclaimed_star(items[0].node) ||
                                       starts_hoisted_star(items[0].node, kWideStar));
  if (items.size() == 1 && !comma && !starred) {
    slice_into(items[0], t_.ref_of(id, Field::slice));
  } else {
    std::uint32_t tuple = add(Kind::Tuple, span(at(k, static_cast<std::uint32_t>(first_item)).node,
                                                at(k, static_cast<std::uint32_t>(last)).node));
    set(tuple, Field::ctx, singleton(Kind::Load));
    std::uint32_t first = t_.reserve_list(tuple, Field::elts, static_cast<std::uint32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) slice_into(items[i], first + static_cast<std::uint32_t>(i));
    set(id, Field::slice, tuple);
  }
  set(id, Field::ctx, singleton(ctx));
  return id;
}

void Builder::slice_into(const Kid& item, std::uint32_t dest) {
  if (item.sym != S::slice) {
    expr(item.node, dest, kNamed | kStar | kWideStar);
    return;
  }
  std::uint32_t id = add(Kind::Slice, loc(item.node));
  t_.refs[dest] = id;
  Kids k = collect(item.node);
  // Counts the colons passed so far, which tells the parts apart when some are left out. In
  // `x[::2]` two colons come before the 2, so it is the step, and lower and upper stay unset.
  int part = 0;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (kid.sym == S::t_colon) {
      ++part;
    } else if (kid.named) {
      expr_field(id, part == 0 ? Field::lower : part == 1 ? Field::upper : Field::step, kid.node);
    }
  }
}

// List, Tuple or Set from a display (or target list) whose named kids are the elements.
std::uint32_t Builder::sequence(TSNode n, Kind kind, Kind ctx) {
  Kids k = collect(n);
  std::uint32_t id = add(kind, loc(n));
  // The list is sized by the same test for named kids that the loop uses, so every reserved place
  // is filled.
  std::uint32_t first = t_.reserve_list(id, Field::elts, count_named(k));
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (!kid.named) continue;
    // A bare `yield` is refused as an element; in parentheses it has another symbol and passes.
    if (kid.sym == S::yield) fail(kid.node, "invalid syntax");
    expr(kid.node, first + index++, kNamed | kStar, ctx);
  }
  // A Set gets no ctx, as it cannot be a target: expression() has refused it for any context but
  // Load.
  if (kind != Kind::Set) set(id, Field::ctx, singleton(ctx));
  return id;
}

std::uint32_t Builder::dictionary(TSNode n) {
  Kids k = collect(n);
  std::uint32_t id = add(Kind::Dict, loc(n));
  std::uint32_t count = count_named(k);
  // Keys and values run in parallel, so both lists have one place per entry. In `{a: 1, **d}` the
  // second value is `d`, and its place among the keys is left as reserved, which marks the entry
  // as an unpacking.
  std::uint32_t keys = t_.reserve_list(id, Field::keys, count);
  std::uint32_t values = t_.reserve_list(id, Field::values, count);
  std::uint32_t index = 0;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (!kid.named) continue;
    Kids pk = collect(kid.node);
    if (kid.sym == S::pair) {
      expr(field(pk, syms_.f_key).node, keys + index);
      expr(field(pk, syms_.f_value).node, values + index);
    } else if (kid.sym == S::dictionary_splat) {
      require_bitwise_or(kid.node, nth_named(pk, 0).node);
      expr(nth_named(pk, 0).node, values + index);
    } else {
      fail(kid.node, "invalid syntax");
    }
    ++index;
  }
  return id;
}

std::uint32_t Builder::comprehension(TSNode n, Kind kind) {
  Kids k = collect(n);
  std::uint32_t id = add(kind, loc(n));
  Kid body = field(k, syms_.f_body);
  if (kind == Kind::DictComp) {
    Kids pk = collect(body.node);
    expr_field(id, Field::key, field(pk, syms_.f_key).node);
    expr_field(id, Field::value, field(pk, syms_.f_value).node);
  } else {
    // A walrus may be the element without parentheses, but a star may not, since kStar is not
    // passed.
    expr_field(id, Field::elt, body.node, kNamed);
  }
  std::vector<std::pair<TSNode, std::uint32_t>> clauses;  // for_in_clause, number of ifs
  std::vector<TSNode> conditions;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (kid.sym == S::for_in_clause) clauses.emplace_back(kid.node, 0);
    // A condition belongs to the nearest `for` before it. `[x for a in b if c for d in e if f if
    // g]` gives counts 1 and 2, with the conditions c, f, g in one list.
    if (kid.sym == S::if_clause && !clauses.empty()) {
      ++clauses.back().second;
      conditions.push_back(kid.node);
    }
  }
  std::uint32_t first = t_.reserve_list(id, Field::generators, static_cast<std::uint32_t>(clauses.size()));
  // Runs on across the clauses, so with counts 1 and 2 the first takes condition 0 and the second
  // takes 1 and 2.
  std::size_t condition = 0;
  for (std::size_t c = 0; c < clauses.size(); ++c) {
    std::uint32_t comp = add(Kind::comprehension, Location{});
    t_.refs[first + c] = comp;
    Kids ck = collect(clauses[c].first);
    std::vector<TSNode> iters;
    for (std::uint32_t i = 0; i < ck.size(); ++i) {
      if (at(ck, i).field == syms_.f_right) iters.push_back(at(ck, i).node);
    }
    // `for x in a, b` brings more than one iterable and `for x in a,` ends in a comma; a tuple
    // needs parentheses here.
    if (iters.size() != 1 || at(ck, ck.size() - 1).sym == S::t_comma) fail(clauses[c].first, "invalid syntax");
    expr_field(comp, Field::target, field(ck, syms_.f_left).node, kStar, Kind::Store);
    refuse_low_rank(iters[0]);
    expr_field(comp, Field::iter, iters[0]);
    set_int(comp, Field::is_async, find_sym(ck, S::t_async) >= 0 ? 1 : 0);
    std::uint32_t ifs = t_.reserve_list(comp, Field::ifs, clauses[c].second);
    for (std::uint32_t i = 0; i < clauses[c].second; ++i, ++condition) {
      TSNode test = nth_named(collect(conditions[condition]), 0).node;
      refuse_low_rank(test);
      expr(test, ifs + i);
    }
  }
  return id;
}

// Where Python's grammar takes an operand that ranks above a conditional (a conditional's
// test, a comprehension's iterable or condition, an operand of "or", "and" and "not"), the
// grammar also takes a bare lambda or conditional; Python asks for parentheses.
void Builder::refuse_low_rank(TSNode n) {
  // Just the node itself is looked at, so `a or (lambda: 0)` passes: the parentheses are a node of
  // their own.
  S s = sym(n);
  if (s == S::lambda || s == S::conditional_expression) fail(n, "invalid syntax");
}

// In displays and targets a star (or a dict display's "**") unpacks an operand of "|" only
// (`(*a if c else d,)`, `{**a or b}`).
void Builder::require_bitwise_or(TSNode star, TSNode operand) {
  S s = sym(operand);
  if (s == S::conditional_expression || s == S::lambda || s == S::boolean_operator ||
      s == S::not_operator || s == S::comparison_operator) {
    fail(star, "invalid syntax");
  }
}

// The Lambda node of `n` with its parameters; its body is the caller's to set.
std::uint32_t Builder::lambda_head(TSNode n, const Location& l) {
  Kids k = collect(n);
  std::uint32_t id = add(Kind::Lambda, l);
  // Parameters are optional. Without them a null node is passed, so args is set from arguments()
  // either way.
  int params = find_field(k, syms_.f_parameters);
  set(id, Field::args, arguments(params >= 0 ? at(k, static_cast<std::uint32_t>(params)).node : TSNode{}, true));
  return id;
}

// The test of the conditional `n` (whose kids are `k`), refused when Python would refuse it.
TSNode Builder::conditional_test(TSNode n, Kids k) {
  TSNode test = nth_named(k, 1).node;
  // Has to come before refuse_low_rank(), which would refuse the same test with the less telling
  // "invalid syntax".
  if (sym(test) == S::conditional_expression) fail(n, "expected 'else' after 'if' expression");
  refuse_low_rank(test);
  return test;
}

std::uint32_t Builder::conditional(TSNode n, std::uint8_t flags) {
  Kids k = collect(n);
  Kid body = nth_named(k, 0);
  TSNode test = conditional_test(n, k);
  if (body.sym == S::named_expression) {
    // The grammar binds `x := a if c else b` as `(x := a) if c else b`; Python's walrus
    // takes the whole conditional.
    if (!(flags & kNamed)) fail(n, "invalid syntax");
    Kids nk = collect(body.node);
    TSNode value = field(nk, syms_.f_value).node;
    // The walrus takes the span of the whole conditional, while the IfExp starts at the walrus's
    // value: for `x := a if c else b` it covers `a if c else b`. The grammar's own walrus node is
    // taken apart here and never built as such.
    std::uint32_t walrus = add(Kind::NamedExpr, loc(n));
    expr_field(walrus, Field::target, field(nk, syms_.f_name).node, 0, Kind::Store);
    std::uint32_t id = add(Kind::IfExp, span(value, nth_named(k, 2).node));
    set(walrus, Field::value, id);
    expr_field(id, Field::body, value);
    expr_field(id, Field::test, test);
    expr_field(id, Field::orelse, nth_named(k, 2).node);
    return walrus;
  }
  std::uint32_t id = add(Kind::IfExp, chain_loc(n, flags));
  expr_field(id, Field::body, body.node, flags & kHoisted);
  expr_field(id, Field::test, test);
  expr_field(id, Field::orelse, nth_named(k, 2).node);
  return id;
}

std::uint32_t Builder::boolean_operator(TSNode n, std::uint8_t flags) {
  // Left-nested chains of the same operator become one BoolOp, as in CPython.
  Kids k = collect(n);
  S op = field(k, syms_.f_operator).sym;
  std::vector<TSNode> values;
  TSNode current = n;
  // Goes down the left side and collects right operands, so the values come out last first and are
  // reversed afterwards: `a or b or c` collects c, b, a. Another operator ends the descent, so `a
  // and b or c` is an Or of two values, the first being an And.
  while (true) {
    Kids ck = collect(current);
    Kid left = field(ck, syms_.f_left);
    values.push_back(field(ck, syms_.f_right).node);
    bool same = left.sym == S::boolean_operator &&
                [&] {
                  Kids lk = collect(left.node);
                  return field(lk, syms_.f_operator).sym == op;
                }();
    if (!same) {
      values.push_back(left.node);
      break;
    }
    current = left.node;
  }
  std::reverse(values.begin(), values.end());
  std::uint32_t id = add(Kind::BoolOp, chain_loc(n, flags));
  set(id, Field::op, singleton(op == S::t_and ? Kind::And : Kind::Or));
  std::uint32_t first = t_.reserve_list(id, Field::values, static_cast<std::uint32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    refuse_low_rank(values[i]);
    // A hoisted star can sit in the first value alone, so the others get no flags.
    expr(values[i], first + static_cast<std::uint32_t>(i), i == 0 ? flags & kHoisted : 0);
  }
  return id;
}

std::uint32_t Builder::comparison(TSNode n, std::uint8_t flags) {
  Kids k = collect(n);
  std::vector<TSNode> operands;
  std::vector<Kind> ops;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (kid.named) {
      operands.push_back(kid.node);
    } else if (kid.sym == S::t_ne_legacy) {
      fail(kid.node, "invalid syntax");
    } else {
      Kind op = compare_op_kind(kid.sym);
      if (op == Kind::Module) fail(kid.node, "invalid syntax");
      ops.push_back(op);
    }
  }
  std::uint32_t id = add(Kind::Compare, chain_loc(n, flags));
  // The first operand is left and the rest are comparators, one per operator: `a < b < c` has left
  // a, two Lt and the comparators b and c.
  expr_field(id, Field::left, operands[0], flags & kHoisted);
  std::uint32_t op_first = t_.reserve_list(id, Field::ops, static_cast<std::uint32_t>(ops.size()));
  for (std::size_t i = 0; i < ops.size(); ++i) t_.refs[op_first + i] = singleton(ops[i]);
  std::uint32_t first = t_.reserve_list(id, Field::comparators, static_cast<std::uint32_t>(operands.size() - 1));
  for (std::size_t i = 1; i < operands.size(); ++i) expr(operands[i], first + static_cast<std::uint32_t>(i - 1));
  return id;
}

// `await x ** y` is (await x) ** y in Python; the grammar binds it the other way.
std::uint32_t Builder::await_expression(TSNode n) {
  Kid operand = nth_named(collect(n), 0);
  // Python awaits a primary only: neither `await -x` nor `await await x`.
  if (operand.sym == S::unary_operator || operand.sym == S::await) {
    fail(operand.node, "invalid syntax");
  }
  if (operand.sym == S::binary_operator) {
    Kids k = collect(operand.node);
    Kid op = field(k, syms_.f_operator);
    if (op.sym == S::t_dstar) {
      TSNode left = field(k, syms_.f_left).node;
      TSNode right = field(k, syms_.f_right).node;
      // The power takes the whole span, while the Await runs from its keyword to the end of `x`;
      // the grammar's own power node is not built, as its two operands are used directly.
      std::uint32_t power = add(Kind::BinOp, loc(n));
      std::uint32_t awaited = add(Kind::Await, span(n, left));
      set(power, Field::left, awaited);
      set(power, Field::op, singleton(Kind::Pow));
      expr_field(power, Field::right, right);
      expr_field(awaited, Field::value, left);
      return power;
    }
  }
  std::uint32_t id = add(Kind::Await, loc(n));
  expr_field(id, Field::value, operand.node);
  return id;
}

}  // namespace ravik::python::detail::tree_builder
