#pragma once
// Plain-text tables for the terminal, in two layouts:
//
//   Grid                        Simple
//   +------+------+             Name  Size
//   | Name | Size |             ----  ----
//   +======+======+             a.py    12
//   | a.py |   12 |             b.py     3
//   +------+------+
//   | b.py |    3 |
//   +------+------+
//
// Cells are JSON scalars: a text as it stands (control characters escaped, so a cell can neither
// break its row nor send the terminal commands), a number or flag in its Python text form, no
// value (null) as an empty cell. A column whose every cell with a value is a number is right-aligned,
// heading included; every other column is left-aligned. Widths are measured in terminal columns,
// so East Asian wide characters take two and combining marks none.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik::console {

enum class TableLayout { Grid, Simple };

// The whole table as one text without a final line end. Every row must hold one cell per
// heading (InvalidValueError otherwise). The simple layout leaves no blank at the end of a line.
std::string format_table(const std::vector<std::vector<Json>>& rows, const std::vector<std::string>& headers,
                         TableLayout layout);

// Terminal columns that `text` takes; bytes that are not UTF-8 count one column each.
std::size_t display_width(std::string_view text);

}  // namespace ravik::console
