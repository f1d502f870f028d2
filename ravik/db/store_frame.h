#pragma once
// What every store_gateway function shares: the module's logger, the guarded connection of a
// reader or a writer, and the stored forms of maps and time stamps. Internal to the store.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/json_text.h"
#include "ravik/db/schema.h"
#include "ravik/db/sqlite.h"
#include "ravik/log.h"

namespace ravik::db::frame {

// A stored JSON text that does not read back: not text, malformed, or not the map it must be.
// A listing leaves out the row it came from; a read of that one row raises it.
class UnreadableJson : public DecodeError {
 public:
  using DecodeError::DecodeError;
};

extern const std::shared_ptr<log::Logger> LOGGER;

// A reader: fn(connection) runs on a fresh connection whose rows are maps, its statements in
// one read transaction (one snapshot, file locks taken once; nested readers that run meanwhile
// find the locks held in this process). A database error is logged with `failure_text`
// ("Failed to ...: %s") and raised again.
template <class Fn>
auto read(std::string_view failure_text, Fn&& fn) {
  try {
    Connection connection = get_connection();
    connection.set_row_factory(dict_factory);
    connection.begin_reading();
    return fn(connection);
  } catch (const DatabaseError& error) {
    LOGGER->error(failure_text, error);
    throw;
  }
}

// A writer: fn(connection) runs on a fresh connection (default row form). A database error is
// reported through report(error), the transaction rolled back, and `failure` returned.
template <class Result, class Report, class Fn>
Result write_reporting(Report&& report, Result failure, Fn&& fn) {
  std::optional<Connection> connection;
  try {
    connection.emplace(get_connection());
    return fn(*connection);
  } catch (const DatabaseError& error) {
    report(error);
    if (connection) connection->rollback();
    return failure;
  }
}

// A writer whose database error is logged with `failure_text` ("Failed to ...: %s").
template <class Result, class Fn>
Result write(std::string_view failure_text, Result failure, Fn&& fn) {
  return write_reporting([&](const DatabaseError& error) { LOGGER->error(failure_text, error); },
                         failure, std::forward<Fn>(fn));
}

// Whether `sql` (a look-up of a key) finds a row.
bool found(Cursor& cursor, std::string_view sql, const std::vector<Json>& key);

// A single-row deleter: runs `sql`, commits whether or not a row matched, logs
// `outcome_text` ("... deletion %s") and tells whether a row was deleted.
bool delete_counted(std::string_view failure_text, std::string_view outcome_text,
                    std::string_view sql, const std::vector<Json>& key);

// Refuses NaN and infinities in any of the values before a writer's first statement.
template <class... Values>
void require_finite_all(const Values&... values) {
  (require_finite(values), ...);
}

// Refuses, with WrongTypeError naming the argument, a value of a kind its text column does not
// hold: `require_text` anything but text, `require_optional_text` anything but text or null.
void require_text(const Json& value, std::string_view name);
void require_optional_text(const Json& value, std::string_view name);

// map[key] moved out of the map, or MissingKeyError naming the key.
Json take_key(Json& map, const std::string& key);

// An optional map's stored form: its JSON text when it has members, else NULL.
Json optional_map_text(const Json& map);
// A JSON column read back; UnreadableJson unless the column holds text that decodes.
Json decode(const Json& column);
// An optional map read back: NULL or empty text gives an empty map.
Json decode_optional_map(const Json& column);

// Runs read(), naming `row` ("atom a1") in the UnreadableJson it raises.
template <class Read>
auto naming_unreadable(const std::string& row, Read&& read) {
  try {
    return read();
  } catch (const UnreadableJson& error) {
    throw UnreadableJson("stored JSON of " + row + " does not decode: " + error.what());
  }
}

// Logs a row a listing leaves out because its stored JSON does not decode.
void warn_skipped(const UnreadableJson& error);

}  // namespace ravik::db::frame
