#pragma once
// The arena behind a python::Tree. Shared by the tree view and the builder; not for callers.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/python/syntax_tree.h"

namespace ravik::python::detail {

inline constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

struct NodeRecord {
  Kind kind;
  std::uint32_t first_slot;
  std::int32_t lineno, col_offset, end_lineno, end_col_offset;
};

// One field value. Node: `a` indexes refs. Nodes: refs[a .. a+b). Identifier and String:
// `a` indexes strings (kAbsent for None). Identifiers: string_lists[a .. a+b). Value: `a`
// indexes constants. Integer: `a` holds the value as a 32-bit two's complement number.
struct Slot {
  std::uint32_t a = kAbsent;
  std::uint32_t b = 0;
};

struct Location {
  std::int32_t lineno = 0, col_offset = 0, end_lineno = 0, end_col_offset = 0;
};

struct Position {
  std::int32_t line;    // 1-based
  std::int32_t column;  // 0-based, in bytes
};

// Position of a field within its node class's field list, or -1.
int field_index(Kind kind, Field field);

struct TreeData {
  std::string source;
  std::vector<std::uint32_t> line_starts;  // byte offset of each line's first character
  std::vector<NodeRecord> nodes;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> refs;         // node ids, kAbsent for None
  std::vector<std::string_view> strings;   // views into `source` or `owned`
  std::vector<std::uint32_t> string_lists;
  std::vector<ConstantValue> constants;
  std::deque<std::string> owned;           // deque: growing it never moves a stored text
  std::uint32_t singletons[kKindCount] = {};
  std::uint32_t root = kAbsent;

  TreeData();
  std::uint32_t add_node(Kind kind, const Location& location);
  Slot& slot(std::uint32_t node, Field field);
  // Reserves `count` list items (all None) for a Nodes field and returns the first ref index.
  std::uint32_t reserve_list(std::uint32_t node, Field field, std::uint32_t count);
  std::uint32_t ref_of(std::uint32_t node, Field field) { return slot(node, field).a; }
  std::uint32_t add_string(std::string_view text);
  std::string_view own(std::string text);
  void build_line_starts();
  // Where a byte offset of `source` lies. The grammar is shown some line feeds as blanks, so
  // its own rows and columns are never used.
  Position position(std::uint32_t offset) const;
};

}  // namespace ravik::python::detail
