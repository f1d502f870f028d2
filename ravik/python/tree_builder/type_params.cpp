// Type aliases and the type parameters of `def`, `class` and `type`. The grammar reads a
// parameter as a chain of `type` nodes joined by ":" (`T: int`); a default reaches it as one
// more ":" link (see ScanResult::type_param_defaults), told apart here by its offset.

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ravik/python/parser.h"
#include "ravik/python/syntax_tree.h"
#include "ravik/python/tree_builder/builder.h"
#include "ravik/python/tree_data.h"

namespace ravik::python::detail::tree_builder {

std::uint32_t Builder::type_alias(TSNode n) {
  Kids k = collect(n);
  TSNode left = field(k, syms_.f_left).node;
  TSNode value = field(k, syms_.f_right).node;
  std::uint32_t id = add(Kind::TypeAlias, loc(n));
  if (sym(left) == S::type) left = nth_named(collect(left), 0).node;
  TSNode name = left;
  TSNode params{};
  if (sym(left) == S::generic_type) {
    Kids gk = collect(left);
    name = nth_named(gk, 0).node;
    params = nth_named(gk, 1).node;
  }
  if (sym(name) != S::identifier) fail(name, "invalid syntax");
  std::uint32_t target = add(Kind::Name, loc(name));
  set_ident(target, Field::id, identifier(name));
  set(target, Field::ctx, singleton(Kind::Store));
  set(id, Field::name, target);
  type_params(id, params);
  expr_field(id, Field::value, value);
  return id;
}

// Flattens a parameter's ":"-joined chain into its parts and the offsets of the joints.
void Builder::type_param_parts(TSNode n, std::vector<TSNode>& parts,
                               std::vector<std::uint32_t>& joints) {
  while (sym(n) == S::type) n = nth_named(collect(n), 0).node;
  if (sym(n) != S::constrained_type) {
    parts.push_back(n);
    return;
  }
  Kids k = collect(n);
  std::vector<Kid> kids(pool_.begin() + k.begin, pool_.begin() + k.end);
  for (const Kid& kid : kids) {
    if (kid.named) {
      type_param_parts(kid.node, parts, joints);
    } else if (kid.sym == S::t_colon) {
      joints.push_back(ts_node_start_byte(kid.node));
    } else {
      fail(kid.node, "invalid syntax");
    }
  }
}

// Fills `owner`'s type_params from a `[...]` node (none when null).
void Builder::type_params(std::uint32_t owner, TSNode list) {
  std::vector<TSNode> items;
  if (!ts_node_is_null(list)) {
    Kids k = collect(list);
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (at(k, i).named) items.push_back(at(k, i).node);
    }
  }
  auto count = static_cast<std::uint32_t>(items.size());
  std::uint32_t first = t_.reserve_list(owner, Field::type_params, count);
  for (std::uint32_t i = 0; i < count; ++i) t_.refs[first + i] = type_param(items[i]);
}

std::uint32_t Builder::type_param(TSNode item) {
  std::vector<TSNode> parts;
  std::vector<std::uint32_t> joints;
  type_param_parts(item, parts, joints);
  TSNode head = parts[0];
  Kind kind = Kind::TypeVar;
  TSNode name = head;
  if (sym(head) == S::splat_type) {
    Kids sk = collect(head);
    kind = find_sym(sk, S::t_dstar) >= 0 ? Kind::ParamSpec : Kind::TypeVarTuple;
    name = nth_named(sk, 0).node;
  }
  if (sym(name) != S::identifier) fail(name, "invalid syntax");
  std::uint32_t id = add(kind, span(head, parts.back()));
  set_ident(id, Field::name, identifier(name));
  const auto& defaults = scan_.type_param_defaults;
  TSNode bound{}, default_value{};
  for (std::size_t i = 0; i < joints.size(); ++i) {
    bool is_default = std::binary_search(defaults.begin(), defaults.end(), joints[i]);
    if (is_default && ts_node_is_null(default_value)) {
      default_value = parts[i + 1];
    } else if (!is_default && i == 0) {
      bound = parts[i + 1];
    } else {
      fail(parts[i + 1], "invalid syntax");
    }
  }
  if (!ts_node_is_null(bound)) {
    if (kind == Kind::TypeVarTuple) fail(bound, "cannot use constraints with TypeVarTuple");
    if (kind == Kind::ParamSpec) fail(bound, "cannot use bound with ParamSpec");
    expr_field(id, Field::bound, bound);
  }
  if (!ts_node_is_null(default_value)) {
    // Only a TypeVarTuple's default may be unpacked (`*Ts = *tuple[int]`).
    expr_field(id, Field::default_value, default_value, kind == Kind::TypeVarTuple ? kStar : 0);
  }
  return id;
}

}  // namespace ravik::python::detail::tree_builder
