#pragma once
// The model records rebuilt from store rows (rows read as column maps). Internal to the store.

#include "ravik/atom.h"
#include "ravik/base/json_text.h"

namespace ravik::db::rows {

Atom atom_from_row(const Json& row);
AtomMetadata metadata_from_row(const Json& row);
AtomTemplate template_from_row(const Json& row);
TemplateParameters template_params_from_row(const Json& row);
AtomData atom_data_from_row(const Json& row);

}  // namespace ravik::db::rows
