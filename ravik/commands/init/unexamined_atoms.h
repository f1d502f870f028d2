#pragma once
// Stored atoms that a run of `init` could not judge (their detector did not run, or failed on
// their file) stay as they were. Where the run can still tell that the call is no longer there,
// the atom is marked "unexamined", and the model stages leave it out (withheld_atoms), as they
// leave out stale atoms: its line may hold other code by now. A later run takes the mark off when
// its call is there again, or when its detector judges it.

#include <string>
#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/commands/detect.h"
#include "ravik/db/store_call_sites.h"

namespace ravik::commands {

// Of the `stored` atoms that no `detections` took and that `coverage` could not judge: marks
// those whose file is gone, or reads and parses with no call bearing the atom's call-site mark;
// takes the mark off those whose mark is found. An atom without a readable mark, or in a file
// that cannot be read or does not parse, is left as it is. Returns how many were marked.
// Database errors raise (logged by the store).
std::size_t mark_unexamined_atoms(const std::string& repo_path, const std::vector<Json>& detections,
                                  const std::vector<db::StoredCallSite>& stored,
                                  const Coverage& coverage);

}  // namespace ravik::commands
