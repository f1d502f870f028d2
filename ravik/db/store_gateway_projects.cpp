// Projects: the whole project document with its workflows, atoms and links in one transaction,
// and the documents read back with their atoms rebuilt from the atom tables.

#include <map>

#include "ravik/base/clock.h"
#include "ravik/base/json_members.h"
#include "ravik/base/paths.h"
#include "ravik/db/store_frame.h"
#include "ravik/db/store_gateway.h"
#include "ravik/db/store_rows.h"

namespace ravik::db {
namespace {

using frame::LOGGER;

// A list member of the document, the member itself rather than a copy (a document holds every
// atom); an absent key gives an empty list.
const Json& list_or_empty(const Json& map, const char* key) {
  // Static, because the function returns a reference: an empty list made locally would be gone by
  // the time the caller reads it.
  static const Json empty = Json::array();
  if (!map.contains(key)) return empty;
  const Json& value = map[key];
  // A key that is present must hold a list. An explicit null is refused here and not treated like
  // an absent key.
  if (!value.is_array()) throw WrongTypeError(std::string("'") + key + "' must be a list");
  return value;
}

// A map member along the graph path; an absent key gives an empty map.
const Json& map_or_empty(const Json& map, const char* key) {
  // Static for the same reason as in list_or_empty. require_map checks the outer value before the
  // key is looked up, which also covers the inner step when two calls are nested.
  static const Json empty = Json::object();
  return require_map(map).contains(key) ? map[key] : empty;
}

// The last "/"-separated segment of the repository path.
std::string project_name(const Json& repo_path) {
  if (!repo_path.is_string()) throw WrongTypeError("'repo_path' must be text");
  const auto& path = repo_path.get_ref<const std::string&>();
  // For example "/srv/app" gives "app", and "app" without a slash is returned whole. A path that
  // ends in a slash gives an empty name, as nothing follows the last one.
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `document_text` (the whole document, megabytes for a large project) is moved, not copied,
// into the statement's values.
std::int64_t write_project_row(Cursor& cursor, const Json& repo_path, const Json& timestamp,
                               Json&& document_text) {
  // One list serves both statements. It is filled in placeholder order: name, timestamp, data, id
  // for the update, and name, path, timestamp, data for the insert, four values either way.
  std::vector<Json> values;
  values.reserve(4);
  values.emplace_back(project_name(repo_path));
  // The match is on the exact path text. Symbolic links and other spellings of the same folder are
  // resolved only by find_project_row, which saving does not use.
  if (auto row = cursor.execute("SELECT id FROM projects WHERE path = ?", {repo_path}).fetchone()) {
    const std::int64_t project_id = require_key(*row, "id").get<std::int64_t>();
    values.push_back(timestamp);
    values.push_back(std::move(document_text));
    values.emplace_back(project_id);
    // Updating in place keeps the project's id. Deleting the row and inserting it again would make
    // the schema trigger remove the project's atoms with everything stored under them.
    cursor.execute("UPDATE projects SET name = ?, timestamp = ?, data = ? WHERE id = ?", values);
    // Their links to atoms go with them (schema trigger).
    cursor.execute("DELETE FROM workflows WHERE project_id = ?", {project_id});
    // Only the workflows are cleared, and write_workflows inserts them afresh. Atom rows stay, and
    // write_atom updates those that the document names.
    return project_id;
  }
  values.push_back(repo_path);
  values.push_back(timestamp);
  values.push_back(std::move(document_text));
  cursor.execute("INSERT INTO projects (name, path, timestamp, data) VALUES (?, ?, ?, ?)", values);
  return cursor.lastrowid();
}

// Inserts or updates the metadata row from the document's map. The commit is left to save_project,
// so that the row stands or falls with the whole document.
void write_atom_metadata(Cursor& cursor, const Json& atom_id, const Json& metadata) {
  const bool stored =
      frame::found(cursor, "SELECT atom_id FROM atom_metadata WHERE atom_id = ?", {atom_id});
  std::vector<Json> values;
  // Eight values in either case: the atom id, five text fields, the sample target and the time.
  // The id goes first for the INSERT and last for the UPDATE, and the seven between keep one order
  // that both statements share.
  values.reserve(8);
  if (!stored) values.push_back(atom_id);
  // A key that the map lacks is written as null, so it clears a value stored earlier.
  for (const char* key : {"task_type", "input_format", "output_format", "domain", "style"}) {
    values.push_back(member_or(metadata, key, nullptr));
  }
  // The one field with a default other than null: an absent target becomes 100.
  values.push_back(member_or(metadata, "target_samples", 100));
  values.emplace_back(clock::now());
  if (stored) {
    values.push_back(atom_id);
    cursor.execute(
        "UPDATE atom_metadata SET task_type = ?, input_format = ?, output_format = ?, domain = ?, "
        "style = ?, target_samples = ?, created_at = ? WHERE atom_id = ?",
        values);
  } else {
    cursor.execute(
        "INSERT INTO atom_metadata (atom_id, task_type, input_format, output_format, domain, "
        "style, target_samples, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        values);
  }
}

void write_metadata_of(Cursor& cursor, const Json& atom) {
  const auto metadata = atom.find("atom_metadata");
  // Absent, empty or non-map metadata leaves the stored row alone, so a document without it does
  // not wipe what upsert_atom_metadata saved. The end test must come first, as the iterator cannot
  // be read there.
  if (metadata != atom.end() && metadata->is_object() && !metadata->empty()) {
    write_atom_metadata(cursor, require_key(atom, "id"), *metadata);
  }
}

// Whether the row's columns hold `values`, in order, each of the same kind.
bool holds_exactly(const Json& row, const std::vector<Json>& values) {
  std::size_t index = 0;
  // Columns are paired with values by position, so this relies on the row listing its columns in
  // the order of the SELECT.
  for (const auto& column : row.items()) {
    const Json& value = values.at(index++);
    // Json numbers of different kinds can compare equal, as 3 and 3.0 do. The type test makes such
    // a pair count as a change.
    if (column.value().type() != value.type() || column.value() != value) return false;
  }
  // A row with fewer columns than values is no match; one with more already fails at values.at.
  return index == values.size();
}

void write_atom(Cursor& cursor, std::int64_t project_id, const Json& atom) {
  const Json& atom_id = require_key(atom, "id");
  // The order matches the SELECT below, which holds_exactly depends on, and also the column order
  // of the UPDATE and INSERT. A new column must go into all four places at the same position.
  std::vector<Json> fields = {project_id,
                              require_key(atom, "provider"),
                              require_key(atom, "file_path"),
                              require_key(atom, "line_number"),
                              member_or(atom, "model", "unknown"),
                              member_or(atom, "detector", "unknown"),
                              frame::optional_map_text(rows::lineage_of(atom))};
  // The atom is looked up by its id alone. If it is stored under another project, project_id
  // differs and the update moves it to this one.
  const auto stored = cursor
                          .execute("SELECT project_id, provider, file_path, line_number, model, "
                                   "detector, lineage FROM atoms WHERE atom_id = ?",
                                   {atom_id})
                          .fetchone();
  if (stored) {
    // Saving a document read back rewrites every atom as it is: a row that would not change is
    // left alone, which spares the write without changing what the store holds.
    if (holds_exactly(*stored, fields)) return write_metadata_of(cursor, atom);
    // The id fills the WHERE placeholder at the end; for the INSERT it is put in front instead.
    fields.push_back(atom_id);
    cursor.execute(
        "UPDATE atoms SET project_id = ?, provider = ?, file_path = ?, line_number = ?, "
        "model = ?, detector = ?, lineage = ? WHERE atom_id = ?",
        fields);
  } else {
    fields.insert(fields.begin(), atom_id);
    cursor.execute(
        "INSERT INTO atoms (atom_id, project_id, provider, file_path, line_number, model, "
        "detector, lineage) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        fields);
  }
  // Metadata follows the atom's own row. The unchanged path above writes it too, since metadata
  // can change while the atom's columns do not.
  write_metadata_of(cursor, atom);
}

// Workflow name to the row id of the last workflow of that name.
std::map<Json, std::int64_t> write_workflows(Cursor& cursor, std::int64_t project_id,
                                             const Json& workflows) {
  std::map<Json, std::int64_t> ids;
  for (const Json& workflow : workflows) {
    const Json& name = require_key(workflow, "name");
    cursor.execute(
        "INSERT INTO workflows (project_id, name, type, description) VALUES (?, ?, ?, ?)",
        {project_id, name, require_key(workflow, "type"), member_or(workflow, "description", "")});
    // Two workflows named "main" with row ids 4 and 5 both keep their rows, but the map holds 5,
    // so write_links attaches the atoms of "main" to the second.
    ids[name] = cursor.lastrowid();
  }
  return ids;
}

// Runs before any lookup, so a malformed pair stops the save before its commit even if its
// workflow is unknown. A list of one element reports "got 1".
void check_pair(const Json& pair) {
  if (!pair.is_array()) throw InvalidValueError("a graph pair must be a list of two elements");
  if (pair.size() < 2) {
    throw InvalidValueError("not enough values to unpack (expected 2, got " +
                            std::to_string(pair.size()) + ")");
  }
  if (pair.size() > 2) throw InvalidValueError("too many values to unpack (expected 2)");
}

// Links in graph order, numbered across the whole save; a pair naming an unknown workflow or
// an atom without a row is skipped without taking a number.
void write_links(Cursor& cursor, const std::map<Json, std::int64_t>& workflow_ids,
                 const Json& pairs) {
  // With w9 unknown, the pairs (w1, a), (w9, b), (w2, c) give a number 0 and c number 1. The count
  // does not restart for each workflow.
  std::int64_t sequence_num = 0;
  for (const Json& pair : pairs) {
    check_pair(pair);
    const auto workflow = workflow_ids.find(pair[0]);
    if (workflow == workflow_ids.end()) continue;
    const Json& atom_id = pair[1];
    // Requires the atom rows of this save to be written already; otherwise links to new atoms
    // would be dropped without an error.
    if (!frame::found(cursor, "SELECT atom_id FROM atoms WHERE atom_id = ?", {atom_id})) continue;
    cursor.execute(
        "INSERT INTO workflow_atoms (workflow_id, atom_id, sequence_num) VALUES (?, ?, ?)",
        {workflow->second, atom_id, sequence_num});
    ++sequence_num;
  }
}

// The row id of the project stored for the folder at `path` (see find_project_path).
std::optional<std::int64_t> find_project_row(Connection& connection, const Json& path) {
  // Tries the path as given, then its resolved form, then the resolved form of each stored path.
  // If the project was stored under a link to /data/app, a search for /data/app succeeds only in
  // the last step.
  auto cursor = connection.cursor();
  const auto stored_under = [&](const Json& candidate) -> std::optional<std::int64_t> {
    const auto row =
        cursor.execute("SELECT id FROM projects WHERE path = ?", {candidate}).fetchone();
    if (!row) return std::nullopt;
    return require_key(*row, "id").get<std::int64_t>();
  };
  // The exact match comes first because it needs no file system: a project whose folder no longer
  // exists is still found by its stored text.
  if (const auto exact = stored_under(path)) return exact;
  if (!path.is_string()) return std::nullopt;
  const std::string real = paths::realpath_or_empty(path.get<std::string>());
  // An empty result means the path could not be resolved. Going on would let it equal any stored
  // path that cannot be resolved either.
  if (real.empty()) return std::nullopt;
  if (const auto resolved = stored_under(real)) return resolved;
  // If several stored paths lead to the same folder, the order by id makes the lowest id win each
  // time.
  for (const Json& row : cursor.execute("SELECT id, path FROM projects ORDER BY id").fetchall()) {
    const Json& stored = require_key(row, "path");
    if (stored.is_string() && paths::realpath_or_empty(stored.get<std::string>()) == real) {
      return require_key(row, "id").get<std::int64_t>();
    }
  }
  return std::nullopt;
}

std::optional<Json> read_project(Connection& connection, std::int64_t project_id) {
  auto cursor = connection.cursor();
  const auto row = cursor.execute("SELECT * FROM projects WHERE id = ?", {project_id}).fetchone();
  if (!row) {
    LOGGER->warning("Project not found with ID: %s", project_id);
    return std::nullopt;
  }
  // The wrapper gives an unreadable document the project's id in its error, which get_all_projects
  // logs when it skips that project.
  Json document = frame::naming_unreadable("project " + std::to_string(project_id), [&] {
    Json decoded = frame::decode(require_key(*row, "data"));
    // Text that decodes to a list or a number is refused as unreadable too, since the members set
    // below need a map.
    if (!decoded.is_object()) throw frame::UnreadableJson("a project document must be a map");
    return decoded;
  });
  document["db_id"] = require_key(*row, "id");

  // All ids are fetched before the loop, so this query is finished when get_atom starts its own
  // reads.
  const auto atom_rows =
      cursor.execute("SELECT atom_id FROM atoms WHERE project_id = ?", {project_id}).fetchall();
  Json atoms = Json::array();
  for (const Json& atom_row : atom_rows) {
    // get_atom opens a connection of its own while this one stays open.
    try {
      if (auto atom = get_atom(require_key(atom_row, "atom_id"))) {
        atoms.push_back(std::move(*atom).to_dict());
      }
    } catch (const frame::UnreadableJson& error) {
      frame::warn_skipped(error);  // one odd row must not hide the project's other atoms
    }
  }
  // Replaces the list saved in the document, so changes made to the atom tables since the save
  // show up in the result.
  document["atoms"] = std::move(atoms);
  return document;
}

}  // namespace

// Writes the project row, atoms, workflows and links in that order and commits once at the end, so
// readers see either the whole new document or the old one.
std::int64_t save_project(const Json& project_data) {
  // The map test keeps the log line from failing on a document of the wrong shape; the required
  // keys are enforced further down.
  const bool has_path = project_data.is_object() && project_data.contains("repo_path");
  LOGGER->info("Saving project to database: %s",
               has_path ? project_data["repo_path"] : Json("unknown"));
  // Encoding first refuses NaN and infinities before any statement runs.
  Json document_text = dumps(project_data);

  // Declared outside the try block so that the handler can reach it. It stays empty if opening the
  // connection fails, and then there is nothing to roll back.
  std::optional<Connection> connection;
  try {
    connection.emplace(get_connection());
    connection->set_row_factory(dict_factory);
    auto cursor = connection->cursor();
    // Both required members are fetched before the first statement, so a document lacking one
    // changes no row.
    const Json& repo_path = require_key(project_data, "repo_path");
    const Json& timestamp = require_key(project_data, "timestamp");

    // Comes first because the atoms and workflows need the project's id, and because it clears the
    // old workflows before new ones are inserted. The document text is given away here and must
    // not be used afterwards.
    const std::int64_t project_id = write_project_row(cursor, repo_path, timestamp, std::move(document_text));
    for (const Json& atom : list_or_empty(project_data, "atoms")) {
      write_atom(cursor, project_id, atom);
    }
    const auto workflow_ids =
        write_workflows(cursor, project_id, list_or_empty(project_data, "workflows"));
    // Any step missing along graph, edges, workflow_to_atom gives an empty list, so a document
    // without a graph is saved without links.
    const Json& edges = map_or_empty(map_or_empty(project_data, "graph"), "edges");
    write_links(cursor, workflow_ids, list_or_empty(edges, "workflow_to_atom"));

    connection->commit();
    LOGGER->info("Project saved successfully with ID: %s", project_id);
    return project_id;
  } catch (const DatabaseError& error) {
    LOGGER->error("Failed to save project: %s", error);
    if (connection) connection->rollback();
    throw;
  }
}

std::optional<Json> get_project(std::int64_t project_id) {
  LOGGER->info("Getting project with ID: %s", project_id);
  return frame::read("Failed to get project: %s",
                     [&](Connection& connection) { return read_project(connection, project_id); });
}

std::optional<Json> get_project_by_path(const Json& repo_path) {
  LOGGER->info("Getting project by path: %s", repo_path);
  return frame::read(
      "Failed to get project by path: %s", [&](Connection& connection) -> std::optional<Json> {
        const std::optional<std::int64_t> project_id = find_project_row(connection, repo_path);
        if (!project_id) {
          LOGGER->warning("Project not found with path: %s", repo_path);
          return std::nullopt;
        }
        // get_project reads over a connection of its own while this one is still open, and logs
        // its own messages.
        return get_project(*project_id);
      });
}

// Returns the path as stored, which may be spelled differently from the argument. That stored text
// is what the exact lookup in write_project_row matches.
std::optional<Json> find_project_path(const Json& path) {
  LOGGER->debug("Finding the project stored for %s", path);
  return frame::read(
      "Failed to find project by path: %s", [&](Connection& connection) -> std::optional<Json> {
        const std::optional<std::int64_t> project_id = find_project_row(connection, path);
        if (!project_id) return std::nullopt;
        const auto row = connection.cursor()
                             .execute("SELECT path FROM projects WHERE id = ?", {*project_id})
                             .fetchone();
        return require_key(*row, "path");
      });
}

std::vector<Json> get_all_projects() {
  LOGGER->info("Getting all projects");
  return frame::read("Failed to get all projects: %s", [&](Connection& connection) {
    auto cursor = connection.cursor();
    // Only ids are listed here; each document is then loaded through get_project, so the whole
    // store ends up in memory.
    const auto rows = cursor.execute("SELECT id FROM projects ORDER BY timestamp DESC").fetchall();
    std::vector<Json> projects;
    for (const Json& row : rows) {
      try {
        // A project deleted after the ids were listed gives no value and is left out, so the
        // result can be shorter than the list of ids.
        if (auto project = get_project(require_key(row, "id").get<std::int64_t>())) {
          projects.push_back(std::move(*project));
        }
      } catch (const frame::UnreadableJson& error) {
        frame::warn_skipped(error);
      }
    }
    LOGGER->info("Found %s projects", projects.size());
    return projects;
  });
}

std::optional<Json> get_atom_project_path(const Json& atom_id) {
  LOGGER->debug("Getting project path of atom %s", atom_id);
  return frame::read(
      "Failed to get project path of atom: %s", [&](Connection& connection) -> std::optional<Json> {
        // An atom id belongs to one project at most (atoms.atom_id is unique).
        const auto row = connection.cursor()
                             .execute("SELECT projects.path AS path FROM atoms JOIN projects "
                                      "ON projects.id = atoms.project_id WHERE atoms.atom_id = ?",
                                      {atom_id})
                             .fetchone();
        // Also reached when the atom exists but its project row does not, because the join then
        // yields nothing.
        if (!row) return std::nullopt;
        return require_key(*row, "path");
      });
}

// Returns false for an unknown id, which is logged as a warning and is not an error.
bool delete_project(std::int64_t project_id) {
  LOGGER->info("Deleting project with ID: %s", project_id);
  return frame::write("Failed to delete project: %s", false, [&](Connection& connection) {
    auto cursor = connection.cursor();
    // The project's workflows, atoms and the rows stored under those atoms go with it
    // (schema trigger), so a later project never inherits them.
    cursor.execute("DELETE FROM projects WHERE id = ?", {project_id});
    connection.commit();
    // The count still belongs to the DELETE, the last statement this cursor ran, so reading it
    // after the commit is sound. It counts project rows and not the rows removed by the trigger.
    if (cursor.rowcount() > 0) {
      LOGGER->info("Project deleted successfully");
      return true;
    }
    LOGGER->warning("Project not found with ID: %s", project_id);
    return false;
  });
}

}  // namespace ravik::db
