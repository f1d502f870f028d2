#include "ravik/db/store_rows.h"

#include "ravik/db/store_frame.h"

namespace ravik::db::rows {

using frame::require_key;

namespace {

constexpr const char* kLineageKeys[] = {"created_by_diff", "derived_from", "stale"};

}  // namespace

// The row's project is deliberately not carried: an Atom never tells its project. Its lineage
// marks come back among the atom's extra fields, where the rewiring put them.
Atom atom_from_row(const Json& row) {
  Json lineage = row.contains("lineage") ? frame::decode_optional_map(row["lineage"])
                                         : Json::object();
  return Atom(require_key(row, "atom_id"), require_key(row, "provider"),
              require_key(row, "file_path"), require_key(row, "line_number"),
              require_key(row, "detector"), require_key(row, "model"), std::nullopt, std::nullopt,
              {}, {}, std::move(lineage));
}

Json lineage_of(const Json& atom_dict) {
  Json lineage = Json::object();
  for (const char* key : kLineageKeys) {
    if (atom_dict.contains(key)) lineage[key] = atom_dict[key];
  }
  return lineage;
}

AtomMetadata metadata_from_row(const Json& row) {
  const Json& atom_id = require_key(row, "atom_id");
  const Json& task_type = require_key(row, "task_type");
  const Json& input_format = require_key(row, "input_format");
  const Json& output_format = require_key(row, "output_format");
  const Json& domain = require_key(row, "domain");
  const Json& style = require_key(row, "style");
  // A stored NULL stays no value; only a row without the column falls back to 100.
  const Json target_samples = row.contains("target_samples") ? row["target_samples"] : Json(100);
  return AtomMetadata(atom_id, task_type, input_format, output_format, domain, style,
                      target_samples, require_key(row, "created_at"));
}

AtomTemplate template_from_row(const Json& row) {
  const Json& template_text = require_key(row, "template");
  const Json& version = require_key(row, "version");
  return AtomTemplate(template_text, version, require_key(row, "created_at"));
}

TemplateParameters template_params_from_row(const Json& row) {
  const Json& id = require_key(row, "id");
  Json parameters = frame::decode(require_key(row, "parameters"));
  const Json& created_at = require_key(row, "created_at");
  return TemplateParameters(std::move(parameters), created_at,
                            frame::decode_optional_map(require_key(row, "metadata")), id);
}

AtomData atom_data_from_row(const Json& row) {
  const Json& id = require_key(row, "id");
  Json input_data = frame::decode(require_key(row, "input_data"));
  Json output_data = frame::decode(require_key(row, "output_data"));
  const Json& created_at = require_key(row, "created_at");
  return AtomData(std::move(input_data), std::move(output_data), created_at,
                  frame::decode_optional_map(require_key(row, "metadata")), id);
}

}  // namespace ravik::db::rows
