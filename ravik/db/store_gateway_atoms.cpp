// One atom as a whole: rebuilt from its rows, saved with its task metadata and template, and
// removed with everything stored under it.

#include "ravik/base/printf_format.h"
#include "ravik/db/store_frame.h"
#include "ravik/db/store_gateway.h"
#include "ravik/db/store_rows.h"

namespace ravik::db {
namespace {

using frame::LOGGER;

// Writes and commits the atom's own row; a new row belongs to no project.
bool write_atom_row(const Atom& atom) {
  // Looks the atom up first, then updates or inserts. The update names only the columns an Atom
  // supplies here, so a stored project_id, lineage or call_site is left alone.
  return frame::write("Failed to save atom: %s", false, [&](Connection& connection) {
    auto cursor = connection.cursor();
    if (frame::found(cursor, "SELECT atom_id FROM atoms WHERE atom_id = ?", {atom.id})) {
      cursor.execute(
          "UPDATE atoms SET provider = ?, file_path = ?, line_number = ?, model = ?, "
          "detector = ? WHERE atom_id = ?",
          {atom.provider, atom.file_path, atom.line_number, atom.model, atom.detector, atom.id});
      LOGGER->info("Updated existing atom: %s", atom.id);
    } else {
      cursor.execute(
          "INSERT INTO atoms (atom_id, project_id, provider, file_path, line_number, model, "
          "detector) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {atom.id, nullptr, atom.provider, atom.file_path, atom.line_number, atom.model,
           atom.detector});
      LOGGER->info("Inserted new atom: %s", atom.id);
    }
    // frame::write does not commit by itself, so without this line the row would not be kept for
    // the later connections in save_atom.
    connection.commit();
    return true;
  });
}

// Every value save_atom stores, checked before its first statement.
void require_storable(const Atom& atom) {
  // These checks throw instead of returning false. Running them before any write matters because
  // save_atom commits in several steps: an infinity in the template would otherwise surface only
  // after the atom's row was stored.
  frame::require_finite_all(atom.id, atom.provider, atom.file_path, atom.line_number, atom.model,
                            atom.detector);
  if (atom.atom_metadata) require_finite(atom.atom_metadata->to_dict());
  if (atom.template_) require_finite(atom.template_->to_dict());
}

}  // namespace

std::optional<Atom> get_atom(const Json& atom_id) {
  LOGGER->info("Getting atom with ID: %s", atom_id);
  // The return type is spelled out because the lambda returns both nullopt and an optional Atom,
  // which could not be deduced as one type.
  return frame::read("Failed to get atom: %s", [&](Connection& connection) -> std::optional<Atom> {
    auto cursor = connection.cursor();
    auto row = cursor.execute("SELECT * FROM atoms WHERE atom_id = ?", {atom_id}).fetchone();
    if (!row) {
      LOGGER->warning("Atom not found with ID: %s", atom_id);
      return std::nullopt;
    }
    // Any of the loaders may meet JSON that does not decode; this wrapper puts the atom's id into
    // the error, which the loaders do not do themselves.
    return frame::naming_unreadable("atom " + python_str(atom_id), [&] {
      // The row is moved from here, so the loaders take their key from atom.id. They share one
      // cursor, which works because each fetches its result before the next statement runs.
      Atom atom = rows::atom_from_row(std::move(*row));
      load_atom_metadata(cursor, atom);
      load_atom_template(cursor, atom);
      load_template_params(cursor, atom);  // relies on the template loaded just before
      load_atom_data(cursor, atom);
      return std::optional<Atom>(std::move(atom));
    });
  });
}

void load_atom_metadata(Cursor& cursor, Atom& atom) {
  // Without a row the field keeps what it had, so an atom with no stored metadata is not an error.
  if (auto row =
          cursor.execute("SELECT * FROM atom_metadata WHERE atom_id = ?", {atom.id}).fetchone()) {
    atom.atom_metadata = rows::metadata_from_row(std::move(*row));
  }
}

void load_atom_template(Cursor& cursor, Atom& atom) {
  if (auto row =
          cursor.execute("SELECT * FROM atom_templates WHERE atom_id = ?", {atom.id}).fetchone()) {
    atom.template_ = rows::template_from_row(std::move(*row));
  }
}

void load_template_params(Cursor& cursor, Atom& atom) {
  // Parameter sets are loaded only for an atom that has a template; without one the list is left
  // untouched and no query runs.
  if (!atom.template_) return;
  auto found = cursor
                   .execute(
                       "SELECT * FROM template_params WHERE template_id = ? "
                       "ORDER BY created_at DESC",
                       {atom.id})
                   .fetchall();
  // The list is emptied first so that loading into the same atom again does not double its
  // entries. The query has already put the newest set first.
  atom.template_params.clear();
  for (Json& row : found) {
    atom.template_params.push_back(rows::template_params_from_row(std::move(row)));
  }
}

// Unlike the parameter sets, data examples do not depend on a template and are loaded for every
// atom.
void load_atom_data(Cursor& cursor, Atom& atom) {
  auto found =
      cursor
          .execute("SELECT * FROM atom_data WHERE atom_id = ? ORDER BY created_at DESC", {atom.id})
          .fetchall();
  atom.data.clear();
  for (Json& row : found) atom.data.push_back(rows::atom_data_from_row(std::move(row)));
}

// Saves in steps: check all values, commit the atom's row, then store metadata and template
// through their own writers. If the row cannot be written, the other parts are not tried.
bool save_atom(const Atom& atom) {
  LOGGER->info("Saving individual atom %s", atom.id);
  require_storable(atom);
  // The row is committed before the writers below look for it on connections of their own.
  if (!write_atom_row(atom)) return false;

  // A failed part is remembered instead of returned at once, so the template is still tried when
  // the metadata could not be saved.
  bool parts_saved = true;
  if (atom.atom_metadata) {
    const AtomMetadata& metadata = *atom.atom_metadata;
    if (!upsert_atom_metadata(atom.id, metadata.task_type, metadata.input_format,
                              metadata.output_format, metadata.domain, metadata.style,
                              metadata.target_samples)) {
      LOGGER->error("Failed to save metadata for atom %s", atom.id);
      parts_saved = false;
    }
  }
  if (atom.template_) {
    if (!save_atom_template(atom.id, atom.template_->template_, atom.template_->version)) {
      LOGGER->error("Failed to save template for atom %s", atom.id);
      parts_saved = false;
    }
  }
  if (!parts_saved) return false;
  LOGGER->info("Successfully saved atom: %s", atom.id);
  return true;
}

bool delete_atom(const Json& atom_id) {
  LOGGER->info("Deleting atom %s and all related data", atom_id);
  // This error message takes the atom's id as well as the error, while frame::write passes only
  // the error to its text; hence write_reporting with its own report.
  const auto report = [&](const DatabaseError& error) {
    LOGGER->error("Failed to delete atom %s: %s", atom_id, error);
  };
  return frame::write_reporting(report, false, [&](Connection& connection) {
    auto cursor = connection.cursor();
    // An unknown atom ends the call with false before any delete has run, so there is nothing to
    // undo.
    if (!frame::found(cursor, "SELECT atom_id FROM atoms WHERE atom_id = ?", {atom_id})) {
      LOGGER->warning("Atom not found with ID: %s", atom_id);
      return false;
    }
    struct Dependent {
      const char* sql;
      // The text takes two values in this order: the number of deleted rows, then the atom's id.
      const char* counted;
    };
    static constexpr Dependent dependents[] = {
        {"DELETE FROM atom_data WHERE atom_id = ?", "Deleted %d data records for atom %s"},
        {"DELETE FROM template_params WHERE template_id = ?",
         "Deleted %d template parameter records for atom %s"},
        {"DELETE FROM atom_templates WHERE atom_id = ?", "Deleted %d template records for atom %s"},
        {"DELETE FROM atom_metadata WHERE atom_id = ?", "Deleted %d metadata records for atom %s"},
        {"DELETE FROM workflow_atoms WHERE atom_id = ?",
         "Deleted %d workflow relationships for atom %s"},
        // The semantic descriptions go too: no later removal reaches rows of a vanished atom.
        {"DELETE FROM template_semantics WHERE atom_id = ?",
         "Deleted %d template semantics records for atom %s"},
        {"DELETE FROM parameter_semantics WHERE atom_id = ?",
         "Deleted %d parameter semantics records for atom %s"},
        {"DELETE FROM parameter_examples WHERE atom_id = ?",
         "Deleted %d parameter example records for atom %s"},
    };
    for (const auto& dependent : dependents) {
      cursor.execute(dependent.sql, {atom_id});
      // The count belongs to the statement just run, so it has to be read before the next execute
      // on this cursor.
      LOGGER->debug(dependent.counted, cursor.rowcount(), atom_id);
    }
    cursor.execute("DELETE FROM atoms WHERE atom_id = ?", {atom_id});
    // The atom was found above, so no deleted row here means the removal did not work. The
    // rollback brings back the dependent rows deleted in the loop, so the atom does not lose its
    // data while the call reports failure.
    if (cursor.rowcount() == 0) {
      LOGGER->error("Failed to delete atom %s", atom_id);
      connection.rollback();
      return false;
    }
    // The single commit comes after every delete. A database error before it goes to
    // write_reporting, which logs through `report`, rolls back and returns false.
    connection.commit();
    LOGGER->info("Successfully deleted atom %s and all related data", atom_id);
    return true;
  });
}

}  // namespace ravik::db
