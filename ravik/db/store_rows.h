#pragma once
// The model records rebuilt from store rows (rows read as column maps). Internal to the store.

#include "ravik/atom.h"
#include "ravik/base/json_text.h"

namespace ravik::db::rows {

// Each takes its row whole and moves the values out of it.
Atom atom_from_row(Json row);
// The lineage marks a new atom version carries ("created_by_diff", "derived_from"), "stale" on
// an atom whose call site is gone and "unexamined" on one whose call site may be gone (its
// detector did not run), among the keys of an atom's dict form, as the map stored in
// `atoms.lineage`; empty when it has none.
Json lineage_of(const Json& atom_dict);
AtomMetadata metadata_from_row(Json row);
AtomTemplate template_from_row(Json row);
TemplateParameters template_params_from_row(Json row);
AtomData atom_data_from_row(Json row);

}  // namespace ravik::db::rows
