/*
 * Converts store rows into model objects by moving the columns out and decoding those that hold
 * JSON text. Decoding errors are not caught here, so callers decide whether a bad row is skipped
 * or fatal. Lineage also has its outward step here: lineage_of picks the marks from an atom's dict
 * form, and atom_from_row puts the stored map back.
 */
#include "ravik/db/store_rows.h"

#include "ravik/base/json_members.h"
#include "ravik/db/store_frame.h"

namespace ravik::db::rows {

using frame::take_key;

namespace {

// A mark missing from this list is dropped by lineage_of and so never reaches the stored map;
// reading does not filter by it.
constexpr const char* kLineageKeys[] = {"created_by_diff", "derived_from", "stale", "unexamined"};

}  // namespace

// The row's project is deliberately not carried: an Atom never tells its project. Its lineage
// marks come back among the atom's extra fields, where the rewiring put them.
Atom atom_from_row(Json row) {
  // A row selected without the column counts as having no marks.
  Json lineage = row.contains("lineage") ? frame::decode_optional_map(row["lineage"])
                                         : Json::object();
  Json id = take_key(row, "atom_id");
  Json provider = take_key(row, "provider");
  Json file_path = take_key(row, "file_path");
  Json line_number = take_key(row, "line_number");
  Json detector = take_key(row, "detector");
  // The empty arguments are parts that the atom's own row does not hold.
  return Atom(std::move(id), std::move(provider), std::move(file_path), std::move(line_number),
              std::move(detector), take_key(row, "model"), std::nullopt, std::nullopt, {}, {},
              std::move(lineage));
}

Json lineage_of(const Json& atom_dict) {
  Json lineage = Json::object();
  for (const char* key : kLineageKeys) {
    // Tests presence, not truth, so "stale": false is copied as well. A dict with only "atom_id"
    // and "stale" gives a map with "stale" alone.
    if (atom_dict.contains(key)) lineage[key] = atom_dict[key];
  }
  return lineage;
}

AtomMetadata metadata_from_row(Json row) {
  Json atom_id = take_key(row, "atom_id");
  Json task_type = take_key(row, "task_type");
  Json input_format = take_key(row, "input_format");
  Json output_format = take_key(row, "output_format");
  Json domain = take_key(row, "domain");
  Json style = take_key(row, "style");
  // A stored NULL stays no value; only a row without the column falls back to 100.
  Json target_samples = row.contains("target_samples") ? take_key(row, "target_samples") : Json(100);
  return AtomMetadata(std::move(atom_id), std::move(task_type), std::move(input_format),
                      std::move(output_format), std::move(domain), std::move(style),
                      std::move(target_samples), take_key(row, "created_at"));
}

AtomTemplate template_from_row(Json row) {
  Json template_text = take_key(row, "template");
  Json version = take_key(row, "version");
  return AtomTemplate(std::move(template_text), std::move(version), take_key(row, "created_at"));
}

TemplateParameters template_params_from_row(Json row) {
  Json id = take_key(row, "id");
  // `parameters` must decode, whereas `metadata` below goes through the optional form.
  Json parameters = frame::decode(require_key(row, "parameters"));
  Json created_at = take_key(row, "created_at");
  return TemplateParameters(std::move(parameters), std::move(created_at),
                            frame::decode_optional_map(require_key(row, "metadata")), std::move(id));
}

AtomData atom_data_from_row(Json row) {
  Json id = take_key(row, "id");
  // Input and output may be any JSON value; only the metadata is read as a map.
  Json input_data = frame::decode(require_key(row, "input_data"));
  Json output_data = frame::decode(require_key(row, "output_data"));
  Json created_at = take_key(row, "created_at");
  return AtomData(std::move(input_data), std::move(output_data), std::move(created_at),
                  frame::decode_optional_map(require_key(row, "metadata")), std::move(id));
}

}  // namespace ravik::db::rows
