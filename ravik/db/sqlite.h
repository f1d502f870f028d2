#pragma once
// A small RAII layer over the SQLite C API that behaves the way the store expects a database
// connection to behave:
// - a transaction begins implicitly before the first INSERT, UPDATE, DELETE or REPLACE and lasts
//   until commit() or rollback(); closing without commit discards it;
// - values are ravik::Json scalars bound by kind (null, bool as 0/1, integer, real, text);
//   arrays and objects cannot be bound (DatabaseError), NaN and infinities are refused
//   (InvalidValueError) before the statement runs;
// - rows come back as JSON arrays of column values, or as whatever the connection's row
//   factory makes of them when a cursor is created;
// - every SQLite failure is a ravik::DatabaseError carrying SQLite's message.
//
// A statement runs to completion inside execute(): its rows are read at once, so no statement
// keeps a read lock open between calls and several connections of one thread never block each
// other on a finished read.
//
// Opening is cheap: a closed connection's transaction is rolled back and its SQLite handle,
// with its parsed schema and prepared statements, is kept (a few per thread, for the last
// database file opened) and handed to the next open() of the same file. A handle is reused only
// while the path still names the file it was opened on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik::db {

namespace detail {
struct Handle;
}

// Shapes one fetched row from the statement's column names and the row's values.
using RowFactory = Json (*)(const std::vector<std::string>& columns, std::vector<Json>&& values);

// The default row form: the values in column order, as a JSON array.
Json tuple_row(const std::vector<std::string>& columns, std::vector<Json>&& values);

// Raises InvalidValueError when `value` holds a NaN or an infinity anywhere inside it.
void require_finite(const Json& value);

class Cursor;

class Connection {
 public:
  // Opens (creating when missing) the database file with a 5 s busy timeout.
  static Connection open(const std::string& path);
  // A connection on the kept handle of a closed connection to `path`, while the path still names
  // the file that handle was opened on; nullopt when there is none.
  static std::optional<Connection> reopen(const std::string& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes; an open transaction is rolled back

  // Applies to cursors created afterwards.
  void set_row_factory(RowFactory factory) { row_factory_ = factory; }
  RowFactory row_factory() const { return row_factory_; }

  Cursor cursor();

  // Both are no-ops outside a transaction.
  void commit();
  void rollback();
  void close();

  // Commits any open transaction, then runs several ";"-separated statements without
  // parameters (schema scripts).
  void execute_script(std::string_view sql);

  bool in_transaction() const;

  // Starts a transaction for a series of reads: they see one snapshot, and the file locks are
  // taken once for all of them rather than at every statement. Other connections' readers and
  // writers go on meanwhile. Closing the connection ends it; it must not be used to write.
  void begin_reading();

 private:
  friend class Cursor;
  explicit Connection(std::unique_ptr<detail::Handle> handle);
  detail::Handle& handle() const;
  void run_plain(const char* sql);

  std::unique_ptr<detail::Handle> handle_;
  RowFactory row_factory_ = tuple_row;
};

class Cursor {
 public:
  // Runs one statement with `params` bound in order to its "?" placeholders and reads all
  // of its rows. A data-changing statement first opens the connection's transaction.
  Cursor& execute(std::string_view sql, const std::vector<Json>& params = {});

  // The next row, or nullopt when none is left.
  std::optional<Json> fetchone();
  // The rows not fetched yet (possibly none).
  std::vector<Json> fetchall();

  // Rows changed by the last INSERT/UPDATE/DELETE/REPLACE; -1 after any other statement.
  std::int64_t rowcount() const { return rowcount_; }
  // Row id of the last successful INSERT/REPLACE run through this cursor; 0 before one.
  std::int64_t lastrowid() const { return lastrowid_; }

 private:
  friend class Connection;
  Cursor(Connection& connection, RowFactory factory)
      : connection_(&connection), factory_(factory) {}

  Connection* connection_;
  RowFactory factory_;
  std::vector<Json> rows_;
  std::size_t next_row_ = 0;
  std::int64_t rowcount_ = -1;
  std::int64_t lastrowid_ = 0;
};

}  // namespace ravik::db
