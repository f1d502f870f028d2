#include "tests/support/terminal_screen.h"

#include "ravik/base/text.h"
#include "ravik/console/table_format.h"

namespace ravik::testing {
namespace {

// A row as cells; a wide character takes its cell and leaves the next one empty, a cell never
// written holds a blank.
struct Screen {
  std::size_t columns;
  std::vector<std::vector<std::string>> rows{{}};
  std::size_t row = 0;
  std::size_t column = 0;
  bool wrap_pending = false;  // the last column was written; the next character wraps

  void new_row() {
    ++row;
    if (row == rows.size()) rows.emplace_back();
  }

  void put(std::string glyph, std::size_t width) {
    if (width == 0) {  // a combining mark joins the cell before it
      auto& cells = rows[row];
      if (column > 0 && column <= cells.size()) cells[column - 1] += glyph;
      return;
    }
    if (wrap_pending || (columns > 0 && column + width > columns)) {
      new_row();
      column = 0;
      wrap_pending = false;
    }
    auto& cells = rows[row];
    if (cells.size() < column + width) cells.resize(column + width, " ");
    cells[column] = std::move(glyph);
    for (std::size_t i = 1; i < width; ++i) cells[column + i] = "";
    column += width;
    if (columns > 0 && column == columns) {
      wrap_pending = true;
      column = columns;
    }
  }
};

}  // namespace

std::vector<std::string> screen_rows(std::string_view output, std::size_t columns) {
  Screen screen{columns};
  std::size_t pos = 0;
  while (pos < output.size()) {
    const char c = output[pos];
    if (c == '\x1b' && pos + 1 < output.size() && output[pos + 1] == '[') {
      std::size_t end = pos + 2;
      while (end < output.size() && !(output[end] >= '@' && output[end] <= '~')) ++end;
      if (end < output.size() && output[end] == 'K') {
        auto& cells = screen.rows[screen.row];
        if (cells.size() > screen.column) cells.resize(screen.column);
        screen.wrap_pending = false;
      }
      pos = end + 1;
      continue;
    }
    if (c == '\r') {
      screen.column = 0;
      screen.wrap_pending = false;
      ++pos;
      continue;
    }
    if (c == '\n') {  // down one row; the column stays, as on a terminal
      screen.new_row();
      if (screen.wrap_pending) screen.column = columns - 1;
      screen.wrap_pending = false;
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    if (!text::decode_next(output, pos)) pos = start + 1;
    const std::string glyph(output.substr(start, pos - start));
    screen.put(glyph, console::display_width(glyph));
  }
  std::vector<std::string> rows;
  for (const auto& cells : screen.rows) {
    std::string row;
    for (const auto& cell : cells) row += cell;
    rows.push_back(row);
  }
  // The empty row under the cursor after the last line break is no output.
  if (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

}  // namespace ravik::testing
