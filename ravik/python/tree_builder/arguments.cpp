/*
 * Turns the parameter list of a function or lambda, and the argument list of a call, from the
 * concrete syntax tree into ast nodes. Both conversions check the order of the items before they
 * reserve any list, then reserve each list at its exact length and fill it by index. Defaults,
 * annotations and argument values are not built here: each is queued as a task holding the index
 * of its destination slot, so nesting in them adds no recursion. A broken ordering rule ends in
 * fail, which does not return.
 */
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ravik/python/syntax_tree.h"
#include "ravik/python/tree_builder/builder.h"
#include "ravik/python/tree_data.h"

namespace ravik::python::detail::tree_builder {

// Sorts the parameters into local lists first and creates the arg nodes afterwards, because a
// later "/" changes which list the earlier names belong to. A null `params` yields an arguments
// node whose lists are all empty.
std::uint32_t Builder::arguments(TSNode params, bool is_lambda) {
  std::uint32_t id = add(Kind::arguments, Location{});
  struct Param {
    TSNode name;        // identifier
    TSNode annotation;  // type or null
    TSNode value;       // default or null
    Location where;
  };
  std::vector<Param> positional, posonly, kwonly;
  // Shared by positional-only and ordinary parameters, as in ast, where the values align with the
  // last parameters of the two lists joined. `def f(a, b=1, /, c=2)` gives posonlyargs [a, b],
  // args [c] and defaults [1, 2].
  std::vector<TSNode> defaults;
  std::optional<Param> vararg, kwarg;
  bool seen_slash = false, seen_star = false, bare_star = false, seen_default = false;
  Kids k = ts_node_is_null(params) ? Kids{} : collect(params);
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (!kid.named) continue;
    // Applies to separators as well as parameters. A trailing comma after `**kw` still passes,
    // being an unnamed token skipped above.
    if (kwarg) fail(kid.node, "arguments cannot follow var-keyword argument");
    Param p{TSNode{}, TSNode{}, TSNode{}, loc(kid.node)};
    S kind = kid.sym;
    TSNode inner = kid.node;
    if (kind == S::typed_parameter || kind == S::typed_default_parameter || kind == S::default_parameter) {
      // A lambda's colon starts its body, so no parameter of it can be annotated.
      if (is_lambda && kind != S::default_parameter) fail(kid.node, "invalid syntax");
      Kids pk = collect(kid.node);
      int type = find_field(pk, syms_.f_type);
      int value = find_field(pk, syms_.f_value);
      int name = find_field(pk, syms_.f_name);
      if (type >= 0) p.annotation = at(pk, static_cast<std::uint32_t>(type)).node;
      if (value >= 0) p.value = at(pk, static_cast<std::uint32_t>(value)).node;
      // Without a name field the first named child is the parameter itself. For `*args: int` that
      // is the splat, so `kind` is read again from it and the switch sees a splat, not the typed
      // wrapper.
      inner = name >= 0 ? at(pk, static_cast<std::uint32_t>(name)).node : nth_named(pk, 0).node;
      kind = sym(inner);
      if (kind == S::tuple_pattern) fail(inner, "invalid syntax");
      p.where = loc(kid.node);
      if (!ts_node_is_null(p.value)) {
        // arg spans the name and its annotation, not the default.
        TSNode end = ts_node_is_null(p.annotation) ? inner : p.annotation;
        p.where = span(inner, end);
      }
    }
    switch (kind) {
      case S::identifier:
        p.name = inner;
        if (kid.sym == S::identifier) p.where = loc(inner);
        // Names after `*` or `*args` are keyword-only and exempt from the default-order rule:
        // `(a=1, *, b)` is accepted, `(a=1, b)` is not.
        if (!seen_star) {
          positional.push_back(p);
          if (!ts_node_is_null(p.value)) {
            defaults.push_back(p.value);
            seen_default = true;
          } else if (seen_default) {
            fail(kid.node, "non-default argument follows default argument");
          }
        } else {
          kwonly.push_back(p);
        }
        break;
      case S::list_splat_pattern:
      case S::dictionary_splat_pattern: {
        TSNode name = nth_named(collect(inner), 0).node;
        if (sym(name) != S::identifier || !ts_node_is_null(p.value)) fail(inner, "invalid syntax");
        p.name = name;
        // The arg starts at its name, not at the star or stars before it.
        p.where = ts_node_is_null(p.annotation) ? loc(name) : span(name, p.annotation);
        if (kind == S::dictionary_splat_pattern) {
          kwarg = p;
        } else {
          if (seen_star) fail(inner, "* argument may appear only once");
          seen_star = true;
          vararg = p;
        }
        break;
      }
      case S::keyword_separator:
        if (seen_star) fail(inner, "* argument may appear only once");
        // A bare `*` counts as the one permitted star but leaves vararg unset; `bare_star`
        // remembers that a keyword-only name must still follow.
        seen_star = bare_star = true;
        break;
      case S::positional_separator:
        if (seen_slash) fail(inner, "/ may appear only once");
        if (seen_star) fail(inner, "/ must be ahead of *");
        if (positional.empty()) fail(inner, "at least one argument must precede /");
        seen_slash = true;
        // Everything collected so far becomes positional-only. `seen_default` is kept, so `(a=1,
        // /, b)` is still refused.
        posonly = std::move(positional);
        positional.clear();
        break;
      default:
        fail(inner, "invalid syntax");
    }
  }
  if (bare_star && kwonly.empty()) fail(params, "named arguments must follow bare *");

  // Only *args may carry a starred annotation (*args: *Ts).
  auto arg_node = [&](const Param& p, std::uint8_t annotation_flags) {
    std::uint32_t a = add(Kind::arg, p.where);
    set_ident(a, Field::arg, identifier(p.name));
    if (!ts_node_is_null(p.annotation)) expr_field(a, Field::annotation, p.annotation, annotation_flags);
    return a;
  };
  auto fill = [&](Field f, const std::vector<Param>& list) {
    std::uint32_t first = t_.reserve_list(id, f, static_cast<std::uint32_t>(list.size()));
    // The right side is evaluated first, so the element of `refs` is looked up only after arg_node
    // has added its node.
    for (std::size_t i = 0; i < list.size(); ++i) t_.refs[first + i] = arg_node(list[i], 0);
  };
  fill(Field::posonlyargs, posonly);
  fill(Field::args, positional);
  if (vararg) set(id, Field::vararg, arg_node(*vararg, kStar));
  fill(Field::kwonlyargs, kwonly);
  // One slot for each keyword-only parameter, to stay parallel with kwonlyargs. A parameter
  // without a default queues nothing: `(*, a, b=2)` fills only the second slot.
  std::uint32_t kw_first = t_.reserve_list(id, Field::kw_defaults, static_cast<std::uint32_t>(kwonly.size()));
  for (std::size_t i = 0; i < kwonly.size(); ++i) {
    if (!ts_node_is_null(kwonly[i].value)) expr(kwonly[i].value, kw_first + static_cast<std::uint32_t>(i));
  }
  if (kwarg) set(id, Field::kwarg, arg_node(*kwarg, 0));
  std::uint32_t d_first = t_.reserve_list(id, Field::defaults, static_cast<std::uint32_t>(defaults.size()));
  for (std::size_t i = 0; i < defaults.size(); ++i) expr(defaults[i], d_first + static_cast<std::uint32_t>(i));
  return id;
}

// Positional arguments (starred ones included) into `args_field`, keywords and **mappings
// into `keywords_field`, with CPython's ordering rules.
void Builder::arguments_of_call(TSNode list, std::uint32_t node, Field args_field, Field keywords_field) {
  Kids k = collect(list);
  // The first pass only counts and checks. `f(x=1, *a)` is allowed and puts `*a` in the positional
  // list, while `f(x=1, a)` and `f(**m, *a)` fail; a keyword after a mapping, `f(**m, x=1)`, is
  // fine.
  std::uint32_t positional = 0, keywords = 0;
  bool seen_keyword = false, seen_mapping = false;
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (!kid.named) continue;
    if (kid.sym == S::keyword_argument) {
      seen_keyword = true;
      ++keywords;
    } else if (kid.sym == S::dictionary_splat) {
      seen_mapping = true;
      ++keywords;
    } else if (is_starred(kid)) {
      if (seen_mapping) fail(kid.node, "iterable argument unpacking follows keyword argument unpacking");
      ++positional;
    } else {
      if (seen_mapping) fail(kid.node, "positional argument follows keyword argument unpacking");
      if (seen_keyword) fail(kid.node, "positional argument follows keyword argument");
      ++positional;
    }
  }
  // `f(,)`: a comma needs an argument before it.
  int comma = find_sym(k, S::t_comma);
  if (positional + keywords == 0 && comma >= 0) fail(at(k, static_cast<std::uint32_t>(comma)).node, "invalid syntax");
  // Both starts advance as write positions in the second pass, so each list keeps source order
  // even where the two sorts of argument are interleaved.
  std::uint32_t args_first = t_.reserve_list(node, args_field, positional);
  std::uint32_t keywords_first = t_.reserve_list(node, keywords_field, keywords);
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (!kid.named) continue;
    if (kid.sym == S::keyword_argument || kid.sym == S::dictionary_splat) {
      std::uint32_t kw = add(Kind::keyword, loc(kid.node));
      t_.refs[keywords_first++] = kw;
      Kids kk = collect(kid.node);
      if (kid.sym == S::keyword_argument) {
        set_ident(kw, Field::arg, identifier(field(kk, syms_.f_name).node));
        expr_field(kw, Field::value, field(kk, syms_.f_value).node);
      } else {
        // A `**m` argument sets only the value; its `arg` stays absent, which is how ast tells it
        // from `name=value`.
        expr_field(kw, Field::value, nth_named(kk, 0).node);
      }
    } else {
      // A plain argument may be an unparenthesised walrus, `f(x := 1)`. A starred one may not, but
      // its star covers a whole expression, as in `f(*a or b)`.
      expr(kid.node, args_first++, is_starred(kid) ? kStar | kWideStar : kNamed);
    }
  }
}

// The grammar may attach the star to the leftmost operand, so `*a.b()` can arrive as a call rather
// than a splat; the second test finds those. Passing kWideStar suits call arguments, where a star
// may also cover a conditional, boolean or comparison expression.
bool Builder::is_starred(const Kid& kid) {
  if (kid.sym == S::list_splat || kid.sym == S::list_splat_pattern) return true;
  return starts_hoisted_star(kid.node, kWideStar);
}

}  // namespace ravik::python::detail::tree_builder
