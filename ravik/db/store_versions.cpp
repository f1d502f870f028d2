/*
 * Reads which atoms were derived from another atom, and writes new file positions for atoms. The
 * read pairs each source id with the place of the atom derived from it; the write takes such
 * places and updates them together.
 */
#include "ravik/db/store_versions.h"

#include "ravik/base/json_members.h"
#include "ravik/db/store_frame.h"
#include "ravik/db/transaction.h"

namespace ravik::db {

using frame::LOGGER;

std::vector<StoredVersion> get_versions(std::int64_t project_id) {
  LOGGER->info("Getting atom versions of project %s", project_id);
  return frame::read("Failed to get atom versions: %s", [&](Connection& connection) {
    const auto rows = connection.cursor()
                          .execute(
                              "SELECT atom_id, file_path, line_number, lineage FROM atoms "
                              "WHERE project_id = ? AND lineage IS NOT NULL",
                              {project_id})
                          .fetchall();
    std::vector<StoredVersion> versions;
    for (const Json& row : rows) {
      Json lineage;
      try {
        lineage = frame::decode_optional_map(require_key(row, "lineage"));
      } catch (const Error&) {
        // An undecodable lineage costs only this atom its entry, not the whole result.
        continue;
      }
      // The object test comes first because value() throws on other kinds. A map of just {"stale":
      // true} yields null and is skipped below.
      const Json source = lineage.is_object() ? lineage.value("derived_from", Json()) : Json();
      if (!source.is_string()) continue;
      versions.push_back({source,
                          {require_key(row, "atom_id"), require_key(row, "file_path"),
                           require_key(row, "line_number")}});
    }
    return versions;
  });
}

void move_atoms(const std::vector<AtomPlace>& places) {
  LOGGER->info("Moving %d atoms to their calls", places.size());
  // All moves share one transaction. An id that matches no row changes nothing and raises no
  // error.
  write_in_one_transaction(*LOGGER, "Failed to move atoms: %s", [&](Cursor& cursor) {
    for (const AtomPlace& place : places) {
      cursor.execute("UPDATE atoms SET file_path = ?, line_number = ? WHERE atom_id = ?",
                     {place.file_path, place.line_number, place.atom_id});
    }
  });
}

}  // namespace ravik::db
