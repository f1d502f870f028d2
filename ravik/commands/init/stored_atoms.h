#pragma once
// What a new run of `init` makes of the atoms that earlier runs stored for the repository.
// Code moves between runs: a detection that is the call of a stored atom keeps that atom (its id,
// and with it the template, task metadata, examples and semantics stored under it), and the
// atom's line follows the call. A stored atom is judged gone only by a complete look: when its
// file was read and parsed (or is no longer there) and its detector ran on it without failing.
//
// Which stored atom a detection is, in two passes:
// 1. At its call: the same file, detector and call-site mark (the scope and the call, see
//    detect_call_site.h), and for a detector that reads the code the same provider and model (a
//    stored one that is not text matches any); what a model-asking detector says of them may be
//    worded otherwise on each run, so there they are fields to update. Among several such atoms
//    the one whose line is nearest wins (see nearest_lines.h). An atom stored before marks were
//    recorded, or whose earlier mark cannot be read again, matches a detection on its own line.
// 2. Moved: of the stored atoms that pass 1 left and that would otherwise be gone, and the
//    detections it left, the pairs that the evidence of moved_calls.h names: their function,
//    class or file renamed or moved. Where two atoms or two detections could pair, none does.
// Versions made by transform are never taken, and never judged: they have no call of their own.

#include <cstddef>
#include <map>
#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/commands/detect.h"
#include "ravik/db/store_call_sites.h"

namespace ravik::commands {

struct Settlement {
  std::size_t kept = 0;     // detections that took a stored atom's id at their call
  std::size_t paired = 0;   // those that took one after a rename or move of their scope or file
  std::size_t dropped = 0;  // detections left out as doubles of atoms in a file that does not parse
  std::vector<Json> to_remove;                   // gone, with nothing deriving from them
  std::vector<Json> to_mark_stale;               // gone, but versions derive from them
  std::map<Unexamined, std::size_t> unexamined;  // stored atoms this run could not judge, by why
  std::vector<Json> versions_marked_stale;  // versions that copied a stale mark from their source

  std::size_t gone() const { return to_remove.size() + to_mark_stale.size(); }
};

// Gives each detection that is the call of a stored atom that atom's id, each stored atom taken
// once, and settles the stored atoms that no detection is. A detection in a file that does not
// parse is dropped when stored atoms of its detector lie in that file: they stand for its calls
// until the file can be read again.
Settlement settle_stored_atoms(std::vector<Json>& detections,
                               const std::vector<db::StoredCallSite>& stored,
                               const Coverage& coverage);

// Leaves out of the document's change recommendations ("rewire_executions") the change records
// of the `removed` atoms, and the execution records that held records and are left with none.
void drop_recommendations_of(Json& project_db, const std::vector<Json>& removed);

}  // namespace ravik::commands
