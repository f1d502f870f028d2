#pragma once
// What a new run of `init` makes of the atoms that earlier runs stored for the repository.
// Code moves between runs: a detection that is the call of a stored atom keeps that atom (its id,
// and with it the template, task metadata, examples and semantics stored under it), and the
// atom's line follows the call. A stored atom that no detection is has lost its call site.
//
// A detection is the call of a stored atom when both have the same file, detector, provider,
// model and call-site mark (the enclosing functions and the call's text, see
// call_site_marks). Among several such atoms the one whose line is nearest wins. A stored
// provider or model that is not text matches any. An atom stored before marks were recorded has
// none: it matches a detection on its own line.

#include <cstddef>
#include <string>
#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/db/store_call_sites.h"

namespace ravik::commands {

// Gives each detection that is the call of a stored atom that atom's id; each stored atom is
// taken once. Versions made by transform are never taken. Returns how many detections were.
std::size_t keep_stored_atoms(std::vector<Json>& detections,
                              const std::vector<db::StoredCallSite>& stored);

// The stored atoms (versions aside) whose id no detection carries: those that a version derives
// from are to be kept and marked stale, the others removed. Atoms of the `unread` files (which
// the detection skipped), and of any file below an unread folder ("<folder>/"), are not known to
// be gone and stay as they are.
struct GoneAtoms {
  std::vector<Json> to_remove;
  std::vector<Json> to_mark_stale;
  std::size_t count() const { return to_remove.size() + to_mark_stale.size(); }
};
GoneAtoms gone_atoms(const std::vector<Json>& detections,
                     const std::vector<db::StoredCallSite>& stored,
                     const std::vector<std::string>& unread = {});

}  // namespace ravik::commands
