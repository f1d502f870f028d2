#pragma once
// A read-only view of a Python module in the shape of CPython 3.14's `ast`: the same node
// classes, the same fields in the same order, the same line and column numbers, and a
// breadth-first walk that visits nodes exactly as ast.walk does.
//
// Nodes live in one arena owned by the Tree and refer to each other by index, so building,
// walking and destroying a tree never recurse however deeply the source nests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::python {

// The node classes of Python's ast module, named as there. Expression contexts (Load, Store,
// Del) and operators (Add, Eq, And, ...) are nodes too: ast.walk yields them.
enum class Kind : std::uint8_t {
  Module,
  // statements
  FunctionDef, AsyncFunctionDef, ClassDef, Return, Delete, Assign, AugAssign, AnnAssign, For,
  AsyncFor, While, If, With, AsyncWith, Match, Raise, Try, TryStar, Assert, Import, ImportFrom,
  Global, Nonlocal, Expr, Pass, Break, Continue, TypeAlias,
  // expressions
  BoolOp, NamedExpr, BinOp, UnaryOp, Lambda, IfExp, Dict, Set, ListComp, SetComp, DictComp,
  GeneratorExp, Await, Yield, YieldFrom, Compare, Call, FormattedValue, Interpolation, JoinedStr,
  TemplateStr, Constant,
  Attribute, Subscript, Starred, Name, List, Tuple, Slice,
  // expression contexts
  Load, Store, Del,
  // boolean, binary, unary and comparison operators
  And, Or,
  Add, Sub, Mult, MatMult, Div, Mod, Pow, LShift, RShift, BitOr, BitXor, BitAnd, FloorDiv,
  Invert, Not, UAdd, USub,
  Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn,
  // helper nodes
  comprehension, ExceptHandler, arguments, arg, keyword, alias, withitem, match_case,
  // match patterns
  MatchValue, MatchSingleton, MatchSequence, MatchMapping, MatchClass, MatchStar, MatchAs, MatchOr,
  // type parameters
  TypeVar, ParamSpec, TypeVarTuple,
  TypeIgnore,
};
inline constexpr int kKindCount = static_cast<int>(Kind::TypeIgnore) + 1;

// Every field name of the ast node classes.
enum class Field : std::uint8_t {
  body, type_ignores, name, args, decorator_list, returns, type_comment, bases, keywords, value,
  targets, target, op, annotation, simple, iter, orelse, test, items, subject, cases, exc, cause,
  handlers, finalbody, msg, names, module, level, values, left, right, operand, keys, elt,
  generators, key, ops, comparators, func, conversion, format_spec, kind, attr, ctx, slice, id,
  elts, lower, upper, step, ifs, is_async, type, posonlyargs, vararg, kwonlyargs, kw_defaults,
  kwarg, defaults, arg, asname, context_expr, optional_vars, pattern, guard, patterns, rest, cls,
  kwd_attrs, kwd_patterns, lineno, tag, type_params, bound, default_value, str,
};

// How a field holds its value: one node (possibly absent), a list of nodes (items may be
// absent, as in Dict.keys or arguments.kw_defaults), an identifier (possibly absent), a list
// of identifiers, a constant, an integer, or an optional string (type_comment, Constant.kind,
// Interpolation.str).
enum class FieldType : std::uint8_t { Node, Nodes, Identifier, Identifiers, Value, Integer, String };

struct FieldInfo {
  Field field;
  FieldType type;
};

std::string_view kind_name(Kind kind);
std::string_view field_name(Field field);
// The fields of a node class in ast's _fields order.
const std::vector<FieldInfo>& fields_of(Kind kind);
// Whether nodes of this class carry lineno/col_offset/end_lineno/end_col_offset.
bool has_location(Kind kind);

// The value of a Constant (or MatchSingleton) node.
struct ConstantValue {
  enum class Type : std::uint8_t { None, Bool, Int, BigInt, Float, Complex, Str, Bytes, Ellipsis };
  Type type = Type::None;
  bool boolean = false;       // Bool
  std::int64_t integer = 0;   // Int: a value that fits in 64 bits
  double real = 0.0;          // Float; the real part of Complex (always 0 for literals)
  double imag = 0.0;          // Complex
  // Str: the text in UTF-8 (a lone surrogate from a \ud800-style escape is kept in its
  // three-byte generalised UTF-8 form). Bytes: the raw bytes. BigInt: the decimal digits of
  // a non-negative integer too large for 64 bits.
  std::string_view text;
};

namespace detail {
struct TreeData;
}

class Node;

// A list-valued field: Node items in order, some possibly null (see FieldType).
class NodeList {
 public:
  NodeList() = default;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Node operator[](std::size_t i) const;
  class iterator;
  iterator begin() const;
  iterator end() const;

 private:
  friend class Node;
  NodeList(const detail::TreeData* tree, std::uint32_t first, std::uint32_t count)
      : tree_(tree), first_(first), count_(count) {}
  const detail::TreeData* tree_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint32_t count_ = 0;
};

// A handle on one node of a Tree; valid while the Tree lives. A default-constructed Node is
// null and stands for an absent optional field (Python's None).
class Node {
 public:
  Node() = default;
  explicit operator bool() const { return tree_ != nullptr; }
  bool operator==(const Node& other) const { return tree_ == other.tree_ && id_ == other.id_; }

  Kind kind() const;
  std::string_view kind_name() const { return python::kind_name(kind()); }
  bool is(Kind k) const { return tree_ != nullptr && kind() == k; }

  // Location as CPython reports it: 1-based lines, 0-based columns in UTF-8 bytes. Nodes of
  // classes without location (operators, contexts, arguments, comprehension, withitem,
  // match_case, Module) report 0 for all four.
  bool has_location() const { return python::has_location(kind()); }
  int lineno() const;
  int col_offset() const;
  int end_lineno() const;
  int end_col_offset() const;

  // Field access by name; asking for a field of the wrong type or one the node class does
  // not have raises InvalidValueError.
  Node child(Field field) const;                  // absent optional field: null Node
  NodeList children(Field field) const;
  std::optional<std::string_view> identifier(Field field) const;  // absent: nullopt
  std::vector<std::string_view> identifiers(Field field) const;
  const ConstantValue& constant() const;         // Constant.value / MatchSingleton.value
  std::int64_t integer(Field field) const;       // conversion, simple, level, is_async
  std::optional<std::string_view> string(Field field) const;  // Constant.kind, type_comment, str

  // ast.iter_child_nodes: the child nodes in field order, list items in list order.
  std::vector<Node> child_nodes() const;

  std::uint32_t id() const { return id_; }

 private:
  friend class NodeList;
  friend class Tree;
  Node(const detail::TreeData* tree, std::uint32_t id) : tree_(tree), id_(id) {}
  const detail::TreeData* tree_ = nullptr;
  std::uint32_t id_ = 0;
};

class NodeList::iterator {
 public:
  using value_type = Node;
  using difference_type = std::ptrdiff_t;
  iterator() = default;
  Node operator*() const { return list_[index_]; }
  iterator& operator++() { ++index_; return *this; }
  iterator operator++(int) { iterator old = *this; ++index_; return old; }
  bool operator==(const iterator& other) const { return index_ == other.index_; }

 private:
  friend class NodeList;
  iterator(NodeList list, std::size_t index) : list_(list), index_(index) {}
  NodeList list_;
  std::size_t index_ = 0;
};

// A parsed module. Owns the (normalised) source text, the nodes and all decoded values.
class Tree {
 public:
  explicit Tree(std::unique_ptr<detail::TreeData> data);
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  ~Tree();

  Node root() const;  // the Module node

  // The source text the tree was built from: a leading byte-order mark removed, every line
  // ending turned into a single line feed.
  std::string_view source() const;
  // ast.get_source_segment on source(): the text a located node spans; empty for a node
  // without location.
  std::string_view segment(Node node) const;
  // The text of a 1-based line without its line feed; empty outside the source.
  std::string_view line(int lineno) const;
  int line_count() const;

  // ast.walk from `start` (the root when null): breadth-first, children in field order.
  std::vector<Node> walk(Node start = Node()) const;
  std::size_t node_count() const;

 private:
  std::unique_ptr<detail::TreeData> data_;
};

}  // namespace ravik::python
