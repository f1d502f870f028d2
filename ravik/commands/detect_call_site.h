#pragma once
// What tells one language-model call apart from another across edits of its file: lines come and
// go above a call, so its line number cannot name it; the functions around it and its own text
// can. `init` matches a new detection to a stored atom by this mark.

#include <string>
#include <string_view>
#include <vector>

namespace ravik::commands {

// The call-site mark of each line of `lines` (1-based) in the Python text `content`: the dotted
// names of the classes and functions that enclose the call starting on that line, ": ", and the
// call's text with every run of whitespace turned into one blank. Where no call starts on the
// line, or the text does not parse, the line's own text stands in for the call's.
std::vector<std::string> call_site_marks(std::string_view content, const std::vector<int>& lines);

}  // namespace ravik::commands
