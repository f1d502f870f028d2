// The two histories of an atom, listed newest first: parameter sets of its template and
// input/output data examples.

#include "ravik/base/clock.h"
#include "ravik/base/json_members.h"
#include "ravik/db/store_frame.h"
#include "ravik/db/store_gateway.h"
#include "ravik/db/store_rows.h"

namespace ravik::db {
namespace {

using frame::LOGGER;

// The listing statement with its bound values; the row limit is a bound integer, and a
// negative one places no bound.
std::pair<std::string, std::vector<Json>> newest_first(const char* select, const Json& key,
                                                       std::optional<std::int64_t> limit) {
  // The ordering is appended to the statement, so select must already end with its WHERE clause
  // and hold exactly one placeholder, which the key fills. For a limit of 5 the text ends in
  // "ORDER BY created_at DESC LIMIT ?" and the values are the key, then 5.
  std::string sql = std::string(select) + " ORDER BY created_at DESC";
  std::vector<Json> params = {key};
  // No limit leaves the clause out and lists the whole history. Zero is still a limit and lists
  // nothing.
  if (limit) {
    sql += " LIMIT ?";
    params.emplace_back(*limit);
  }
  return {std::move(sql), std::move(params)};
}

// The atom's newest parameter set as its id, parameters text and metadata text; the later row
// wins a tie of time stamps, as it was stored last.
std::optional<Json> newest_set(Cursor& cursor, const Json& atom_id) {
  // save_template_params reads these columns by position (0 id, 1 parameters, 2 metadata), so the
  // order of the SELECT list must not change without changing that reader.
  return cursor
      .execute(
          "SELECT id, parameters, metadata FROM template_params WHERE template_id = ? "
          "ORDER BY created_at DESC, id DESC LIMIT 1",
          {atom_id})
      .fetchone();
}

}  // namespace

// Returns the row id under which the set is stored, whether new or kept, and -1 when the atom has
// no template row.
std::int64_t save_template_params(const Json& atom_id, const Json& parameters,
                                  const Json& metadata) {
  LOGGER->info("Saving template parameters for atom %s", atom_id);
  frame::require_finite_all(atom_id);
  // Both maps are turned into text before the write begins, so a map that cannot be encoded fails
  // before any statement runs. The same texts then serve the comparison with the newest set and
  // the insert.
  const std::string parameters_text = dumps(parameters);
  const Json metadata_text = frame::optional_map_text(metadata);
  return frame::write(
      "Failed to save template parameters: %s", std::int64_t{-1},
      [&](Connection& connection) -> std::int64_t {
        auto cursor = connection.cursor();
        // The template_id column of template_params holds the atom's id, so the template row is
        // looked up by that id and no separate template key exists.
        if (!frame::found(cursor, "SELECT atom_id FROM atom_templates WHERE atom_id = ?",
                          {atom_id})) {
          LOGGER->error("No template found for atom with ID: %s", atom_id);
          return -1;
        }
        // A re-run harvests the same set again; storing it again would list it once more in
        // every reader, and the semantic analysis would send each parameter once per copy.
        if (const auto newest = newest_set(cursor, atom_id);
            newest && newest->at(1) == parameters_text && newest->at(2) == metadata_text) {
          // Only the newest set is compared, and as encoded text. Saving A, A stores one row,
          // while saving A, B, A stores three, because the last A is compared with B. Nothing was
          // written on this path, so it returns without a commit and the kept set retains its
          // created_at.
          LOGGER->info("Template parameters unchanged, kept set with ID: %s", newest->at(0));
          return newest->at(0).get<std::int64_t>();
        }
        cursor.execute(
            "INSERT INTO template_params (template_id, parameters, created_at, metadata) "
            "VALUES (?, ?, ?, ?)",
            {atom_id, parameters_text, clock::now(), metadata_text});
        // The id must be taken from the cursor that ran the insert, before that cursor runs
        // another statement.
        const std::int64_t params_id = cursor.lastrowid();
        connection.commit();
        LOGGER->info("Template parameters saved with ID: %s", params_id);
        return params_id;
      });
}

// An atom without a template and a template without sets both give an empty list; only the logged
// warning tells them apart.
std::vector<TemplateParameters> get_template_params(const Json& atom_id,
                                                    std::optional<std::int64_t> limit) {
  LOGGER->info("Getting template parameters for atom %s", atom_id);
  return frame::read("Failed to get template parameters: %s", [&](Connection& connection) {
    auto cursor = connection.cursor();
    std::vector<TemplateParameters> sets;
    if (!frame::found(cursor, "SELECT atom_id FROM atom_templates WHERE atom_id = ?", {atom_id})) {
      LOGGER->warning("No template found for atom with ID: %s", atom_id);
      return sets;
    }
    const auto [sql, params] =
        newest_first("SELECT * FROM template_params WHERE template_id = ?", atom_id, limit);
    for (const Json& row : cursor.execute(sql, params).fetchall()) {
      // Appending keeps the order of the query, so the first element is the newest set.
      sets.push_back(rows::template_params_from_row(row));
    }
    return sets;
  });
}

// The update also renews created_at. An edited older set therefore moves to the front of
// get_template_params and becomes the one that save_template_params compares with.
bool update_template_params(std::int64_t params_id, const Json& parameters, const Json& metadata) {
  LOGGER->info("Updating template parameters with ID: %s", params_id);
  const std::string parameters_text = dumps(parameters);
  const Json metadata_text = frame::optional_map_text(metadata);
  return frame::write(
      "Failed to update template parameters: %s", false, [&](Connection& connection) {
        auto cursor = connection.cursor();
        // Looking the row up first separates an unknown id, which returns false with nothing
        // written, from an update that took place.
        if (!frame::found(cursor, "SELECT id FROM template_params WHERE id = ?", {params_id})) {
          LOGGER->error("No template parameters found with ID: %s", params_id);
          return false;
        }
        // Both maps replace the stored ones whole; the set stays with its atom.
        cursor.execute(
            "UPDATE template_params SET parameters = ?, metadata = ?, created_at = ? WHERE id = ?",
            {parameters_text, metadata_text, clock::now(), params_id});
        connection.commit();
        LOGGER->info("Template parameters updated successfully");
        return true;
      });
}

// Deleting the newest set makes the next older one the reference for the duplicate check in
// save_template_params.
bool delete_template_params(std::int64_t params_id) {
  LOGGER->info("Deleting template parameters with ID: %s", params_id);
  return frame::delete_counted("Failed to delete template parameters: %s",
                               "Template parameters deletion %s",
                               "DELETE FROM template_params WHERE id = ?", {params_id});
}

// Unlike parameter sets, examples are not compared with earlier ones: saving the same pair twice
// stores two rows with two ids. Returns the new id, or -1 for an unknown atom.
std::int64_t save_atom_data(const Json& atom_id, const Json& input_data, const Json& output_data,
                            const Json& metadata) {
  LOGGER->info("Saving data for atom %s", atom_id);
  frame::require_finite_all(atom_id);
  const std::string input_text = dumps(input_data);
  const std::string output_text = dumps(output_data);
  const Json metadata_text = frame::optional_map_text(metadata);
  return frame::write(
      "Failed to save atom data: %s", std::int64_t{-1},
      [&](Connection& connection) -> std::int64_t {
        auto cursor = connection.cursor();
        // The check is against atoms, not atom_templates, so an atom can collect examples before
        // it has a template.
        if (!frame::found(cursor, "SELECT atom_id FROM atoms WHERE atom_id = ?", {atom_id})) {
          LOGGER->error("Atom not found with ID: %s", atom_id);
          return -1;
        }
        cursor.execute(
            "INSERT INTO atom_data (atom_id, input_data, output_data, created_at, metadata) "
            "VALUES (?, ?, ?, ?, ?)",
            {atom_id, input_text, output_text, clock::now(), metadata_text});
        const std::int64_t data_id = cursor.lastrowid();
        connection.commit();
        LOGGER->info("Atom data saved with ID: %s", data_id);
        return data_id;
      });
}

// An unknown atom and an atom without examples both give an empty list, as in get_template_params.
std::vector<AtomData> get_atom_data(const Json& atom_id, std::optional<std::int64_t> limit) {
  LOGGER->info("Getting data for atom %s", atom_id);
  return frame::read("Failed to get atom data: %s", [&](Connection& connection) {
    auto cursor = connection.cursor();
    std::vector<AtomData> examples;
    if (!frame::found(cursor, "SELECT atom_id FROM atoms WHERE atom_id = ?", {atom_id})) {
      LOGGER->warning("Atom not found with ID: %s", atom_id);
      return examples;
    }
    const auto [sql, params] =
        newest_first("SELECT * FROM atom_data WHERE atom_id = ?", atom_id, limit);
    for (const Json& row : cursor.execute(sql, params).fetchall()) {
      examples.push_back(rows::atom_data_from_row(row));
    }
    return examples;
  });
}

// Reads the row, merges the arguments into it and writes it back within one write. With input
// {"a":1} and output {"b":2} stored, passing null, {"b":3} and null leaves the input and metadata
// as they were and changes the output to {"b":3}.
bool update_atom_data(std::int64_t data_id, const Json& input_data, const Json& output_data,
                      const Json& metadata) {
  LOGGER->info("Updating atom data with ID: %s", data_id);
  frame::require_finite_all(input_data, output_data, metadata);
  return frame::write("Failed to update atom data: %s", false, [&](Connection& connection) {
    // The merge below fetches columns by name through require_key, which needs rows as maps.
    connection.set_row_factory(dict_factory);
    auto cursor = connection.cursor();
    const auto row = cursor.execute("SELECT * FROM atom_data WHERE id = ?", {data_id}).fetchone();
    if (!row) {
      LOGGER->error("No atom data found with ID: %s", data_id);
      return false;
    }
    // A part left out (null) keeps its stored value; an empty map is a value.
    const Json input =
        input_data.is_null() ? frame::decode(require_key(*row, "input_data")) : input_data;
    // The stored text is decoded only when the argument is null; a part that is being replaced is
    // not read at all.
    const Json output =
        output_data.is_null() ? frame::decode(require_key(*row, "output_data")) : output_data;
    // Metadata is written through optional_map_text, so its stored value is read back with the
    // matching optional decoder rather than the plain one.
    const Json final_metadata =
        metadata.is_null() ? frame::decode_optional_map(require_key(*row, "metadata")) : metadata;
    const std::string input_text = dumps(input);
    const std::string output_text = dumps(output);
    const Json metadata_text = frame::optional_map_text(final_metadata);
    // All three parts are written even when just one was passed, and created_at is renewed, so the
    // edited example becomes the first in get_atom_data.
    cursor.execute(
        "UPDATE atom_data SET input_data = ?, output_data = ?, metadata = ?, created_at = ? "
        "WHERE id = ?",
        {input_text, output_text, metadata_text, clock::now(), data_id});
    connection.commit();
    LOGGER->info("Atom data updated successfully");
    return true;
  });
}

// Removes one example by its own row id, not by atom id; the atom's other examples stay.
bool delete_atom_data(std::int64_t data_id) {
  LOGGER->info("Deleting atom data with ID: %s", data_id);
  return frame::delete_counted("Failed to delete atom data: %s", "Atom data deletion %s",
                               "DELETE FROM atom_data WHERE id = ?", {data_id});
}

}  // namespace ravik::db
