#pragma once
// Turns tree-sitter's concrete syntax tree into the ast-shaped arena, enforcing the rules of
// CPython 3.14 that the grammar is more lenient about. Internal to ravik::python.

#include <tree_sitter/api.h>

#include "ravik/python/source_scan.h"
#include "ravik/python/tree_data.h"

namespace ravik::python::detail {

// `out.source` holds the text tree-sitter parsed. Throws python::SyntaxError: the error on the
// earliest line among those found.
void build_tree(TreeData& out, TSNode root, const ScanResult& scan);

// The line of the first token after `node`; the node's last line when none follows.
int line_after(TSNode node, const TreeData& data);

// The line CPython would most likely blame for the first ERROR or MISSING node of the tree.
int first_error_line(TSNode root, const TreeData& data);

}  // namespace ravik::python::detail
