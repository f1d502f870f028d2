/*
 * Turns rows of JSON values into aligned text in two passes: first every cell becomes a string and
 * each column learns its width and alignment, then one of two layouts joins the padded cells line
 * by line. Row 0 of a column is its heading, so data row n sits at index n + 1. Padding and
 * measuring share one width function, which keeps borders straight for wide and combining
 * characters.
 */
#include "ravik/console/table_format.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "ravik/base/errors.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"
#include "ravik/console/console.h"

namespace ravik::console {
namespace {

// The category is tested before the East Asian width because some marks, such as U+302A, are
// combining and wide at once and must still count 0.
std::size_t code_point_width(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR:
      return 0;
    default:
      break;
  }
  const auto east_asian = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
  return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
}

// Strings are escaped before they are measured, so a line break counts as the two columns of its
// visible "\n" and not as 0.
std::string cell_text(const Json& cell) {
  if (cell.is_null()) return "";
  if (cell.is_string()) return printable(cell.get_ref<const std::string&>());
  return python_str(cell);
}

// Nulls are skipped and one text or flag decides against; a column without a single number, or a
// table without rows, gives false and stays left-aligned.
bool is_numeric_column(const std::vector<std::vector<Json>>& rows, std::size_t column) {
  bool any_number = false;
  for (const auto& row : rows) {
    const Json& cell = row[column];
    if (cell.is_null()) continue;
    if (!cell.is_number()) return false;
    any_number = true;
  }
  return any_number;
}

// One column: its cells as texts, its width and its alignment.
struct Column {
  std::vector<std::string> cells;  // the heading first
  std::size_t width = 0;
  bool right_aligned = false;

  std::string padded(std::size_t index) const {
    const std::string& text = cells[index];
    // The subtraction is unsigned: it relies on width being the maximum over these same cells, so
    // it must not run before build_columns has measured them all.
    const std::string fill(width - display_width(text), ' ');
    return right_aligned ? fill + text : text + fill;
  }
};

std::vector<Column> build_columns(const std::vector<std::vector<Json>>& rows, const std::vector<std::string>& headers) {
  std::vector<Column> columns(headers.size());
  for (std::size_t c = 0; c < headers.size(); ++c) {
    Column& column = columns[c];
    column.right_aligned = is_numeric_column(rows, c);
    column.cells.push_back(headers[c]);
    for (const auto& row : rows) column.cells.push_back(cell_text(row[c]));
    for (const auto& cell : column.cells) column.width = std::max(column.width, display_width(cell));
  }
  return columns;
}

std::string repeat(char unit, std::size_t count) { return std::string(count, unit); }

std::string grid(const std::vector<Column>& columns, std::size_t line_count) {
  auto rule = [&columns](char unit) {
    std::string line = "+";
    // The 2 covers the blank on either side of a cell: a column of width 4 gets six dashes.
    for (const Column& column : columns) line += repeat(unit, column.width + 2) + "+";
    return line;
  };
  auto cells = [&columns](std::size_t index) {
    std::string line = "|";
    for (const Column& column : columns) line += " " + column.padded(index) + " |";
    return line;
  };
  std::vector<std::string> lines = {rule('-'), cells(0), rule('=')};
  for (std::size_t index = 1; index < line_count; ++index) {
    lines.push_back(cells(index));
    lines.push_back(rule('-'));
  }
  return text::join(lines, "\n");
}

std::string simple(const std::vector<Column>& columns, std::size_t line_count) {
  auto joined = [&columns](auto&& cell_of) {
    std::vector<std::string> parts;
    for (const Column& column : columns) parts.push_back(cell_of(column));
    std::string line = text::join(parts, "  ");
    // For a line of blanks only, find_last_not_of returns npos, and npos + 1 wraps to 0, so the
    // whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
  };
  std::vector<std::string> lines = {joined([](const Column& column) { return column.padded(0); }),
                                    joined([](const Column& column) { return repeat('-', column.width); })};
  for (std::size_t index = 1; index < line_count; ++index) {
    lines.push_back(joined([index](const Column& column) { return column.padded(index); }));
  }
  return text::join(lines, "\n");
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const auto cp = text::decode_next(text, pos)) {
      width += code_point_width(*cp);
    } else {
      ++width;
      // A failed decode steps on by one byte here, so the loop always ends.
      ++pos;
    }
  }
  return width;
}

std::string format_table(const std::vector<std::vector<Json>>& rows, const std::vector<std::string>& headers,
                         TableLayout layout) {
  // Checked before any column is built, since the helpers index row[c] without a bounds check.
  for (const auto& row : rows) {
    if (row.size() != headers.size()) {
      throw InvalidValueError("a table row has " + std::to_string(row.size()) + " cells for " +
                              std::to_string(headers.size()) + " headings");
    }
  }
  const std::vector<Column> columns = build_columns(rows, headers);
  const std::size_t line_count = rows.size() + 1;
  return layout == TableLayout::Grid ? grid(columns, line_count) : simple(columns, line_count);
}

}  // namespace ravik::console
