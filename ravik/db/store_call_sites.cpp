// Call sites: what a re-run of init reads to tell which stored atom a detection is, and how it
// settles the atoms whose call site is gone.

#include <optional>
#include <set>
#include <string>

#include "ravik/base/json_members.h"
#include "ravik/base/text.h"
#include "ravik/db/store_call_sites.h"
#include "ravik/db/store_frame.h"
#include "ravik/db/transaction.h"

namespace ravik::db {
namespace {

using frame::LOGGER;

// A lineage column read back; one that does not decode is logged and counts as none, so that
// one damaged row does not stop the matching of all the others.
Json lineage_or_none(const Json& atom_id, const Json& column) {
  // NULL and empty text decode to an empty map, so an atom without a lineage returns here with no
  // warning. Text such as "[1]" decodes but is not a map, so it drops past the catch to the same
  // warning as malformed text.
  try {
    const Json lineage = frame::decode_optional_map(column);
    if (lineage.is_object()) return lineage;
  } catch (const Error&) {
  }
  LOGGER->warning("Atom %s has a lineage that is not a JSON map; it counts as none", atom_id);
  return Json::object();
}

// Everything stored under an atom, the atom's row last.
constexpr const char* kAtomRows[] = {
    "DELETE FROM template_semantics WHERE atom_id = ?",
    "DELETE FROM parameter_semantics WHERE atom_id = ?",
    "DELETE FROM parameter_examples WHERE atom_id = ?",
    "DELETE FROM atom_data WHERE atom_id = ?",
    "DELETE FROM template_params WHERE template_id = ?",
    "DELETE FROM atom_templates WHERE atom_id = ?",
    "DELETE FROM atom_metadata WHERE atom_id = ?",
    "DELETE FROM workflow_atoms WHERE atom_id = ?",
    "DELETE FROM atoms WHERE atom_id = ?",
};

// The history tables whose JSON columns loading an atom decodes: the content columns must hold
// JSON text, `metadata` JSON text or nothing.
struct History {
  // The names in this struct are pasted into SQL text, because a table or column name cannot be
  // bound with "?". They must stay fixed strings from kHistories.
  const char* table;
  const char* atom_column;
  // The order here fixes both the SELECT list and the SET list in repair_history, which match
  // columns to values by position.
  std::vector<const char*> content;
};
// template_params holds the atom's id in its `template_id` column, so each table names its own key
// column.
const History kHistories[] = {{"template_params", "template_id", {"parameters"}},
                              {"atom_data", "atom_id", {"input_data", "output_data"}}};

// An empty result means the column did not decode, which differs from JSON that decodes to an
// empty map. With `optional` set, NULL and empty text count as an empty map; without it, NULL is a
// failure, because decode accepts only text.
std::optional<Json> decoded(const Json& column, bool optional) {
  try {
    if (optional) return frame::decode_optional_map(column);
    return frame::decode(column);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Rewrites the atom's rows of `history` whose JSON does not decode: a content column to an empty
// map, the metadata to what of it decodes. What did not decode is kept in the metadata, under
// "unreadable_" and the column's name, so nothing is lost. Returns how many rows it rewrote.
std::size_t repair_history(Cursor& cursor, const History& history, const Json& atom_id) {
  // For atom_data this gives "input_data, output_data", so each row holds the id at 0, the
  // metadata at 1 and the content columns from 2 on.
  const std::string columns =
      text::join(std::vector<std::string>(history.content.begin(), history.content.end()), ", ");
  // All rows are fetched before the loop, since the loop runs its UPDATE statements on this same
  // cursor.
  const auto rows = cursor
                        .execute(std::string("SELECT id, metadata, ") + columns + " FROM " +
                                     history.table + " WHERE " + history.atom_column + " = ?",
                                 {atom_id})
                        .fetchall();
  std::size_t repaired = 0;
  for (const Json& row : rows) {
    Json unreadable = Json::object();
    std::vector<Json> values;
    for (std::size_t i = 0; i < history.content.size(); ++i) {
      const Json& column = row.at(2 + i);
      // Only decoding is tested, not the kind of value: a content column holding "[1]" counts as
      // readable and stays as it is.
      const bool readable = decoded(column, false).has_value();
      // Readable columns are collected too and written back unchanged, so one UPDATE statement
      // fits every row of the table whichever column is damaged.
      values.push_back(readable ? column : Json("{}"));
      if (!readable) unreadable[std::string("unreadable_") + history.content[i]] = column;
    }
    std::optional<Json> metadata = decoded(row.at(1), true);
    // Metadata that decodes to something other than a map is set aside as well, because the update
    // below can only merge into a map.
    if (!metadata || !metadata->is_object()) {
      unreadable["unreadable_metadata"] = row.at(1);
      metadata = Json::object();
    }
    // A row with nothing unreadable is neither written nor counted, so a second repair of the same
    // atom finds nothing to do.
    if (unreadable.empty()) continue;
    // With parameters "{x" and metadata {"a": 1}, the row ends with parameters "{}" and metadata
    // {"a": 1, "unreadable_parameters": "{x"}.
    metadata->update(unreadable);
    values.push_back(frame::optional_map_text(*metadata));
    // The values must follow the placeholders: content columns first, then metadata, then the row
    // id for the WHERE clause.
    values.push_back(row.at(0));
    std::string assignments;
    for (const char* column : history.content) assignments += std::string(column) + " = ?, ";
    cursor.execute(std::string("UPDATE ") + history.table + " SET " + assignments +
                       "metadata = ? WHERE id = ?",
                   values);
    LOGGER->warning("Rewrote %s row %s of atom %s, whose JSON did not decode", history.table,
                    row.at(0), atom_id);
    ++repaired;
  }
  return repaired;
}

// Changes the lineage of each atom with `change`, in one transaction; a lineage left empty is
// stored as none.
template <class Change>
void rewrite_lineages(const std::vector<Json>& atom_ids, const char* failure,
                      const Change& change) {
  // Each lineage is read, changed and written back whole, so keys that `change` does not touch,
  // such as "derived_from", survive. An error on one atom undoes the changes to all of them.
  write_in_one_transaction(*LOGGER, failure, [&](Cursor& cursor) {
    for (const Json& atom_id : atom_ids) {
      const auto row =
          cursor.execute("SELECT lineage FROM atoms WHERE atom_id = ?", {atom_id}).fetchone();
      // An id without a row is skipped, and the remaining atoms are still handled.
      if (!row) continue;
      Json lineage = lineage_or_none(atom_id, row->at(0));
      change(lineage);
      // Taking "stale" off {"stale": true} leaves an empty map, which optional_map_text turns into
      // NULL.
      cursor.execute("UPDATE atoms SET lineage = ? WHERE atom_id = ?",
                     {frame::optional_map_text(lineage), atom_id});
    }
  });
}

}  // namespace

// The count adds up over both history tables: one damaged parameter set and two damaged data
// examples give 3. A database error is raised again, so no count is returned for work that was
// rolled back.
std::size_t repair_atom_json(const std::vector<Json>& atom_ids) {
  std::size_t repaired = 0;
  write_in_one_transaction(*LOGGER, "Failed to repair atom rows: %s", [&](Cursor& cursor) {
    for (const Json& atom_id : atom_ids) {
      for (const History& history : kHistories)
        repaired += repair_history(cursor, history, atom_id);
    }
  });
  return repaired;
}

Json get_rewire_executions(const Json& repo_path) {
  LOGGER->info("Getting change recommendations of project %s", repo_path);
  return frame::read("Failed to get change recommendations: %s", [&](Connection& connection) {
    const auto row = connection.cursor()
                         .execute("SELECT id, data FROM projects WHERE path = ?", {repo_path})
                         .fetchone();
    if (!row) return Json::array();
    // Unreadable JSON is caught here because frame::read handles only database errors; without
    // this the exception would reach the caller.
    try {
      const Json document = frame::decode(require_key(*row, "data"));
      // A document that is not a map gets the end iterator, so the single test below covers a
      // wrong document, a missing key and a value that is not a list.
      const auto executions =
          document.is_object() ? document.find("rewire_executions") : document.end();
      if (executions != document.end() && executions->is_array()) return *executions;
    } catch (const frame::UnreadableJson& error) {
      LOGGER->warning(
          "The document of project %s does not decode, so no change "
          "recommendations are kept: %s",
          require_key(*row, "id"), error);
    }
    return Json::array();
  });
}

// Works in two passes. The first builds the sites and gathers every "derived_from" value; the
// second sets has_versions, which needs all rows because a version may be read before the atom it
// derives from.
std::vector<StoredCallSite> get_call_sites(std::int64_t project_id) {
  LOGGER->info("Getting call sites of project %s", project_id);
  return frame::read("Failed to get call sites: %s", [&](Connection& connection) {
    const auto rows = connection.cursor()
                          .execute(
                              "SELECT atom_id, file_path, line_number, detector, provider, model, "
                              "call_site, lineage FROM atoms WHERE project_id = ?",
                              {project_id})
                          .fetchall();
    std::vector<StoredCallSite> sites;
    std::set<Json> sources;  // what the project's versions derive from
    for (const Json& row : rows) {
      const Json& atom_id = require_key(row, "atom_id");
      const Json lineage = lineage_or_none(atom_id, require_key(row, "lineage"));
      const auto source = lineage.find("derived_from");
      if (source != lineage.end()) sources.insert(*source);
      // The values are matched to the fields of StoredCallSite by position, so a change of field
      // order there must be repeated here. Having the "derived_from" key is enough to be a
      // version, whatever its value; has_versions starts as false.
      sites.push_back({atom_id, require_key(row, "file_path"), require_key(row, "line_number"),
                       require_key(row, "detector"), require_key(row, "provider"),
                       require_key(row, "model"), require_key(row, "call_site"),
                       source != lineage.end(), false, truthy(lineage.value("stale", Json()))});
    }
    // If a2 carries "derived_from": "a1", a1 gets has_versions and a2 has is_version. Only
    // versions within this project count, since the query reads no others.
    for (StoredCallSite& site : sites) site.has_versions = sources.count(site.atom_id) > 0;
    return sites;
  });
}

void record_call_sites(const std::vector<std::pair<Json, Json>>& marks) {
  LOGGER->info("Recording call sites of %d atoms", marks.size());
  write_in_one_transaction(*LOGGER, "Failed to record call sites: %s", [&](Cursor& cursor) {
    // An id without a row changes nothing, and when an id appears twice the later mark stays.
    for (const auto& [atom_id, mark] : marks) {
      cursor.execute("UPDATE atoms SET call_site = ? WHERE atom_id = ?", {mark, atom_id});
    }
  });
}

void remove_atoms(const std::vector<Json>& atom_ids) {
  LOGGER->info("Removing %d atoms and all related data", atom_ids.size());
  write_in_one_transaction(*LOGGER, "Failed to remove atoms: %s", [&](Cursor& cursor) {
    // One transaction spans all the atoms, so a failure on the last one also brings back those
    // deleted before it.
    for (const Json& atom_id : atom_ids) {
      for (const char* sql : kAtomRows) cursor.execute(sql, {atom_id});
    }
  });
}

void mark_atoms_stale(const std::vector<Json>& atom_ids) {
  LOGGER->info("Marking %d atoms stale", atom_ids.size());
  // The key is added to the existing map: {"derived_from": "a1"} becomes {"derived_from": "a1",
  // "stale": true}. Marking twice gives the same result.
  rewrite_lineages(atom_ids, "Failed to mark atoms stale: %s",
                   [](Json& lineage) { lineage["stale"] = true; });
}

void clear_stale_marks(const std::vector<Json>& atom_ids) {
  LOGGER->info("Clearing the stale mark of %d atoms", atom_ids.size());
  // Erasing a key that is absent does nothing, so atoms without the mark may be passed.
  rewrite_lineages(atom_ids, "Failed to clear stale marks: %s",
                   [](Json& lineage) { lineage.erase("stale"); });
}

void set_unexamined_marks(const std::vector<Json>& atom_ids, bool marked) {
  LOGGER->info(marked ? "Marking %d atoms unexamined" : "Clearing the unexamined mark of %d atoms",
               atom_ids.size());
  rewrite_lineages(atom_ids, "Failed to set unexamined marks: %s", [&](Json& lineage) {
    if (marked) {
      lineage["unexamined"] = true;
    } else {
      lineage.erase("unexamined");
    }
  });
}

}  // namespace ravik::db
