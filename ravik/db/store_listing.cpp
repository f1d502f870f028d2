/*
 * Builds listings by reading project rows and then, on the same cursor, the atom rows of each
 * project, turning every row into an Atom and from there into its dict form. The single-project
 * and all-projects functions share one helper for this, so they treat an unreadable atom alike.
 */
#include "ravik/db/store_listing.h"

#include <string>
#include <utility>

#include "ravik/base/json_members.h"
#include "ravik/db/store_frame.h"
#include "ravik/db/store_rows.h"

namespace ravik::db {
namespace {

using frame::LOGGER;

ListedProject listed(Cursor& cursor, const Json& project_row) {
  ListedProject project{require_key(project_row, "id"), require_key(project_row, "path"), {}};
  const auto rows =
      cursor
          .execute(
              "SELECT atom_id, provider, file_path, line_number, detector, model, lineage "
              "FROM atoms WHERE project_id = ?",
              {project.db_id})
          .fetchall();
  // Copies each row, because atom_from_row consumes the one it is given.
  for (Json row : rows) {
    // Taken before the row is moved away, so that a decoding failure can be reported under the
    // atom's id.
    const Json atom_id = require_key(row, "atom_id");
    try {
      project.atoms.push_back(frame::naming_unreadable("atom " + python_str(atom_id), [&] {
        return rows::atom_from_row(std::move(row)).to_dict();
      }));
    } catch (const frame::UnreadableJson& error) {
      frame::warn_skipped(error);  // one odd row must not hide the project's other atoms
    }
  }
  return project;
}

}  // namespace

std::optional<ListedProject> list_project_atoms(std::int64_t project_id) {
  LOGGER->info("Listing the atoms of project %s", project_id);
  return frame::read("Failed to list atoms: %s",
                     [&](Connection& connection) -> std::optional<ListedProject> {
                       auto cursor = connection.cursor();
                       const auto row = cursor
                                            .execute("SELECT id, path FROM projects WHERE id = ?",
                                                     {project_id})
                                            .fetchone();
                       // Only a missing project gives nullopt; one without atoms is returned with
                       // an empty list.
                       if (!row) {
                         LOGGER->warning("Project not found with ID: %s", project_id);
                         return std::nullopt;
                       }
                       return listed(cursor, *row);
                     });
}

std::vector<ListedProject> list_all_project_atoms() {
  LOGGER->info("Listing the atoms of all projects");
  return frame::read("Failed to list atoms: %s", [&](Connection& connection) {
    auto cursor = connection.cursor();
    std::vector<ListedProject> projects;
    // All project rows are fetched before the loop body runs, since `listed` executes its own
    // SELECT on this cursor.
    for (const Json& row :
         cursor.execute("SELECT id, path FROM projects ORDER BY timestamp DESC").fetchall()) {
      projects.push_back(listed(cursor, row));
    }
    return projects;
  });
}

}  // namespace ravik::db
