// The two single rows of an atom: its task metadata and its prompt template.

#include "ravik/base/clock.h"
#include "ravik/db/store_frame.h"
#include "ravik/db/store_gateway.h"
#include "ravik/db/store_rows.h"

namespace ravik::db {
namespace {

using frame::LOGGER;

// Finds the parent row: new metadata or a new template is stored only for an atom that this lookup
// finds.
constexpr const char* kAtomLookup = "SELECT atom_id FROM atoms WHERE atom_id = ?";
// Tells the first save of a template from a later one, and lets update_atom_template refuse an
// atom that has none.
constexpr const char* kTemplateLookup = "SELECT atom_id FROM atom_templates WHERE atom_id = ?";

// Neither checks nor commits. Without a matching row the UPDATE would change nothing and raise no
// error, so a caller must first find the template with kTemplateLookup, and must commit
// afterwards.
void overwrite_template(Cursor& cursor, const Json& atom_id, const Json& template_text,
                        const Json& version) {
  cursor.execute(
      "UPDATE atom_templates SET template = ?, version = ?, created_at = ? WHERE atom_id = ?",
      {template_text, version, clock::now(), atom_id});
}

}  // namespace

// Each field is written as passed: a null replaces the stored value and does not mean "keep",
// unlike in update_atom_data. Returns false for an unknown atom and true once the row is
// committed.
bool upsert_atom_metadata(const Json& atom_id, const Json& task_type, const Json& input_format,
                          const Json& output_format, const Json& domain, const Json& style,
                          const Json& target_samples) {
  LOGGER->info("Upserting metadata for atom %s", atom_id);
  // The arguments are checked before the write begins, so a refused number leaves the store
  // untouched.
  frame::require_finite_all(atom_id, task_type, input_format, output_format, domain, style,
                            target_samples);
  return frame::write("Failed to upsert atom metadata: %s", false, [&](Connection& connection) {
    auto cursor = connection.cursor();
    if (!frame::found(cursor, kAtomLookup, {atom_id})) {
      LOGGER->error("Atom not found with ID: %s", atom_id);
      return false;
    }
    // The lookup picks between UPDATE and INSERT, so that an atom keeps a single metadata row
    // however often it is saved.
    const bool exists =
        frame::found(cursor, "SELECT atom_id FROM atom_metadata WHERE atom_id = ?", {atom_id});
    if (exists) {
      // The values follow the placeholders: atom_id comes last here because it belongs to the
      // WHERE clause, while the INSERT below takes it first. A new column has to be added to both
      // statements and to both value lists.
      cursor.execute(
          "UPDATE atom_metadata SET task_type = ?, input_format = ?, output_format = ?, "
          "domain = ?, style = ?, target_samples = ?, created_at = ? WHERE atom_id = ?",
          {task_type, input_format, output_format, domain, style, target_samples, clock::now(),
           atom_id});
      LOGGER->info("Updated existing metadata for atom: %s", atom_id);
    } else {
      cursor.execute(
          "INSERT INTO atom_metadata (atom_id, task_type, input_format, output_format, domain, "
          "style, target_samples, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {atom_id, task_type, input_format, output_format, domain, style, target_samples,
           clock::now()});
      LOGGER->info("Inserted new metadata for atom: %s", atom_id);
    }
    // One commit serves both branches; the messages logged before it describe a change that is not
    // yet permanent.
    connection.commit();
    LOGGER->info("Atom metadata saved successfully for atom: %s", atom_id);
    return true;
  });
}

// Kept for older callers. It overwrites metadata that is already there, because it forwards to the
// upsert.
bool save_atom_metadata(const Json& atom_id, const Json& task_type, const Json& input_format,
                        const Json& output_format, const Json& domain, const Json& style,
                        const Json& target_samples) {
  LOGGER->warning("save_atom_metadata is deprecated, use upsert_atom_metadata instead");
  return upsert_atom_metadata(atom_id, task_type, input_format, output_format, domain, style,
                              target_samples);
}

// Through the upsert, an atom that exists but has no metadata gets a new row here, where a plain
// update would have found nothing to change.
bool update_atom_metadata(const Json& atom_id, const Json& task_type, const Json& input_format,
                          const Json& output_format, const Json& domain, const Json& style,
                          const Json& target_samples) {
  LOGGER->warning("update_atom_metadata is deprecated, use upsert_atom_metadata instead");
  return upsert_atom_metadata(atom_id, task_type, input_format, output_format, domain, style,
                              target_samples);
}

// Looks only in atom_metadata, so an unknown atom and an atom without metadata give the same empty
// result.
std::optional<AtomMetadata> get_atom_metadata(const Json& atom_id) {
  LOGGER->info("Getting metadata for atom %s", atom_id);
  return frame::read(
      "Failed to get atom metadata: %s",
      [&](Connection& connection) -> std::optional<AtomMetadata> {
        auto cursor = connection.cursor();
        const auto row =
            cursor.execute("SELECT * FROM atom_metadata WHERE atom_id = ?", {atom_id}).fetchone();
        if (!row) {
          LOGGER->warning("No metadata found for atom with ID: %s", atom_id);
          return std::nullopt;
        }
        return rows::metadata_from_row(*row);
      });
}

// The row is addressed by atom id, and the atom itself is not looked up first.
bool delete_atom_metadata(const Json& atom_id) {
  LOGGER->info("Deleting atom metadata for atom: %s", atom_id);
  return frame::delete_counted("Failed to delete atom metadata: %s", "Atom metadata deletion %s",
                               "DELETE FROM atom_metadata WHERE atom_id = ?", {atom_id});
}

// Creates the template or replaces it. The version is stored but not compared with the stored one,
// so saving version 1 over version 2 leaves version 1.
bool save_atom_template(const Json& atom_id, const Json& template_text, const Json& version) {
  LOGGER->info("Saving template for atom %s, version %s", atom_id, version);
  frame::require_finite_all(atom_id, template_text, version);
  return frame::write("Failed to save template: %s", false, [&](Connection& connection) {
    auto cursor = connection.cursor();
    // The atom is checked before the template, so an unknown atom returns false before either
    // write is tried.
    if (!frame::found(cursor, kAtomLookup, {atom_id})) {
      LOGGER->error("Atom not found with ID: %s", atom_id);
      return false;
    }
    if (frame::found(cursor, kTemplateLookup, {atom_id})) {
      // An existing row is changed in place and not deleted and inserted again. Its parameter sets
      // refer to it by atom id and remain in the history of the new text.
      overwrite_template(cursor, atom_id, template_text, version);
    } else {
      cursor.execute(
          "INSERT INTO atom_templates (atom_id, template, version, created_at) "
          "VALUES (?, ?, ?, ?)",
          {atom_id, template_text, version, clock::now()});
    }
    connection.commit();
    LOGGER->info("Template saved successfully for atom: %s", atom_id);
    return true;
  });
}

// Returns the current template alone; an overwritten text is not kept in this table. An atom
// without a template gives an empty result and a warning.
std::optional<AtomTemplate> get_atom_template(const Json& atom_id) {
  LOGGER->info("Getting template for atom %s", atom_id);
  return frame::read(
      "Failed to get atom template: %s",
      [&](Connection& connection) -> std::optional<AtomTemplate> {
        auto cursor = connection.cursor();
        const auto row =
            cursor.execute("SELECT * FROM atom_templates WHERE atom_id = ?", {atom_id}).fetchone();
        if (!row) {
          LOGGER->warning("No template found for atom with ID: %s", atom_id);
          return std::nullopt;
        }
        return rows::template_from_row(*row);
      });
}

// Differs from save_atom_template in that it never creates a row: an atom without a template gets
// false. The atoms table is not consulted, as the template row is all that the change needs.
bool update_atom_template(const Json& atom_id, const Json& template_text, const Json& version) {
  LOGGER->info("Updating template for atom %s, version %s", atom_id, version);
  frame::require_finite_all(atom_id, template_text, version);
  return frame::write("Failed to update template: %s", false, [&](Connection& connection) {
    auto cursor = connection.cursor();
    if (!frame::found(cursor, kTemplateLookup, {atom_id})) {
      LOGGER->error("No template found for atom with ID: %s", atom_id);
      return false;
    }
    overwrite_template(cursor, atom_id, template_text, version);
    // The commit belongs here because overwrite_template leaves it to its caller.
    connection.commit();
    LOGGER->info("Template updated successfully for atom: %s", atom_id);
    return true;
  });
}

// Once the template is gone, save_template_params returns -1 for this atom and get_template_params
// returns an empty list, since both look for the template row first.
bool delete_atom_template(const Json& atom_id) {
  LOGGER->info("Deleting template for atom: %s", atom_id);
  return frame::delete_counted("Failed to delete template: %s", "Template deletion %s",
                               "DELETE FROM atom_templates WHERE atom_id = ?", {atom_id});
}

}  // namespace ravik::db
