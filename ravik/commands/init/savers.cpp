/*
 * Writes parts of a project to the store in two ways. Templates go one atom at a time through
 * store calls, where a reported failure is logged and the loop moves on. Workflow and atom rows go
 * through a cursor that db::write_in_one_transaction hands to a lambda, so a list is stored whole
 * or not at all, and success is logged only once that call has returned.
 */
#include "ravik/commands/init/savers.h"

#include <optional>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/json_members.h"
#include "ravik/base/text.h"
#include "ravik/db/schema.h"
#include "ravik/db/store_gateway.h"
#include "ravik/db/transaction.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.init");

// Looks the id up first and then updates or inserts. The lookup uses the cursor that writes, so an
// id that comes twice in one list is inserted once and then updated, and the later map's values
// stay.
void save_atom_row(db::Cursor& cursor, const Json& atom, std::int64_t project_id) {
  const Json& atom_id = require_key(atom, "id");
  const bool stored = cursor.execute("SELECT atom_id FROM atoms WHERE atom_id = ?", {atom_id}).fetchone().has_value();
  // These six values stand in the column order both statements share; only the id's place differs:
  // last for the WHERE of the update, first for the insert. A new column has to be added here and
  // in both statements at the same position.
  std::vector<Json> fields = {project_id,
                              require_key(atom, "provider"),
                              require_key(atom, "file_path"),
                              member_or(atom, "line_number", 0),
                              member_or(atom, "model", "unknown"),
                              member_or(atom, "detector", "unknown")};
  if (stored) {
    fields.push_back(atom_id);
    cursor.execute(
        "UPDATE atoms SET project_id = ?, provider = ?, file_path = ?, line_number = ?, "
        "model = ?, detector = ? WHERE atom_id = ?",
        fields);
  } else {
    fields.insert(fields.begin(), atom_id);
    cursor.execute(
        "INSERT INTO atoms (atom_id, project_id, provider, file_path, line_number, model, "
        "detector) VALUES (?, ?, ?, ?, ?, ?, ?)",
        fields);
  }
}

}  // namespace

void save_templates_and_params(const Json& atoms) {
  LOGGER->info("Saving templates and parameters for %d atoms", atoms.size());
  for (const Json& atom : atoms) {
    const Json atom_id = member_or(atom, "id", nullptr);
    const Json template_text = member_or(atom, "template", nullptr);
    if (!truthy(template_text)) {
      LOGGER->info("Skipping atom %s without template", atom_id);
      continue;
    }
    // The template goes first, and an atom whose template was not stored gets no parameter set
    // either.
    if (!db::save_atom_template(atom_id, template_text, member_or(atom, "template_version", 1))) {
      LOGGER->warning("Failed to save template for atom %s", atom_id);
      continue;
    }
    const Json parameters = member_or(atom, "template_params", Json::object());
    if (!truthy(parameters)) {
      LOGGER->info("No parameters to save for atom %s", atom_id);
      continue;
    }
    const std::int64_t params_id =
        db::save_template_params(atom_id, parameters, member_or(atom, "template_metadata", Json::object()));
    // The store call reports failure as -1 rather than as an id, so this value must not be logged
    // as a saved set.
    if (params_id == -1) {
      LOGGER->warning("Failed to save template parameters for atom %s", atom_id);
    } else {
      LOGGER->info("Saved template parameters for atom %s with ID %s", atom_id, params_id);
    }
  }
}

// Each record is a plain INSERT with no lookup before it, so unlike save_atoms this never updates
// a row.
void save_workflows(const Json& workflows, std::int64_t project_id) {
  LOGGER->info("Saving %d workflows", workflows.size());
  db::write_in_one_transaction(*LOGGER, "Failed to save workflows: %s", [&](db::Cursor& cursor) {
    for (const Json& workflow : workflows) {
      cursor.execute(
          "INSERT INTO workflows (project_id, name, type, description) VALUES (?, ?, ?, ?)",
          {project_id, require_key(workflow, "name"), require_key(workflow, "type"),
           member_or(workflow, "description", "")});
    }
  });
  LOGGER->info("Workflows saved successfully");
}

void save_atoms(const Json& atoms, std::int64_t project_id) {
  LOGGER->info("Saving %d atoms", atoms.size());
  db::write_in_one_transaction(*LOGGER, "Failed to save atoms: %s", [&](db::Cursor& cursor) {
    for (const Json& atom : atoms) save_atom_row(cursor, atom, project_id);
  });
  LOGGER->info("Atoms saved successfully");
}

}  // namespace ravik::commands
