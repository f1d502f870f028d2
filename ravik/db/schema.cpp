#include "ravik/db/schema.h"

#include <sys/stat.h>

#include <cstdint>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/configuration.h"

namespace ravik::db {
namespace {

std::optional<std::string>& path_override() {
  static std::optional<std::string> path;
  return path;
}

// Value columns carry no declared type (BLOB affinity), so SQLite keeps every value in the
// kind it was given: a line number given as text stays text, an example value stays text,
// integer, real or null. Ids are AUTOINCREMENT so that a deleted row's id is never handed out
// again, and the keys that the store's look-then-write upserts rely on are UNIQUE, so a racing
// second writer fails instead of adding a duplicate.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name,
  path UNIQUE,
  timestamp,
  data TEXT
);
CREATE TABLE IF NOT EXISTS workflows (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER,
  name,
  type,
  description
);
CREATE INDEX IF NOT EXISTS workflows_by_project ON workflows (project_id);
CREATE TABLE IF NOT EXISTS workflow_atoms (
  workflow_id INTEGER,
  atom_id,
  sequence_num INTEGER
);
CREATE INDEX IF NOT EXISTS workflow_atoms_by_workflow ON workflow_atoms (workflow_id);
CREATE INDEX IF NOT EXISTS workflow_atoms_by_atom ON workflow_atoms (atom_id);
CREATE TABLE IF NOT EXISTS atoms (
  atom_id UNIQUE,
  project_id INTEGER,
  provider,
  file_path,
  line_number,
  model,
  detector,
  lineage TEXT,
  call_site TEXT
);
CREATE INDEX IF NOT EXISTS atoms_by_project ON atoms (project_id);
CREATE TABLE IF NOT EXISTS atom_metadata (
  atom_id UNIQUE,
  task_type,
  input_format,
  output_format,
  domain,
  style,
  target_samples,
  created_at REAL
);
CREATE TABLE IF NOT EXISTS atom_templates (
  atom_id UNIQUE,
  template,
  version,
  created_at REAL
);
CREATE TABLE IF NOT EXISTS template_params (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  template_id,
  parameters TEXT,
  created_at REAL,
  metadata TEXT
);
CREATE INDEX IF NOT EXISTS template_params_by_template ON template_params (template_id, created_at);
CREATE TABLE IF NOT EXISTS atom_data (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  atom_id,
  input_data TEXT,
  output_data TEXT,
  created_at REAL,
  metadata TEXT
);
CREATE INDEX IF NOT EXISTS atom_data_by_atom ON atom_data (atom_id, created_at);
CREATE TABLE IF NOT EXISTS template_semantics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  atom_id UNIQUE,
  template_purpose,
  domain_context,
  output_structure,
  output_description,
  complexity_level,
  language_style,
  created_at REAL,
  version,
  template_basis TEXT
);
CREATE TABLE IF NOT EXISTS parameter_semantics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  atom_id,
  parameter_name,
  semantic_type,
  semantic_description,
  value_domain,
  value_pattern,
  generation_strategy,
  constraints_json,
  created_at REAL,
  UNIQUE (atom_id, parameter_name)
);
CREATE TABLE IF NOT EXISTS parameter_examples (
  atom_id,
  parameter_name,
  example_value,
  example_type,
  confidence_score,
  source,
  created_at REAL
);
CREATE INDEX IF NOT EXISTS parameter_examples_by_parameter ON parameter_examples (atom_id, parameter_name);

-- A workflow takes its links to atoms with it, so re-saving a project leaves none behind.
CREATE TRIGGER IF NOT EXISTS workflow_removes_links AFTER DELETE ON workflows
BEGIN
  DELETE FROM workflow_atoms WHERE workflow_id = OLD.id;
END;

-- A project takes its workflows and its atoms, with everything stored under those atoms
-- (their semantic descriptions included), with it. Created anew on every run, so a store made
-- before keeps no older form of it.
DROP TRIGGER IF EXISTS project_removes_contents;
CREATE TRIGGER project_removes_contents AFTER DELETE ON projects
BEGIN
  DELETE FROM workflows WHERE project_id = OLD.id;
  DELETE FROM template_semantics
    WHERE atom_id IN (SELECT atom_id FROM atoms WHERE project_id = OLD.id);
  DELETE FROM parameter_semantics
    WHERE atom_id IN (SELECT atom_id FROM atoms WHERE project_id = OLD.id);
  DELETE FROM parameter_examples
    WHERE atom_id IN (SELECT atom_id FROM atoms WHERE project_id = OLD.id);
  DELETE FROM atom_data WHERE atom_id IN (SELECT atom_id FROM atoms WHERE project_id = OLD.id);
  DELETE FROM template_params
    WHERE template_id IN (SELECT atom_id FROM atoms WHERE project_id = OLD.id);
  DELETE FROM atom_templates WHERE atom_id IN (SELECT atom_id FROM atoms WHERE project_id = OLD.id);
  DELETE FROM atom_metadata WHERE atom_id IN (SELECT atom_id FROM atoms WHERE project_id = OLD.id);
  DELETE FROM workflow_atoms WHERE atom_id IN (SELECT atom_id FROM atoms WHERE project_id = OLD.id);
  DELETE FROM atoms WHERE project_id = OLD.id;
END;
)sql";

// Columns added after the first release, with their definitions: a store made before gains them
// on its first connection.
constexpr struct {
  const char* table;
  const char* column;
  const char* definition;
} kAddedColumns[] = {{"atoms", "lineage", "lineage TEXT"},
                     {"atoms", "call_site", "call_site TEXT"},
                     {"template_semantics", "template_basis", "template_basis TEXT"}};

// The version of the layout above, kept in the store's user_version. A build that changes the
// layout in a way an earlier build would misread raises it; stores made before versions were
// kept read as 0 and take this number once their tables are brought up to date.
constexpr std::int64_t kSchemaVersion = 1;

constexpr const char* kDropTables = R"sql(
DROP TABLE IF EXISTS parameter_examples;
DROP TABLE IF EXISTS parameter_semantics;
DROP TABLE IF EXISTS template_semantics;
DROP TABLE IF EXISTS atom_data;
DROP TABLE IF EXISTS template_params;
DROP TABLE IF EXISTS atom_templates;
DROP TABLE IF EXISTS atom_metadata;
DROP TABLE IF EXISTS atoms;
DROP TABLE IF EXISTS workflow_atoms;
DROP TABLE IF EXISTS workflows;
DROP TABLE IF EXISTS projects;
)sql";

std::string workspace_root() {
  const Json root = configuration().get("WORKSPACE_ROOT");
  if (!root.is_string()) throw WrongTypeError("WORKSPACE_ROOT has no folder name");
  return paths::expanduser(root.get<std::string>());
}

// IMMEDIATE: two runs setting up one store at once queue for the write lock. A deferred
// transaction reads the schema first and, once the other run has written it, can no longer
// upgrade to a writer: SQLite fails it at once, without waiting.
void create_missing_tables(Connection& connection) {
  connection.execute_script(std::string("BEGIN IMMEDIATE;") + kTables + "COMMIT;");
}

// False when the table is not there: creating it brings every column.
bool lacks_column(Connection& connection, const std::string& table, const std::string& column) {
  const auto names =
      connection.cursor().execute("SELECT name FROM pragma_table_info(?)", {table}).fetchall();
  if (names.empty()) return false;
  for (const Json& row : names) {
    if (row.at(0) == column) return false;
  }
  return true;
}

// Stores made before a column was added gain it.
void add_missing_columns(Connection& connection) {
  for (const auto& added : kAddedColumns) {
    if (lacks_column(connection, added.table, added.column)) {
      connection.execute_script(std::string("ALTER TABLE ") + added.table + " ADD COLUMN " +
                                added.definition);
    }
  }
}

// The store's schema version, after refusing one from a later build, whose tables this build
// could misread or damage.
std::int64_t schema_version_of(Connection& connection, const std::string& database) {
  const auto version =
      connection.cursor().execute("PRAGMA user_version").fetchall().at(0).at(0).get<std::int64_t>();
  if (version > kSchemaVersion) {
    throw DatabaseError("The store " + database + " was made by a newer ravik (schema version " +
                        std::to_string(version) + "; this ravik knows versions up to " +
                        std::to_string(kSchemaVersion) +
                        "); use that ravik, or move the store aside");
  }
  return version;
}

// Creates the missing tables and columns of a store whose version is below this build's, then
// records the version, so that a store already brought up to date costs one read of its header.
void ensure_tables(Connection& connection, const std::string& database) {
  if (schema_version_of(connection, database) == kSchemaVersion) return;
  create_missing_tables(connection);
  add_missing_columns(connection);
  connection.execute_script("PRAGMA user_version = " + std::to_string(kSchemaVersion));
}

// Where the database file lies, its folder not looked at.
std::string database_location() {
  if (path_override()) return *path_override();
  return paths::join(workspace_root(), "ravik.db");
}

// The workspace may come from a checkout's settings; a link put there in place of one of the
// store's files would have SQLite create or write a file anywhere the user can. A hard link
// would too (SQLite writes the -shm and -wal files in place), so a file that has another name
// is refused like a symbolic link.
void refuse_linked_store_files(const std::string& database) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
    const std::string file = database + suffix;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) continue;
    if (S_ISLNK(status.st_mode)) {
      throw DatabaseError("The store file " + file + " is a symbolic link; the store opens none of its files through one");
    }
    if (!S_ISDIR(status.st_mode) && status.st_nlink > 1) {
      throw DatabaseError(
          "The store file " + file + " has " + std::to_string(status.st_nlink) +
          " hard links; the store opens none of its files while another name shares it");
    }
  }
}

}  // namespace

std::string database_path() {
  if (!path_override()) {
    const std::string folder = workspace_root();
    if (!paths::is_directory(folder)) paths::make_dirs(folder, 0700);
  }
  std::string database = database_location();
  refuse_linked_store_files(database);
  return database;
}

// Every command reaches the store through here, so the tables exist from the first use on,
// whichever command comes first. A kept handle still on the file needs no look at its folder.
Connection get_connection() {
  const std::string location = database_location();
  std::optional<Connection> reopened = Connection::reopen(location);
  Connection connection = reopened ? std::move(*reopened) : Connection::open(database_path());
  ensure_tables(connection, location);
  return connection;
}

Json dict_factory(const std::vector<std::string>& columns, std::vector<Json>&& values) {
  Json row = Json::object();
  auto& members = row.get_ref<Json::object_t&>();
  members.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) row[columns[i]] = std::move(values[i]);
  return row;
}

void init_db() {
  Connection connection = get_connection();
  create_missing_tables(connection);
}

void wipe_store() {
  Connection connection = get_connection();
  connection.execute_script(std::string("BEGIN IMMEDIATE;") + kDropTables + kTables + "COMMIT;");
  // Dropped tables leave their pages free inside the file: give them back to the file system,
  // including what the write-ahead log holds.
  connection.execute_script("VACUUM");
  connection.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

void set_database_path_for_tests(std::optional<std::string> path) {
  path_override() = std::move(path);
}

}  // namespace ravik::db
