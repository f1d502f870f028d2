/*
 * Stores a Python syntax tree as flat vectors of nodes, slots, references and strings that point
 * at one another by index, and gives read access to them. A table describing the fields of each
 * node kind drives both sides: adding a node lays out its slots in table order, and the accessors
 * use the same order to find and type-check a field. A builder adds nodes, then fills slots and
 * references through TreeData; a Tree then owns the data, and Node and NodeList are light handles
 * into it. Those handles must not outlive the Tree's data. Line and column lookups rest on a table
 * of line starts that must be built from the source first.
 */
#include "ravik/python/syntax_tree.h"

#include <algorithm>
#include <array>

#include "ravik/base/errors.h"
#include "ravik/python/tree_data.h"

namespace ravik::python {
namespace {

using FT = FieldType;
using F = Field;

// The field vector's order is the layout of a node's slots, so the position of an entry here is
// also the offset from the node's first slot. A field's type decides how that slot is to be read.
struct KindDef {
  std::string_view name;
  bool located;
  std::vector<FieldInfo> fields;
};

// CPython 3.14's ASDL, class by class, fields in _fields order.
std::vector<KindDef> make_kind_defs() {
  // Sized for all kinds up front so that def can fill entries by enum value in whatever order the
  // calls come. A kind with no def call would keep an empty name, no fields and no location, and
  // the TreeData constructor would then take it for a singleton.
  std::vector<KindDef> defs(kKindCount);
  auto def = [&](Kind kind, std::string_view name, bool located, std::vector<FieldInfo> fields) {
    defs[static_cast<int>(kind)] = KindDef{name, located, std::move(fields)};
  };
  // Shared by the plain and async kinds, which differ only in their kind and name. The body comes
  // before decorator_list, so child_nodes and walk give the body statements ahead of the
  // decorators, although decorators stand first in the source.
  const std::vector<FieldInfo> function_fields = {
      {F::name, FT::Identifier}, {F::args, FT::Node},    {F::body, FT::Nodes},
      {F::decorator_list, FT::Nodes}, {F::returns, FT::Node}, {F::type_comment, FT::String},
      {F::type_params, FT::Nodes}};
  const std::vector<FieldInfo> for_fields = {{F::target, FT::Node}, {F::iter, FT::Node},
                                             {F::body, FT::Nodes},  {F::orelse, FT::Nodes},
                                             {F::type_comment, FT::String}};
  const std::vector<FieldInfo> with_fields = {
      {F::items, FT::Nodes}, {F::body, FT::Nodes}, {F::type_comment, FT::String}};
  const std::vector<FieldInfo> try_fields = {{F::body, FT::Nodes}, {F::handlers, FT::Nodes},
                                             {F::orelse, FT::Nodes}, {F::finalbody, FT::Nodes}};
  const std::vector<FieldInfo> comprehension_fields = {{F::elt, FT::Node},
                                                       {F::generators, FT::Nodes}};
  const std::vector<FieldInfo> sequence_fields = {{F::elts, FT::Nodes}, {F::ctx, FT::Node}};

  // Module has no location, so its lineno and related values mean nothing and Tree::segment
  // returns an empty view for it.
  def(Kind::Module, "Module", false, {{F::body, FT::Nodes}, {F::type_ignores, FT::Nodes}});
  def(Kind::FunctionDef, "FunctionDef", true, function_fields);
  def(Kind::AsyncFunctionDef, "AsyncFunctionDef", true, function_fields);
  def(Kind::ClassDef, "ClassDef", true,
      {{F::name, FT::Identifier}, {F::bases, FT::Nodes}, {F::keywords, FT::Nodes},
       {F::body, FT::Nodes}, {F::decorator_list, FT::Nodes}, {F::type_params, FT::Nodes}});
  def(Kind::Return, "Return", true, {{F::value, FT::Node}});
  def(Kind::Delete, "Delete", true, {{F::targets, FT::Nodes}});
  def(Kind::Assign, "Assign", true,
      {{F::targets, FT::Nodes}, {F::value, FT::Node}, {F::type_comment, FT::String}});
  def(Kind::AugAssign, "AugAssign", true,
      {{F::target, FT::Node}, {F::op, FT::Node}, {F::value, FT::Node}});
  def(Kind::AnnAssign, "AnnAssign", true,
      {{F::target, FT::Node}, {F::annotation, FT::Node}, {F::value, FT::Node},
       {F::simple, FT::Integer}});
  def(Kind::For, "For", true, for_fields);
  def(Kind::AsyncFor, "AsyncFor", true, for_fields);
  def(Kind::While, "While", true,
      {{F::test, FT::Node}, {F::body, FT::Nodes}, {F::orelse, FT::Nodes}});
  def(Kind::If, "If", true, {{F::test, FT::Node}, {F::body, FT::Nodes}, {F::orelse, FT::Nodes}});
  def(Kind::With, "With", true, with_fields);
  def(Kind::AsyncWith, "AsyncWith", true, with_fields);
  def(Kind::Match, "Match", true, {{F::subject, FT::Node}, {F::cases, FT::Nodes}});
  def(Kind::Raise, "Raise", true, {{F::exc, FT::Node}, {F::cause, FT::Node}});
  def(Kind::Try, "Try", true, try_fields);
  def(Kind::TryStar, "TryStar", true, try_fields);
  def(Kind::Assert, "Assert", true, {{F::test, FT::Node}, {F::msg, FT::Node}});
  def(Kind::Import, "Import", true, {{F::names, FT::Nodes}});
  def(Kind::ImportFrom, "ImportFrom", true,
      {{F::module, FT::Identifier}, {F::names, FT::Nodes}, {F::level, FT::Integer}});
  def(Kind::Global, "Global", true, {{F::names, FT::Identifiers}});
  def(Kind::Nonlocal, "Nonlocal", true, {{F::names, FT::Identifiers}});
  def(Kind::Expr, "Expr", true, {{F::value, FT::Node}});
  // Pass, Break and Continue have no fields but do have a location, so each occurrence needs a
  // node of its own and they are not made singletons.
  def(Kind::Pass, "Pass", true, {});
  def(Kind::Break, "Break", true, {});
  def(Kind::Continue, "Continue", true, {});
  // The name is a Node here, while in a function or class it is an Identifier. Asking a TypeAlias
  // for identifier(Field::name) therefore throws; use child.
  def(Kind::TypeAlias, "TypeAlias", true,
      {{F::name, FT::Node}, {F::type_params, FT::Nodes}, {F::value, FT::Node}});

  def(Kind::BoolOp, "BoolOp", true, {{F::op, FT::Node}, {F::values, FT::Nodes}});
  def(Kind::NamedExpr, "NamedExpr", true, {{F::target, FT::Node}, {F::value, FT::Node}});
  def(Kind::BinOp, "BinOp", true, {{F::left, FT::Node}, {F::op, FT::Node}, {F::right, FT::Node}});
  def(Kind::UnaryOp, "UnaryOp", true, {{F::op, FT::Node}, {F::operand, FT::Node}});
  def(Kind::Lambda, "Lambda", true, {{F::args, FT::Node}, {F::body, FT::Node}});
  // The order is test, body, orelse, not source order: for `a if t else b` the children come out
  // as t, a, b.
  def(Kind::IfExp, "IfExp", true, {{F::test, FT::Node}, {F::body, FT::Node}, {F::orelse, FT::Node}});
  // Keys and values are parallel lists. Children come as all keys and then all values, not in
  // pairs, and the key for `**d` is absent while its value is present.
  def(Kind::Dict, "Dict", true, {{F::keys, FT::Nodes}, {F::values, FT::Nodes}});
  def(Kind::Set, "Set", true, {{F::elts, FT::Nodes}});
  def(Kind::ListComp, "ListComp", true, comprehension_fields);
  def(Kind::SetComp, "SetComp", true, comprehension_fields);
  def(Kind::DictComp, "DictComp", true,
      {{F::key, FT::Node}, {F::value, FT::Node}, {F::generators, FT::Nodes}});
  def(Kind::GeneratorExp, "GeneratorExp", true, comprehension_fields);
  def(Kind::Await, "Await", true, {{F::value, FT::Node}});
  def(Kind::Yield, "Yield", true, {{F::value, FT::Node}});
  def(Kind::YieldFrom, "YieldFrom", true, {{F::value, FT::Node}});
  // The operators and comparators are parallel: `a < b < c` has left a, two ops and the
  // comparators b and c.
  def(Kind::Compare, "Compare", true,
      {{F::left, FT::Node}, {F::ops, FT::Nodes}, {F::comparators, FT::Nodes}});
  def(Kind::Call, "Call", true, {{F::func, FT::Node}, {F::args, FT::Nodes}, {F::keywords, FT::Nodes}});
  def(Kind::FormattedValue, "FormattedValue", true,
      {{F::value, FT::Node}, {F::conversion, FT::Integer}, {F::format_spec, FT::Node}});
  def(Kind::Interpolation, "Interpolation", true,
      {{F::value, FT::Node}, {F::str, FT::String}, {F::conversion, FT::Integer},
       {F::format_spec, FT::Node}});
  def(Kind::JoinedStr, "JoinedStr", true, {{F::values, FT::Nodes}});
  def(Kind::TemplateStr, "TemplateStr", true, {{F::values, FT::Nodes}});
  def(Kind::Constant, "Constant", true, {{F::value, FT::Value}, {F::kind, FT::String}});
  def(Kind::Attribute, "Attribute", true,
      {{F::value, FT::Node}, {F::attr, FT::Identifier}, {F::ctx, FT::Node}});
  def(Kind::Subscript, "Subscript", true,
      {{F::value, FT::Node}, {F::slice, FT::Node}, {F::ctx, FT::Node}});
  def(Kind::Starred, "Starred", true, {{F::value, FT::Node}, {F::ctx, FT::Node}});
  def(Kind::Name, "Name", true, {{F::id, FT::Identifier}, {F::ctx, FT::Node}});
  def(Kind::List, "List", true, sequence_fields);
  def(Kind::Tuple, "Tuple", true, sequence_fields);
  def(Kind::Slice, "Slice", true, {{F::lower, FT::Node}, {F::upper, FT::Node}, {F::step, FT::Node}});

  // Having neither location nor fields, nodes of these kinds carry nothing but their kind, so one
  // per tree is enough. The size must match the list: with too few entries the leftover pairs
  // would be zeroed and def would overwrite the kind numbered 0 with an empty name.
  const std::array<std::pair<Kind, std::string_view>, 32> singletons = {{
      {Kind::Load, "Load"},     {Kind::Store, "Store"},   {Kind::Del, "Del"},
      {Kind::And, "And"},       {Kind::Or, "Or"},         {Kind::Add, "Add"},
      {Kind::Sub, "Sub"},       {Kind::Mult, "Mult"},     {Kind::MatMult, "MatMult"},
      {Kind::Div, "Div"},       {Kind::Mod, "Mod"},       {Kind::Pow, "Pow"},
      {Kind::LShift, "LShift"}, {Kind::RShift, "RShift"}, {Kind::BitOr, "BitOr"},
      {Kind::BitXor, "BitXor"}, {Kind::BitAnd, "BitAnd"}, {Kind::FloorDiv, "FloorDiv"},
      {Kind::Invert, "Invert"}, {Kind::Not, "Not"},       {Kind::UAdd, "UAdd"},
      {Kind::USub, "USub"},     {Kind::Eq, "Eq"},         {Kind::NotEq, "NotEq"},
      {Kind::Lt, "Lt"},         {Kind::LtE, "LtE"},       {Kind::Gt, "Gt"},
      {Kind::GtE, "GtE"},       {Kind::Is, "Is"},         {Kind::IsNot, "IsNot"},
      {Kind::In, "In"},         {Kind::NotIn, "NotIn"},
  }};
  for (const auto& [kind, name] : singletons) def(kind, name, false, {});

  def(Kind::comprehension, "comprehension", false,
      {{F::target, FT::Node}, {F::iter, FT::Node}, {F::ifs, FT::Nodes}, {F::is_async, FT::Integer}});
  def(Kind::ExceptHandler, "ExceptHandler", true,
      {{F::type, FT::Node}, {F::name, FT::Identifier}, {F::body, FT::Nodes}});
  // The same Field may have another type in another kind: args is a list here and in Call, but a
  // single node in FunctionDef and Lambda. In kw_defaults an absent entry marks a keyword-only
  // parameter without a default, which keeps the list parallel to kwonlyargs.
  def(Kind::arguments, "arguments", false,
      {{F::posonlyargs, FT::Nodes}, {F::args, FT::Nodes}, {F::vararg, FT::Node},
       {F::kwonlyargs, FT::Nodes}, {F::kw_defaults, FT::Nodes}, {F::kwarg, FT::Node},
       {F::defaults, FT::Nodes}});
  def(Kind::arg, "arg", true,
      {{F::arg, FT::Identifier}, {F::annotation, FT::Node}, {F::type_comment, FT::String}});
  def(Kind::keyword, "keyword", true, {{F::arg, FT::Identifier}, {F::value, FT::Node}});
  def(Kind::alias, "alias", true, {{F::name, FT::Identifier}, {F::asname, FT::Identifier}});
  def(Kind::withitem, "withitem", false, {{F::context_expr, FT::Node}, {F::optional_vars, FT::Node}});
  def(Kind::match_case, "match_case", false,
      {{F::pattern, FT::Node}, {F::guard, FT::Node}, {F::body, FT::Nodes}});
  def(Kind::MatchValue, "MatchValue", true, {{F::value, FT::Node}});
  // The value is a constant stored directly, read with Node::constant, whereas MatchValue holds an
  // expression node in the field of the same name.
  def(Kind::MatchSingleton, "MatchSingleton", true, {{F::value, FT::Value}});
  def(Kind::MatchSequence, "MatchSequence", true, {{F::patterns, FT::Nodes}});
  def(Kind::MatchMapping, "MatchMapping", true,
      {{F::keys, FT::Nodes}, {F::patterns, FT::Nodes}, {F::rest, FT::Identifier}});
  def(Kind::MatchClass, "MatchClass", true,
      {{F::cls, FT::Node}, {F::patterns, FT::Nodes}, {F::kwd_attrs, FT::Identifiers},
       {F::kwd_patterns, FT::Nodes}});
  def(Kind::MatchStar, "MatchStar", true, {{F::name, FT::Identifier}});
  def(Kind::MatchAs, "MatchAs", true, {{F::pattern, FT::Node}, {F::name, FT::Identifier}});
  def(Kind::MatchOr, "MatchOr", true, {{F::patterns, FT::Nodes}});
  def(Kind::TypeVar, "TypeVar", true,
      {{F::name, FT::Identifier}, {F::bound, FT::Node}, {F::default_value, FT::Node}});
  def(Kind::ParamSpec, "ParamSpec", true,
      {{F::name, FT::Identifier}, {F::default_value, FT::Node}});
  def(Kind::TypeVarTuple, "TypeVarTuple", true,
      {{F::name, FT::Identifier}, {F::default_value, FT::Node}});
  // Here lineno is an ordinary integer field, read with integer(Field::lineno). Node::lineno()
  // reads the node record instead, which has no meaning for a kind without a location.
  def(Kind::TypeIgnore, "TypeIgnore", false, {{F::lineno, FT::Integer}, {F::tag, FT::String}});
  return defs;
}

// Built on first use and kept for the life of the program, so references to its names and field
// lists stay valid. Initialisation of a function-local static is thread-safe.
const std::vector<KindDef>& kind_defs() {
  static const std::vector<KindDef> defs = make_kind_defs();
  return defs;
}

// Relies on str being the last enumerator of Field. An enumerator added after it would fall
// outside the name array and would spill into the next kind's row of the index table.
constexpr int kFieldCount = static_cast<int>(Field::str) + 1;

// Indexed by the numeric value of Field, so the strings must stand in exactly the order of the
// enumerators. A missing string would shift the later names and leave an empty one at the end,
// without a compile error.
const std::array<std::string_view, kFieldCount>& field_names() {
  static const std::array<std::string_view, kFieldCount> names = {
      "body", "type_ignores", "name", "args", "decorator_list", "returns", "type_comment",
      "bases", "keywords", "value", "targets", "target", "op", "annotation", "simple", "iter",
      "orelse", "test", "items", "subject", "cases", "exc", "cause", "handlers", "finalbody",
      "msg", "names", "module", "level", "values", "left", "right", "operand", "keys", "elt",
      "generators", "key", "ops", "comparators", "func", "conversion", "format_spec", "kind",
      "attr", "ctx", "slice", "id", "elts", "lower", "upper", "step", "ifs", "is_async", "type",
      "posonlyargs", "vararg", "kwonlyargs", "kw_defaults", "kwarg", "defaults", "arg",
      "asname", "context_expr", "optional_vars", "pattern", "guard", "patterns", "rest", "cls",
      "kwd_attrs", "kwd_patterns", "lineno", "tag", "type_params", "bound", "default_value",
      "str"};
  return names;
}

// field_index table: kind x field -> position, built once.
const std::vector<std::int8_t>& field_index_table() {
  static const std::vector<std::int8_t> table = [] {
    // One row of kFieldCount entries per kind. The -1 means that the kind lacks the field, and
    // checked_field depends on it to refuse the request.
    std::vector<std::int8_t> t(static_cast<std::size_t>(kKindCount) * kFieldCount, -1);
    const auto& defs = kind_defs();
    for (int k = 0; k < kKindCount; ++k) {
      for (std::size_t i = 0; i < defs[k].fields.size(); ++i) {
        // For BinOp this stores left at 0, op at 1 and right at 2. The longest field lists have
        // seven entries, so a position fits easily in eight bits.
        t[static_cast<std::size_t>(k) * kFieldCount + static_cast<int>(defs[k].fields[i].field)] =
            static_cast<std::int8_t>(i);
      }
    }
    return t;
  }();
  return table;
}

// Guards the public accessors against a field the kind lacks and against reading a slot as the
// wrong type, which would use its number as an index into the wrong vector.
const FieldInfo& checked_field(Kind kind, Field field, FieldType type) {
  int index = detail::field_index(kind, field);
  // Must be tested before the lookup below, since -1 is no valid index. Asking a Return for body
  // fails here with "'Return' node has no field 'body'".
  if (index < 0) {
    throw InvalidValueError("'" + std::string(kind_name(kind)) + "' node has no field '" +
                            std::string(field_name(field)) + "'");
  }
  const FieldInfo& info = kind_defs()[static_cast<int>(kind)].fields[index];
  // Asking a Lambda for its body through children fails here, because that body is a single Node
  // and not a list.
  if (info.type != type) {
    throw InvalidValueError("field '" + std::string(field_name(field)) + "' of '" +
                            std::string(kind_name(kind)) + "' holds another type of value");
  }
  return info;
}

}  // namespace

std::string_view kind_name(Kind kind) { return kind_defs()[static_cast<int>(kind)].name; }
std::string_view field_name(Field field) { return field_names()[static_cast<int>(field)]; }
const std::vector<FieldInfo>& fields_of(Kind kind) {
  return kind_defs()[static_cast<int>(kind)].fields;
}
bool has_location(Kind kind) { return kind_defs()[static_cast<int>(kind)].located; }

namespace detail {

// Returns the field's position within the kind, or -1 if the kind has no such field. The lookup is
// a single table read and does not throw.
int field_index(Kind kind, Field field) {
  return field_index_table()[static_cast<std::size_t>(kind) * kFieldCount + static_cast<int>(field)];
}

// Creates the shared nodes for the contexts and operators before anything else, so they take the
// first node ids and their ids can be found by kind in singletons.
TreeData::TreeData() {
  for (int k = 0; k < kKindCount; ++k) {
    Kind kind = static_cast<Kind>(k);
    if (!has_location(kind) && fields_of(kind).empty()) singletons[k] = add_node(kind, Location{});
  }
}

// Returns the new node's id, its index in nodes. One slot per field is appended in table order, so
// the slots are contiguous and first_slot plus the field's position finds them. Children are
// filled in afterwards.
std::uint32_t TreeData::add_node(Kind kind, const Location& location) {
  auto id = static_cast<std::uint32_t>(nodes.size());
  auto first = static_cast<std::uint32_t>(slots.size());
  nodes.push_back(NodeRecord{kind, first, location.lineno, location.col_offset,
                             location.end_lineno, location.end_col_offset});
  for (const FieldInfo& info : fields_of(kind)) {
    Slot s;
    if (info.type == FieldType::Node) {
      // A single child gets its own cell in refs, marked absent until a child's id is written
      // there. The slot keeps the index of the cell, not the id, so single children and list
      // elements are both resolved through refs. A BinOp thus adds three slots and three cells.
      s.a = static_cast<std::uint32_t>(refs.size());
      refs.push_back(kAbsent);
    } else if (info.type == FieldType::Nodes || info.type == FieldType::Identifiers) {
      s.a = 0;
    } else if (info.type == FieldType::Integer) {
      s.a = 0;
    }
    slots.push_back(s);
  }
  return id;
}

// Gives write access without the checks of slot_of, so the caller must name a field that the
// node's kind has. The reference points into a vector that add_node grows, so take it anew after
// adding a node.
Slot& TreeData::slot(std::uint32_t node, Field field) {
  return slots[nodes[node].first_slot + field_index(nodes[node].kind, field)];
}

// Appends a run of absent references and points a Nodes field at it. With 10 references present
// and a count of 3, the slot gets start 10 and length 3, and the caller fills refs 10 to 12. The
// run is fixed in length, as later additions land right behind it. Identifiers fields do not use
// this: they are read from string_lists.
std::uint32_t TreeData::reserve_list(std::uint32_t node, Field field, std::uint32_t count) {
  auto first = static_cast<std::uint32_t>(refs.size());
  refs.resize(refs.size() + count, kAbsent);
  Slot& s = slot(node, field);
  s.a = first;
  s.b = count;
  return first;
}

// Returns the index that an Identifier or String slot stores. Equal texts are not merged, so
// adding one twice gives two indices.
std::uint32_t TreeData::add_string(std::string_view text) {
  strings.push_back(text);
  return static_cast<std::uint32_t>(strings.size() - 1);
}

// For text that is not a piece of the source: it moves the string into the tree and returns a view
// of the stored one, which does not depend on the caller's variable.
std::string_view TreeData::own(std::string text) {
  owned.push_back(std::move(text));
  return owned.back();
}

// Turns a byte offset into a 1-based line and a column counted in bytes. Needs build_line_starts
// to have run, because the search relies on the first entry being 0.
Position TreeData::position(std::uint32_t offset) const {
  auto line = static_cast<std::size_t>(std::upper_bound(line_starts.begin(), line_starts.end(), offset) -
                                       line_starts.begin());
  return Position{static_cast<std::int32_t>(line), static_cast<std::int32_t>(offset - line_starts[line - 1])};
}

void TreeData::build_line_starts() {
  line_starts.clear();
  line_starts.push_back(0);
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\n') line_starts.push_back(static_cast<std::uint32_t>(i + 1));
  }
}

}  // namespace detail

// ---- NodeList -----------------------------------------------------------------------------

Node NodeList::operator[](std::size_t i) const {
  // An absent element, such as the key of `**d` in a Dict, comes back as an empty Node, so test it
  // before use. The index is not checked against the length.
  std::uint32_t id = tree_->refs[first_ + i];
  return id == detail::kAbsent ? Node() : Node(tree_, id);
}
NodeList::iterator NodeList::begin() const { return iterator(*this, 0); }
NodeList::iterator NodeList::end() const { return iterator(*this, count_); }

// ---- Node ---------------------------------------------------------------------------------

Kind Node::kind() const { return tree_->nodes[id_].kind; }
int Node::lineno() const { return tree_->nodes[id_].lineno; }
int Node::col_offset() const { return tree_->nodes[id_].col_offset; }
int Node::end_lineno() const { return tree_->nodes[id_].end_lineno; }
int Node::end_col_offset() const { return tree_->nodes[id_].end_col_offset; }

namespace {
// The way in for the typed accessors below: it throws InvalidValueError for a missing or
// differently typed field before the slot is read.
const detail::Slot& slot_of(const detail::TreeData* tree, std::uint32_t id, Field field,
                            FieldType type) {
  const detail::NodeRecord& record = tree->nodes[id];
  checked_field(record.kind, field, type);
  return tree->slots[record.first_slot + detail::field_index(record.kind, field)];
}
}  // namespace

// Follows slot to reference to node id. An optional child that is not there, such as the value of
// a bare `return`, gives an empty Node rather than an error.
Node Node::child(Field field) const {
  std::uint32_t id = tree_->refs[slot_of(tree_, id_, field, FieldType::Node).a];
  return id == detail::kAbsent ? Node() : Node(tree_, id);
}

// Copies no elements: the list is a start and a length within refs. Absent elements are kept, so
// parallel lists such as keys and values still match by index.
NodeList Node::children(Field field) const {
  const detail::Slot& s = slot_of(tree_, id_, field, FieldType::Nodes);
  return NodeList(tree_, s.a, s.b);
}

std::optional<std::string_view> Node::identifier(Field field) const {
  const detail::Slot& s = slot_of(tree_, id_, field, FieldType::Identifier);
  // Absent is distinct from empty text: the keyword for `**kw` in a call has no arg at all.
  if (s.a == detail::kAbsent) return std::nullopt;
  return tree_->strings[s.a];
}

std::vector<std::string_view> Node::identifiers(Field field) const {
  const detail::Slot& s = slot_of(tree_, id_, field, FieldType::Identifiers);
  std::vector<std::string_view> out;
  out.reserve(s.b);
  // Takes two steps, from the slot's run in string_lists to indices into strings. The result is a
  // new vector on each call.
  for (std::uint32_t i = 0; i < s.b; ++i) out.push_back(tree_->strings[tree_->string_lists[s.a + i]]);
  return out;
}

// Works for the kinds whose value field holds a constant, Constant and MatchSingleton, and throws
// for others, including those like Return whose value is a node. The reference is into the tree's
// data.
const ConstantValue& Node::constant() const {
  return tree_->constants[slot_of(tree_, id_, Field::value, FieldType::Value).a];
}

std::int64_t Node::integer(Field field) const {
  // The slot is unsigned, so the cast to 32 bits brings back the sign before widening: a stored
  // 4294967295 reads as -1, as in the conversion of an f-string field that has none.
  return static_cast<std::int32_t>(slot_of(tree_, id_, field, FieldType::Integer).a);
}

std::optional<std::string_view> Node::string(Field field) const {
  const detail::Slot& s = slot_of(tree_, id_, field, FieldType::String);
  if (s.a == detail::kAbsent) return std::nullopt;
  return tree_->strings[s.a];
}

namespace {
// Appends the child node ids of `id` in field order; shared by child_nodes and the walk.
void append_children(const detail::TreeData& tree, std::uint32_t id, std::vector<std::uint32_t>& out) {
  const detail::NodeRecord& record = tree.nodes[id];
  const auto& fields = fields_of(record.kind);
  // Slots were laid out in this same field order, so one index serves both. Names, strings,
  // integers and constants are not nodes and are passed over.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const detail::Slot& s = tree.slots[record.first_slot + i];
    if (fields[i].type == FieldType::Node) {
      std::uint32_t child = tree.refs[s.a];
      if (child != detail::kAbsent) out.push_back(child);
    } else if (fields[i].type == FieldType::Nodes) {
      for (std::uint32_t k = 0; k < s.b; ++k) {
        std::uint32_t child = tree.refs[s.a + k];
        // Absent elements are dropped here, so positions in the output cannot be matched to
        // positions in the list; use children for that.
        if (child != detail::kAbsent) out.push_back(child);
      }
    }
  }
}
}  // namespace

std::vector<Node> Node::child_nodes() const {
  std::vector<std::uint32_t> ids;
  append_children(*tree_, id_, ids);
  std::vector<Node> out;
  out.reserve(ids.size());
  for (std::uint32_t id : ids) out.push_back(Node(tree_, id));
  return out;
}

// ---- Tree ---------------------------------------------------------------------------------

Tree::Tree(std::unique_ptr<detail::TreeData> data) : data_(std::move(data)) {}
// Moving a Tree hands over the pointer and leaves the data at the same address, so existing Nodes
// stay valid under the new owner. The Tree moved from holds no data and must not be queried.
Tree::Tree(Tree&&) noexcept = default;
// Frees the data this Tree held before, which ends the life of the Nodes taken from it.
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

Node Tree::root() const { return Node(data_.get(), data_->root); }
std::string_view Tree::source() const { return data_->source; }
int Tree::line_count() const {
  // A trailing line feed does not open another line, as str.splitlines() sees it.
  int count = static_cast<int>(data_->line_starts.size());
  // "a\nb\n" has three line starts but two lines, and "a\nb" has two of each. Empty text has one
  // start and counts as zero lines.
  if (!data_->source.empty() && data_->source.back() == '\n') --count;
  return data_->source.empty() ? 0 : count;
}

// Returns the line without its line feed, or an empty view for a number out of range. After a
// final line feed the number just past line_count is still accepted and gives an empty line.
std::string_view Tree::line(int lineno) const {
  if (lineno < 1 || lineno > static_cast<int>(data_->line_starts.size())) return {};
  std::size_t start = data_->line_starts[lineno - 1];
  // The next line's start less one is the position of this line's line feed. The last line has no
  // successor and runs to the end of the source.
  std::size_t end = lineno < static_cast<int>(data_->line_starts.size())
                        ? data_->line_starts[lineno] - 1
                        : data_->source.size();
  return std::string_view(data_->source).substr(start, end - start);
}

std::string_view Tree::segment(Node node) const {
  if (!node || !node.has_location()) return {};
  auto offset = [&](int lineno, int col) -> std::size_t {
    // A line outside the table maps to the end of the source, and the sum below is capped there
    // too, so substr never gets a start past the end, for which it would throw.
    if (lineno < 1 || lineno > static_cast<int>(data_->line_starts.size())) return data_->source.size();
    return std::min<std::size_t>(data_->line_starts[lineno - 1] + static_cast<std::size_t>(col),
                                 data_->source.size());
  };
  std::size_t start = offset(node.lineno(), node.col_offset());
  std::size_t end = offset(node.end_lineno(), node.end_col_offset());
  // Without this test the unsigned subtraction would wrap to a huge length and the view would run
  // to the end of the source.
  if (end < start) return {};
  return std::string_view(data_->source).substr(start, end - start);
}

// Lists the start node and its descendants breadth first, or the whole tree when given an empty
// Node. Only the id of start is used, so it must belong to this Tree. Nodes already seen are not
// tracked, so one reached from several parents appears once for each.
std::vector<Node> Tree::walk(Node start) const {
  std::uint32_t first = start ? start.id_ : data_->root;
  // The queue is the output itself: nodes are appended as they are discovered and taken
  // from the front in order, which is exactly a FIFO pop-left walk.
  std::vector<std::uint32_t> order;
  order.reserve(data_->nodes.size());
  order.push_back(first);
  // The size is read anew on each turn because the call appends to the vector being walked. The
  // current id is passed by value, so growth of the vector cannot disturb it. For an Expr holding
  // a Name, the order grows from Expr to Expr, Name and then takes in the Name's ctx.
  for (std::size_t head = 0; head < order.size(); ++head) append_children(*data_, order[head], order);
  std::vector<Node> out;
  out.reserve(order.size());
  for (std::uint32_t id : order) out.push_back(Node(data_.get(), id));
  return out;
}

// Counts stored records, including the singletons made at construction whether or not anything
// refers to them, so it need not equal the length of walk.
std::size_t Tree::node_count() const { return data_->nodes.size(); }

}  // namespace ravik::python
