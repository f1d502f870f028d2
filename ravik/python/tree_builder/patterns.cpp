/*
 * Turns the patterns of `case` clauses into Match nodes of the flat tree in t_, where ids and
 * slots are indices and a child list is a run of entries in t_.refs. The entry point strips
 * wrappers and dispatches on the grammar symbol; a composite pattern found inside another is not
 * built by recursion but pushed with the index of the slot it belongs in. Literals, names and
 * wildcards are built at once from a half-open range of kids, because `-1` is two sibling tokens,
 * not one node. Malformed input ends in fail, which the code relies on not to return.
 */
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "ravik/python/syntax_tree.h"
#include "ravik/python/tree_builder/builder.h"
#include "ravik/python/tree_data.h"

namespace ravik::python::detail::tree_builder {

// The switch runs once the loop has peeled n down to the pattern that matters. Locations then come
// from the inner node, so `((a | b))` gets the range of `a | b` without the parentheses.
std::uint32_t Builder::pattern(TSNode n) {
  while (true) {
    S s = sym(n);
    if (s == S::case_pattern) {
      Kids k = collect(n);
      // A case_pattern with one composite kid is only a wrapper. Both counts are tested because
      // `-1` has a single named kid but two kids in all, and must go to simple_pattern as a range.
      if (count_named(k) == 1 && k.size() == 1 && is_composite_pattern(at(k, 0).sym)) {
        n = at(k, 0).node;
        continue;
      }
      return simple_pattern(k, 0, k.size(), n);
    }
    // `(a)` is mere grouping and disappears here, whereas `(a,)` keeps its comma and becomes a
    // MatchSequence with one element below.
    if (s == S::tuple_pattern && single_without_comma(collect(n))) {
      n = nth_named(collect(n), 0).node;
      continue;
    }
    break;
  }
  Kids k = collect(n);
  switch (sym(n)) {
    case S::as_pattern: {
      std::uint32_t id = add(Kind::MatchAs, loc(n));
      Kid inner = nth_named(k, 0);
      Kid name = nth_named(k, 1);
      // `_` binds nothing in a pattern, so it cannot be the name that follows `as`.
      if (text(name.node) == "_") fail(name.node, "cannot use '_' as a target");
      push(Mode::Pattern, inner.node, t_.ref_of(id, Field::pattern), Kind::Load, 0);
      set_ident(id, Field::name, identifier(name.node));
      return id;
    }
    case S::union_pattern: {
      std::uint32_t id = add(Kind::MatchOr, loc(n));
      std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
      std::uint32_t begin = 0;
      // Runs one step past the last kid so that the final alternative is closed as well. `1 | -2`
      // has the kids 1, |, -, 2 and yields the ranges [0, 1) and [2, 4). An empty range is refused
      // later by simple_pattern.
      for (std::uint32_t i = 0; i <= k.size(); ++i) {
        if (i == k.size() || at(k, i).sym == S::t_pipe) {
          groups.emplace_back(begin, i);
          begin = i + 1;
        }
      }
      // The whole run is reserved before any alternative is built, so the list stays contiguous
      // and in source order although some entries are stored now and others are pushed.
      std::uint32_t first = t_.reserve_list(id, Field::patterns, static_cast<std::uint32_t>(groups.size()));
      for (std::size_t g = 0; g < groups.size(); ++g) {
        std::uint32_t b = groups[g].first, e = groups[g].second;
        if (e - b == 1 && is_composite_pattern(at(k, b).sym)) {
          push(Mode::Pattern, at(k, b).node, first + static_cast<std::uint32_t>(g), Kind::Load, 0);
        } else {
          t_.refs[first + g] = simple_pattern(k, b, e, n);
        }
      }
      return id;
    }
    case S::list_pattern:
    case S::tuple_pattern: {
      std::uint32_t id = add(Kind::MatchSequence, loc(n));
      // Brackets and commas are unnamed, so neither the size nor `index` counts them; `[]` gets an
      // empty list.
      std::uint32_t first = t_.reserve_list(id, Field::patterns, count_named(k));
      std::uint32_t index = 0;
      for (std::uint32_t i = 0; i < k.size(); ++i) {
        if (at(k, i).named) push(Mode::Pattern, at(k, i).node, first + index++, Kind::Load, 0);
      }
      return id;
    }
    case S::splat_pattern: {
      // `**name` belongs to a mapping, and mapping_pattern reads it there itself without coming
      // through this branch.
      if (find_sym(k, S::t_dstar) >= 0) fail(n, "invalid syntax");
      std::uint32_t id = add(Kind::MatchStar, loc(n));
      // Without a named kid the name stays unset, which is how Python's AST represents `*_`.
      if (count_named(k) == 1) set_ident(id, Field::name, identifier(nth_named(k, 0).node));
      return id;
    }
    case S::dict_pattern: return mapping_pattern(n);
    case S::class_pattern: return class_pattern(n);
    default:
      fail(n, "invalid syntax");
  }
}

// Decides the route of a lone kid: true sends it to push, false to simple_pattern. keyword_pattern
// counts as composite although pattern has no case for it, so one found outside a class pattern
// ends in the "invalid syntax" default.
bool Builder::is_composite_pattern(S s) {
  switch (s) {
    case S::as_pattern: case S::union_pattern: case S::list_pattern: case S::tuple_pattern:
    case S::dict_pattern: case S::class_pattern: case S::splat_pattern: case S::case_pattern:
    case S::keyword_pattern:
      return true;
    default:
      return false;
  }
}

// A literal, value, capture or wildcard pattern from kids [b, e).
std::uint32_t Builder::simple_pattern(Kids k, std::uint32_t b, std::uint32_t e, TSNode owner) {
  if (e == b) fail(owner, "invalid syntax");
  Kid head = at(k, b);
  Location where = span(head.node, at(k, e - 1).node);
  // A wildcard is a MatchAs with neither pattern nor name; a capture, below, sets the name alone.
  if (e - b == 1 && head.sym == S::t_underscore) {
    return add(Kind::MatchAs, where);
  }
  // Callers push a lone composite kid themselves, so a composite head here has further kids after
  // it, and no literal or value starts that way.
  if (is_composite_pattern(head.sym)) fail(head.node, "invalid syntax");
  if (e - b == 1 && head.sym == S::dotted_name) {
    Kids parts = collect(head.node);
    // A single part is a name to bind. `a.b` has more parts, falls through and becomes a
    // MatchValue to compare with.
    if (parts.size() == 1) {
      std::uint32_t id = add(Kind::MatchAs, where);
      set_ident(id, Field::name, identifier(at(parts, 0).node));
      return id;
    }
  }
  // Python matches these three by identity, so they must be caught before the MatchValue fallback.
  // None leaves the ConstantValue as constructed.
  if (e - b == 1 && (head.sym == S::true_ || head.sym == S::false_ || head.sym == S::none)) {
    std::uint32_t id = add(Kind::MatchSingleton, where);
    ConstantValue value;
    if (head.sym != S::none) {
      value.type = ConstantValue::Type::Bool;
      value.boolean = head.sym == S::true_;
    }
    // This field holds the index of a constant, not the id of a Constant node as MatchValue's
    // does.
    t_.slot(id, Field::value).a = add_constant(value);
    return id;
  }
  std::uint32_t id = add(Kind::MatchValue, where);
  set(id, Field::value, value_expression(k, b, e, owner));
  return id;
}

// The expression of a literal or value pattern (also a mapping key): numbers with an
// optional minus, complex literals, strings, None/True/False and dotted names.
std::uint32_t Builder::value_expression(Kids k, std::uint32_t b, std::uint32_t e, TSNode owner) {
  Kid head = at(k, b);
  Location where = span(head.node, at(k, e - 1).node);
  if (e - b == 2 && head.sym == S::t_minus && (at(k, b + 1).sym == S::integer || at(k, b + 1).sym == S::float_)) {
    std::uint32_t id = add(Kind::UnaryOp, where);
    set(id, Field::op, singleton(Kind::USub));
    set(id, Field::operand, number_constant(at(k, b + 1).node));
    return id;
  }
  if (e - b != 1) fail(owner, "invalid syntax");
  switch (head.sym) {
    case S::integer: case S::float_: return number_constant(head.node);
    case S::true_: case S::false_: case S::none: {
      ConstantValue value;
      if (head.sym != S::none) {
        value.type = ConstantValue::Type::Bool;
        value.boolean = head.sym == S::true_;
      }
      return constant_node(value, where);
    }
    case S::string: case S::concatenated_string: return string_expression(head.node);
    case S::complex_pattern: return complex_literal(head.node);
    case S::dotted_name: {
      Kids parts = collect(head.node);
      // A one-part name gets this far only as a mapping key, because simple_pattern has already
      // turned it into a capture; hence the wording of the error.
      if (parts.size() == 1) fail(head.node, "mapping pattern keys may only match literals and attribute lookups");
      return dotted_load(parts);
    }
    default:
      fail(head.node, "invalid syntax");
  }
}

// A dotted name in a pattern (`a.b.c`) read as the Name and Attribute chain that loads it.
std::uint32_t Builder::dotted_load(const Kids& parts) {
  std::uint32_t current = 0;
  bool named = false;
  TSNode first = at(parts, 0).node;
  for (std::uint32_t i = 0; i < parts.size(); ++i) {
    Kid part = at(parts, i);
    if (part.sym != S::identifier) continue;
    if (!named) {
      named = true;
      current = add(Kind::Name, loc(part.node));
      set_ident(current, Field::id, identifier(part.node));
    } else {
      std::uint32_t attr = add(Kind::Attribute, span(first, part.node));
      set(attr, Field::value, current);
      set_ident(attr, Field::attr, identifier(part.node));
      current = attr;
    }
    set(current, Field::ctx, singleton(Kind::Load));
  }
  return current;
}

std::uint32_t Builder::number_constant(TSNode n) { return expression(n, Kind::Load, 0); }

// `-1 - 2j` becomes BinOp(UnaryOp(USub, 1), Sub, 2j): a leading minus belongs to the real part,
// the later sign chooses the operator. Two number kids are required.
std::uint32_t Builder::complex_literal(TSNode n) {
  Kids k = collect(n);
  std::vector<Kid> numbers;
  bool negative = at(k, 0).sym == S::t_minus;
  S op = S::t_plus;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (kid.named) numbers.push_back(kid);
    // The test on i keeps a leading minus out of `op`: `-1 + 2j` has the kids -, 1, +, 2j, so
    // `negative` is true and `op` stays plus.
    if (!kid.named && i > 0 && (kid.sym == S::t_plus || kid.sym == S::t_minus)) op = kid.sym;
  }
  std::uint32_t left = number_constant(numbers[0].node);
  // The first slot of the number's node holds its constant's index, which is how the type is read
  // back. `1j + 2` fails here, `1 + 2` at the matching test on the right operand.
  if (t_.constants[t_.slots[t_.nodes[left].first_slot].a].type == ConstantValue::Type::Complex) {
    fail(numbers[0].node, "real number required in complex literal");
  }
  // Negation comes after the type test, because a UnaryOp's first slot does not hold a constant.
  if (negative) {
    std::uint32_t neg = add(Kind::UnaryOp, span(at(k, 0).node, numbers[0].node));
    set(neg, Field::op, singleton(Kind::USub));
    set(neg, Field::operand, left);
    left = neg;
  }
  std::uint32_t right = number_constant(numbers[1].node);
  if (t_.constants[t_.slots[t_.nodes[right].first_slot].a].type != ConstantValue::Type::Complex) {
    fail(numbers[1].node, "imaginary number required in complex literal");
  }
  std::uint32_t id = add(Kind::BinOp, loc(n));
  set(id, Field::left, left);
  set(id, Field::op, singleton(op == S::t_minus ? Kind::Sub : Kind::Add));
  set(id, Field::right, right);
  return id;
}

std::uint32_t Builder::mapping_pattern(TSNode n) {
  Kids k = collect(n);
  struct Entry {
    std::uint32_t key_begin, key_end;
    TSNode value{};
  };
  std::vector<Entry> entries;
  TSNode rest{};
  std::uint32_t key_begin = 1;  // after '{'
  // Kid 0 is the brace. In `{"a": 1, "b": x}` the first colon is kid 2: the key is [1, 2), the
  // value is kid 3, and the next key starts at kid 5. Keys are kept as ranges because `-1` takes
  // two kids.
  for (std::uint32_t i = 1; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (kid.sym == S::t_colon) {
      Entry entry{key_begin, i, TSNode{}};
      if (i + 1 < k.size()) entry.value = at(k, i + 1).node;
      entries.push_back(entry);
      ++i;
      key_begin = i + 2;  // skip the value and the comma after it
    } else if (kid.sym == S::splat_pattern) {
      Kids sk = collect(kid.node);
      Kid name = nth_named(sk, 0);
      // The only splat allowed between braces is `**` followed by an identifier.
      if (find_sym(sk, S::t_dstar) < 0 || name.sym != S::identifier) fail(kid.node, "invalid syntax");
      rest = name.node;
      key_begin = i + 2;
    }
  }
  std::uint32_t id = add(Kind::MatchMapping, loc(n));
  // keys and patterns run in parallel, with entry i of one belonging to entry i of the other, so
  // both are reserved with the same length.
  std::uint32_t keys = t_.reserve_list(id, Field::keys, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t patterns = t_.reserve_list(id, Field::patterns, static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (ts_node_is_null(entries[i].value)) fail(n, "invalid syntax");
    t_.refs[keys + i] = value_expression(k, entries[i].key_begin, entries[i].key_end, n);
    push(Mode::Pattern, entries[i].value, patterns + static_cast<std::uint32_t>(i), Kind::Load, 0);
  }
  if (!ts_node_is_null(rest)) set_ident(id, Field::rest, identifier(rest));
  return id;
}

std::uint32_t Builder::class_pattern(TSNode n) {
  Kids k = collect(n);
  std::uint32_t id = add(Kind::MatchClass, loc(n));
  Kid cls = nth_named(k, 0);
  set(id, Field::cls, dotted_load(collect(cls.node)));
  std::vector<TSNode> positional;
  // The grammar reads `part=str() as c` as `(part=str()) as c`; `as_name` takes the "as" back.
  struct Keyword {
    TSNode pattern;
    TSNode as_name;
  };
  std::vector<Keyword> keyword_patterns;
  for (std::uint32_t i = 1; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (kid.sym != S::case_pattern) continue;
    Kids ck = collect(kid.node);
    Kid inner = nth_named(ck, 0);
    // For `Point(x=str() as s)` the nesting is case_pattern, as_pattern, case_pattern,
    // keyword_pattern. Each level must hold exactly the next one, or the argument is treated as an
    // ordinary positional pattern.
    if (ck.size() == 1 && inner.sym == S::as_pattern) {
      Kids ak = collect(inner.node);
      Kids held = collect(nth_named(ak, 0).node);
      if (held.size() == 1 && nth_named(held, 0).sym == S::keyword_pattern) {
        keyword_patterns.push_back({nth_named(held, 0).node, nth_named(ak, 1).node});
        continue;
      }
    }
    if (ck.size() == 1 && inner.sym == S::keyword_pattern) {
      keyword_patterns.push_back({inner.node, TSNode{}});
    } else {
      // Any keyword already collected makes a later positional pattern an error, as in `P(x=1,
      // y)`.
      if (!keyword_patterns.empty()) fail(kid.node, "positional patterns follow keyword patterns");
      positional.push_back(kid.node);
    }
  }
  std::uint32_t first = t_.reserve_list(id, Field::patterns, static_cast<std::uint32_t>(positional.size()));
  for (std::size_t i = 0; i < positional.size(); ++i) push(Mode::Pattern, positional[i], first + static_cast<std::uint32_t>(i), Kind::Load, 0);
  std::vector<std::string_view> names;
  std::uint32_t kw_first = t_.reserve_list(id, Field::kwd_patterns, static_cast<std::uint32_t>(keyword_patterns.size()));
  for (std::size_t i = 0; i < keyword_patterns.size(); ++i) {
    Kids kk = collect(keyword_patterns[i].pattern);
    names.push_back(identifier(at(kk, 0).node));
    std::uint32_t b = 2;  // after name and '='
    std::uint32_t dest = kw_first + static_cast<std::uint32_t>(i);
    TSNode as_name = keyword_patterns[i].as_name;
    // The keyword's slot receives the new MatchAs, and `dest` moves on to that node's own pattern
    // field, so the code below fills the inner pattern without knowing whether there was an alias.
    if (!ts_node_is_null(as_name)) {
      if (text(as_name) == "_") fail(as_name, "cannot use '_' as a target");
      std::uint32_t named = add(Kind::MatchAs, span(at(kk, b).node, as_name));
      set_ident(named, Field::name, identifier(as_name));
      t_.refs[dest] = named;
      dest = t_.ref_of(named, Field::pattern);
    }
    // `x=-1` has the kids x, =, -, 1, so the value is the range [2, 4) and goes to simple_pattern.
    if (kk.size() - b == 1 && is_composite_pattern(at(kk, b).sym)) {
      push(Mode::Pattern, at(kk, b).node, dest, Kind::Load, 0);
    } else {
      t_.refs[dest] = simple_pattern(kk, b, kk.size(), keyword_patterns[i].pattern);
    }
  }
  // Gathered in the same loop as kwd_patterns, so name i belongs to pattern i.
  set_idents(id, Field::kwd_attrs, names);
  return id;
}

}  // namespace ravik::python::detail::tree_builder
