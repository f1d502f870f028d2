#pragma once
// The second look of a re-run at the stored atoms: finding again the calls that no detection
// took at its call-site mark, because the names around them or their file changed. The
// evidence is weighed the way a version-control system pairs renamed files, then by what the
// call kept of its place:
// 1. Within a file (its function or class renamed), and then between an old and a new file that
//    pair as one file moved: a file pairs with the file whose calls are most like its own, then
//    with the same base name, then with the nearest folder, and only when neither has another
//    file as good. Within such a file or file pair, calls in the same scope pair by nearest
//    line; then calls whose scopes differ in one name only, when no other scope there does;
//    then calls that stayed on their line, when alone there; then the one call of each side.
// 2. Across all files, a call that is the only one of its kind left on each side, with the same
//    scope, then without it (its function renamed and its file moved in one edit).
// Where two calls on either side are equally likely, none is paired.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravik/commands/detect_call_site.h"

namespace ravik::commands {

// One call as the pairing sees it, on either side.
struct CallPlace {
  std::string file;
  std::string kind;  // what else the two sides must share (the detector and what it found), as text
  CallSiteMark mark;
  std::optional<double> line;
};

// Every call of a file, on one side (the stored atoms of a file, or this run's detections of
// it), by kind and call text, sorted: what tells how alike two files are.
using FileCalls = std::map<std::string, std::vector<std::string>>;

// Pairs of (place in `stored`, place in `found`). `stored` and `found` are the calls left
// unpaired; `before` and `after` all calls of each file, paired or not.
// REQUIRES: the calls of each file in `before` and `after` sorted.
std::vector<std::pair<std::size_t, std::size_t>> pair_moved_calls(
    const std::vector<CallPlace>& stored, const std::vector<CallPlace>& found,
    const FileCalls& before, const FileCalls& after);

}  // namespace ravik::commands
