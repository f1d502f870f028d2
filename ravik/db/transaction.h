#pragma once
// A writer that is all or nothing: its statements run on a connection of their own and are
// committed once at the end. A database error is logged through the caller's logger, the
// transaction rolled back and the error raised again; any other error leaves without a commit,
// so nothing of the call is stored either way.

#include <optional>

#include "ravik/base/errors.h"
#include "ravik/db/schema.h"
#include "ravik/db/sqlite.h"
#include "ravik/log.h"

namespace ravik::db {

// Runs write(cursor); `failure` is the text logged with the error ("Failed to ...: %s"), and
// the record names the caller's line.
template <class Write>
void write_in_one_transaction(const log::Logger& logger, log::Message failure,
                              const Write& write) {
  std::optional<Connection> connection;
  try {
    connection.emplace(get_connection());
    Cursor cursor = connection->cursor();
    write(cursor);
    connection->commit();
  } catch (const DatabaseError& error) {
    logger.error(failure, error);
    if (connection) connection->rollback();
    throw;
  }
}

}  // namespace ravik::db
