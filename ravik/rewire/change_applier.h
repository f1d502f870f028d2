#pragma once
// Turns the change records stored in a project document into new atom versions.
//
// A new version of atom A is a deep copy of A with every change record for A applied in order,
// the id "<A's id>_v<UUID4>", and two marks among its extra fields: "created_by_diff" (the id
// of the record applied last) and "derived_from" (A's id). It is appended to the document's
// "atoms" and saved, so from then on it is an atom of the project like any other. The source
// atom and the stored records are never changed, so applying again makes a further version.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravik/atom.h"
#include "ravik/change_record.h"

namespace ravik::rewire {

class ChangeApplier {
 public:
  // A copy of `atom` with `diff`'s provider and model (when set) and metadata entries, and
  // "created_by_diff" set to the record's id. InvalidValueError when `diff` is for another atom.
  static Atom apply(const Atom& atom, const ChangeRecord& diff);

  // The atom as the project document lists it; no value (logged) when the project or the atom
  // is missing.
  std::optional<Atom> get_atom_by_id(std::int64_t project_id, const Json& atom_id) const;
  // Every change record for the atom in every execution record, oldest first.
  std::vector<ChangeRecord> get_diffs_for_atom(std::int64_t project_id, const Json& atom_id) const;
  // Makes and saves the new version of the atom and returns its id; no value (logged) when
  // nothing was made. Store errors and maps that cannot be rebuilt pass through.
  std::optional<std::string> apply_and_save(std::int64_t project_id, const Json& atom_id) const;
};

}  // namespace ravik::rewire
