#pragma once
// A tree of the Python view in the form tools/gen_python_golden.py writes for CPython's ast:
// ast.walk's order of nodes, each [class, lineno, col_offset, end_lineno, end_col_offset,
// scalars] with the non-node fields in _fields order and constants in a tagged form.

#include "ravik/base/json_text.h"
#include "ravik/python/syntax_tree.h"

namespace ravik::testing_support {

Json tree_json(const python::Tree& tree);

}  // namespace ravik::testing_support
