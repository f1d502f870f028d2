#pragma once
// What a user sees after a program wrote `output` to a terminal `columns` wide: the rows of the
// screen, colour codes removed. It follows what a plain terminal does with line breaks,
// carriage returns, "erase to the end of the line" and a line longer than the screen is wide
// (it wraps onto the next row). Columns are counted as the console kit counts them. With
// `columns` 0 nothing wraps.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::testing {

std::vector<std::string> screen_rows(std::string_view output, std::size_t columns = 0);

}  // namespace ravik::testing
