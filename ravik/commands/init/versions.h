#pragma once
// A version made by transform has no call of its own: it stands for the call of the atom it
// derives from. When lines come and go above that call, a re-run of `init` moves the source
// atom with its call, and the version must move with it, or every stage that reads the version's
// code would read whatever now sits at its old line.

#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/db/store_call_sites.h"
#include "ravik/db/store_versions.h"

namespace ravik::commands {

// The places the `versions` move to: the place of the atom each derives from, through the
// sources of other versions. `stored` are the project's atom rows as read before the detection,
// `detections` this run's, with the ids of the stored atoms they are; a detection's place wins
// over its row's. A version whose chain leaves the project or turns back on itself stays, and
// so does one already in place.
std::vector<db::AtomPlace> places_of_versions(const std::vector<db::StoredVersion>& versions,
                                              const std::vector<db::StoredCallSite>& stored,
                                              const std::vector<Json>& detections);

// Moves the project's versions to their sources' calls in the store (see above); nothing is
// read when `stored` holds no version.
void move_versions_with_sources(std::int64_t project_id,
                                const std::vector<db::StoredCallSite>& stored,
                                const std::vector<Json>& detections);

}  // namespace ravik::commands
