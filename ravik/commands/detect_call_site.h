#pragma once
// What tells one language-model call apart from another across edits of its file: lines come and
// go above a call, so its line number cannot name it; the functions around it and the call
// itself can. `init` matches a new detection to a stored atom by this mark.
//
// A mark has two parts, so that a call can still be recognised when one of them changed (its
// function renamed, its file moved):
// - the scope: the dotted names of the classes and functions that enclose the call, outermost
//   first (empty at module level);
// - the call: its syntax tree written out without positions, so that what a formatter changes
//   (quotes, wrapping, trailing commas, parentheses, comments, blanks) leaves it the same. Where
//   the text does not parse, the call's line stands in, its blanks folded, marked as text so it
//   never equals a tree.
// Its text form is the scope, a line feed, and the call. Marks stored by earlier versions were
// "<scope>: <call text with folded blanks>" on one line; read_call_site_mark still reads them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/atom_detectors/base.h"
#include "ravik/base/json_text.h"

namespace ravik::commands {

struct CallSiteMark {
  std::string scope;
  std::string call;

  std::string text() const { return scope + "\n" + call; }
  bool operator==(const CallSiteMark&) const = default;
};

// The marks of the calls on `lines` (1-based) of the Python text `content`, in the order of
// `lines`, from one walk over the text: for each line the first call that starts there (an outer
// call before the calls inside it), or the line itself where none does. Linear in the size of
// the text and the number of lines asked for.
//
// A line marked `loose` (a model's answer, which may name the line after its call) is first
// moved to the call it names, when the text parses: the call that begins on it, else the nearest
// call (one that spans it before any other; of two as near, the one above; of calls around one
// another, the outer one).
struct CallSiteMarks {
  std::vector<CallSiteMark> marks;
  // The line of each mark: the one asked for, or where a loose one was moved; 0 for a loose
  // line of a text that parsed and holds no call at all.
  std::vector<int> lines;
  bool parsed = false;  // whether the text parsed; when not, every call is its line's text
};
CallSiteMarks call_site_marks(std::string_view content, const std::vector<int>& lines,
                              const std::vector<bool>& loose = {});
// The same, from the file's parse where one was made or can be made.
CallSiteMarks call_site_marks(const atom_detectors::SourceFile& file, const std::vector<int>& lines,
                              const std::vector<bool>& loose = {});

// Whether the mark is a call's syntax tree, not the text of a line.
bool names_a_call(const CallSiteMark& mark);

// Whether the text parses as Python.
bool parses(std::string_view content);
bool parses(const atom_detectors::SourceFile& file);

// A stored mark read back: the text form above, or the one-line form of earlier versions, whose
// call text is parsed again. Nullopt for no mark (null), a value that is not text, and an earlier
// mark whose call text no longer parses (it held a line break, or was a line of unparsed text).
std::optional<CallSiteMark> read_call_site_mark(const Json& stored);

}  // namespace ravik::commands
