#include "ravik/db/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"

namespace ravik::db {
namespace {

// Failures of the database file rather than of a statement. SQLite's words do not say which
// file, and its system error says why ("No space left on device", "Read-only file system").
bool is_file_failure(int code) {
  switch (code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

// Why the database file, or its folder where SQLite makes its -wal, -shm and -journal files,
// cannot be written ("Read-only file system", "Permission denied"); 0 when both can, or are
// missing.
int write_refusal(const std::string& database) {
  const std::string folder = paths::dirname(database).empty() ? "." : paths::dirname(database);
  for (const std::string& place : {database, folder}) {
    if (::access(place.c_str(), W_OK) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

// A file failure names the database file and the system's cause; `path` names the file of a
// connection that failed to open. SQLite's system error is that of its last call, which for a
// store it could open only for reading is often the -wal file it could not make ("No such file
// or directory"), so a store that cannot be written is named as such.
[[noreturn]] void raise_database_error(sqlite3* db, const std::string& path = {}) {
  if (db == nullptr) throw DatabaseError("out of memory");
  std::string message = sqlite3_errmsg(db);
  const int code = sqlite3_extended_errcode(db);
  if (!is_file_failure(code)) throw DatabaseError(message);
  const char* file = sqlite3_db_filename(db, "main");
  const std::string where = file != nullptr && *file != '\0' ? file : path;
  if (!where.empty()) message += ": " + where;
  const bool opening_or_writing =
      (code & 0xff) == SQLITE_CANTOPEN || (code & 0xff) == SQLITE_READONLY;
  const int refusal = opening_or_writing && !where.empty() ? write_refusal(where) : 0;
  const int system_error = refusal != 0 ? refusal : sqlite3_system_errno(db);
  if (system_error != 0) message += std::string(" (") + std::strerror(system_error) + ")";
  throw DatabaseError(message);
}

// Skips blanks and SQL comments before the first keyword.
std::string_view first_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  return sql.substr(i, end - i);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool changes_data(std::string_view sql) {
  const std::string_view keyword = first_keyword(sql);
  for (std::string_view dml : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (equals_ignoring_case(keyword, dml)) return true;
  }
  return false;
}

bool inserts_rows(std::string_view sql) {
  const std::string_view keyword = first_keyword(sql);
  return equals_ignoring_case(keyword, "INSERT") || equals_ignoring_case(keyword, "REPLACE");
}

const char* kind_name(const Json& value) {
  return value.is_array() ? "list" : value.is_object() ? "dict" : "bytes";
}

[[noreturn]] void refuse_parameter(std::size_t position, const std::string& reason) {
  throw DatabaseError("Error binding parameter " + std::to_string(position) + ": " + reason);
}

// Binds by the value's own kind; text is bound without copying, as `value` outlives the step.
void bind_value(sqlite3* db, sqlite3_stmt* stmt, int position, const Json& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case Json::value_t::null:
      rc = sqlite3_bind_null(stmt, position);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(stmt, position, value.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, position, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        refuse_parameter(position, "integer too large for an SQLite INTEGER");
      }
      rc = sqlite3_bind_int64(stmt, position, static_cast<std::int64_t>(number));
      break;
    }
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(stmt, position, value.get<double>());
      break;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      rc =
          sqlite3_bind_text64(stmt, position, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    }
    default:
      refuse_parameter(position, std::string("type '") + kind_name(value) + "' is not supported");
  }
  if (rc != SQLITE_OK) raise_database_error(db);
}

Json column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
      return Json(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return Json(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      return Json::binary(std::vector<std::uint8_t>(bytes, bytes + size));
    }
    default:
      return Json(nullptr);
  }
}

// Leaves a cached statement ready for its next use, whatever happened to this one.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace

Json tuple_row(const std::vector<std::string>&, std::vector<Json>&& values) {
  Json row = Json::array();
  for (auto& value : values) row.push_back(std::move(value));
  return row;
}

void require_finite(const Json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) {
      throw InvalidValueError("Out of range float values are not JSON compliant");
    }
  } else if (value.is_structured()) {
    for (const auto& item : value) require_finite(item);
  }
}

// ---- Handles and their reuse ----

namespace detail {

// A prepared statement with what execute() needs of it at every run, worked out once.
struct Prepared {
  sqlite3_stmt* stmt = nullptr;
  bool changes_data = false;
  bool inserts_rows = false;
  // The result's column names, read again whenever SQLite had to prepare the statement anew
  // after a schema change (a "SELECT *" may then name other columns).
  std::vector<std::string> columns;
  int columns_read_at = -1;  // the statement's re-prepare count when `columns` was read
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// An open SQLite handle with its prepared statements, and the file it was opened on.
struct Handle {
  sqlite3* db = nullptr;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> statements;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    for (auto& [sql, prepared] : statements) sqlite3_finalize(prepared.stmt);
    sqlite3_close_v2(db);  // rolls back an open transaction
  }

  bool names_same_file(const std::string& other_path, const struct stat& status) const {
    return other_path == path && status.st_dev == device && status.st_ino == inode;
  }
};

}  // namespace detail

namespace {

using detail::Handle;
using detail::Prepared;

constexpr std::size_t kIdleHandlesKept = 4;

// Idle handles of this thread, all for the database file opened last.
std::vector<std::unique_ptr<Handle>>& idle_handles() {
  thread_local std::vector<std::unique_ptr<Handle>> handles;
  return handles;
}

std::unique_ptr<Handle> take_idle_handle(const std::string& path) {
  auto& idle = idle_handles();
  struct stat status {};
  if (idle.empty() || ::stat(path.c_str(), &status) != 0 ||
      !idle.back()->names_same_file(path, status)) {
    idle.clear();
    return nullptr;
  }
  auto handle = std::move(idle.back());
  idle.pop_back();
  return handle;
}

std::unique_ptr<Handle> open_handle(const std::string& path) {
  auto handle = std::make_unique<Handle>();
  handle->path = path;
  const int rc =
      sqlite3_open_v2(path.c_str(), &handle->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) raise_database_error(handle->db, path);
  sqlite3_busy_timeout(handle->db, 5000);
  // Write-ahead logging: a commit appends to the log instead of syncing the database file, and
  // readers never block the writer. With NORMAL sync a committed transaction survives the death
  // of the process (only a power loss can take the last commits back), and the file stays sound.
  if (sqlite3_exec(handle->db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(handle->db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    raise_database_error(handle->db);
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    handle->device = status.st_dev;
    handle->inode = status.st_ino;
  }
  return handle;
}

// Runs a statement without parameters or rows through the handle's prepared statements.
int run_prepared(Handle& handle, std::string_view sql);

// Keeps a closed connection's handle for the next open of its file, its transaction undone.
void release_handle(std::unique_ptr<Handle> handle) {
  if (!handle) return;
  if (!sqlite3_get_autocommit(handle->db) && run_prepared(*handle, "ROLLBACK") != SQLITE_DONE) {
    return;  // closed by its destructor, which discards the transaction
  }
  auto& idle = idle_handles();
  if (!idle.empty() && idle.back()->path != handle->path) idle.clear();
  if (idle.size() < kIdleHandlesKept) idle.push_back(std::move(handle));
}

}  // namespace

// ---- Connection ----

Connection Connection::open(const std::string& path) {
  auto handle = take_idle_handle(path);
  return Connection(handle ? std::move(handle) : open_handle(path));
}

std::optional<Connection> Connection::reopen(const std::string& path) {
  auto handle = take_idle_handle(path);
  if (!handle) return std::nullopt;
  return Connection(std::move(handle));
}

Connection::Connection(std::unique_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}
Connection::Connection(Connection&& other) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release_handle(std::move(handle_));
    handle_ = std::move(other.handle_);
    row_factory_ = other.row_factory_;
  }
  return *this;
}

Connection::~Connection() { release_handle(std::move(handle_)); }

void Connection::close() { release_handle(std::move(handle_)); }

detail::Handle& Connection::handle() const {
  if (!handle_) throw DatabaseError("Cannot operate on a closed database.");
  return *handle_;
}

Cursor Connection::cursor() {
  handle();
  return Cursor(*this, row_factory_);
}

bool Connection::in_transaction() const { return handle_ && !sqlite3_get_autocommit(handle_->db); }

void Connection::run_plain(const char* sql) {
  sqlite3* db = handle().db;
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) raise_database_error(db);
}

void Connection::commit() {
  if (in_transaction()) run_plain("COMMIT");
}

void Connection::rollback() {
  if (in_transaction()) run_plain("ROLLBACK");
}

void Connection::begin_reading() {
  Handle& open = handle();
  if (!in_transaction() && run_prepared(open, "BEGIN") != SQLITE_DONE) {
    raise_database_error(open.db);
  }
}

void Connection::execute_script(std::string_view sql) {
  commit();
  run_plain(std::string(sql).c_str());
}

// ---- Cursor ----

namespace {

// The prepared statement for `sql`, reused across executions on this handle.
Prepared& prepared(Handle& handle, std::string_view sql) {
  if (auto found = handle.statements.find(sql); found != handle.statements.end()) {
    return found->second;
  }
  std::string key(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(handle.db, key.c_str(), static_cast<int>(key.size()), &stmt, &tail) !=
      SQLITE_OK) {
    raise_database_error(handle.db);
  }
  if (!stmt) throw DatabaseError("empty statement");
  for (; *tail; ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
      sqlite3_finalize(stmt);
      throw DatabaseError("You can only execute one statement at a time.");
    }
  }
  Prepared entry{stmt, changes_data(sql), inserts_rows(sql), {}, -1};
  return handle.statements.emplace(std::move(key), std::move(entry)).first->second;
}

int run_prepared(Handle& handle, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  try {
    stmt = prepared(handle, sql).stmt;
  } catch (const DatabaseError&) {
    return SQLITE_ERROR;
  }
  StatementUse use(stmt);
  return sqlite3_step(stmt);
}

// The column names of the statement's current form.
const std::vector<std::string>& column_names(Prepared& entry) {
  const int prepared_at = sqlite3_stmt_status(entry.stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (entry.columns_read_at != prepared_at) {
    entry.columns.clear();
    const int count = sqlite3_column_count(entry.stmt);
    for (int c = 0; c < count; ++c) entry.columns.emplace_back(sqlite3_column_name(entry.stmt, c));
    entry.columns_read_at = prepared_at;
  }
  return entry.columns;
}

}  // namespace

Cursor& Cursor::execute(std::string_view sql, const std::vector<Json>& params) {
  for (const auto& value : params) require_finite(value);
  rows_.clear();
  next_row_ = 0;
  rowcount_ = -1;

  Handle& handle = connection_->handle();
  Prepared& entry = prepared(handle, sql);
  sqlite3_stmt* stmt = entry.stmt;
  sqlite3* db = handle.db;
  StatementUse use(stmt);
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<int>(params.size()) != expected) {
    throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(expected) + ", and there are " +
                        std::to_string(params.size()) + " supplied.");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    bind_value(db, stmt, static_cast<int>(i + 1), params[i]);
  }

  if (entry.changes_data && !connection_->in_transaction()) connection_->run_plain("BEGIN");

  // Column names are taken once the first row is there: a step may have prepared the
  // statement anew.
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise_database_error(db);
    const std::vector<std::string>& columns = column_names(entry);
    std::vector<Json> values;
    values.reserve(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      values.push_back(column_value(stmt, static_cast<int>(c)));
    }
    rows_.push_back(factory_(columns, std::move(values)));
  }

  if (entry.changes_data) {
    rowcount_ = sqlite3_changes64(db);
    if (entry.inserts_rows) lastrowid_ = sqlite3_last_insert_rowid(db);
  }
  return *this;
}

std::optional<Json> Cursor::fetchone() {
  if (next_row_ >= rows_.size()) return std::nullopt;
  return std::move(rows_[next_row_++]);
}

std::vector<Json> Cursor::fetchall() {
  std::vector<Json> rest(std::make_move_iterator(rows_.begin() + static_cast<long>(next_row_)),
                         std::make_move_iterator(rows_.end()));
  next_row_ = rows_.size();
  return rest;
}

}  // namespace ravik::db
