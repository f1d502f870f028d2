/*
 * Converts between JSON maps and the text columns that store them, checks argument kinds, and runs
 * small look-ups and deletes for the rest of the store. On reading, decode_optional_map settles
 * NULL and empty text itself and hands the rest to decode, which reports a wrong column kind and
 * malformed text alike as UnreadableJson. Writing goes the other way through optional_map_text,
 * where an empty map becomes NULL and so reads back as an empty map.
 */
#include "ravik/db/store_frame.h"

#include "ravik/base/json_members.h"
#include "ravik/base/text.h"

namespace ravik::db::frame {

const std::shared_ptr<log::Logger> LOGGER = log::getLogger("ravik.db.store_gateway");

bool found(Cursor& cursor, std::string_view sql, const std::vector<Json>& key) {
  return cursor.execute(sql, key).fetchone().has_value();
}

bool delete_counted(std::string_view failure_text, std::string_view outcome_text,
                    std::string_view sql, const std::vector<Json>& key) {
  // False comes back both when no row matched and after a database error; only the log tells them
  // apart. The commit is made here because frame::write does not commit.
  return write(failure_text, false, [&](Connection& connection) {
    auto cursor = connection.cursor();
    cursor.execute(sql, key);
    connection.commit();
    const bool deleted = cursor.rowcount() > 0;
    LOGGER->info(outcome_text, deleted ? "successful" : "failed (not found)");
    return deleted;
  });
}

void require_text(const Json& value, std::string_view name) {
  if (!value.is_string()) {
    throw WrongTypeError("'" + std::string(name) + "' must be text, not " + value.type_name());
  }
}

void require_optional_text(const Json& value, std::string_view name) {
  if (!value.is_string() && !value.is_null()) {
    throw WrongTypeError("'" + std::string(name) + "' must be text or null, not " + value.type_name());
  }
}

Json take_key(Json& map, const std::string& key) {
  // The check comes first because map[key] would add a missing key with a null value. Afterwards
  // the key is still in the map, but its value has been moved out.
  require_key(map, key);
  return std::move(map[key]);
}

Json optional_map_text(const Json& map) {
  if (!truthy(map)) return nullptr;
  return dumps(map);
}

Json decode(const Json& column) {
  if (!column.is_string()) {
    throw UnreadableJson(std::string("the JSON object must be str, not ") +
                         (column.is_null() ? "NoneType" : column.type_name()));
  }
  try {
    return loads(column.get_ref<const std::string&>());
  } catch (const DecodeError& error) {
    // The parse error is raised again as UnreadableJson, so callers can catch damaged stored text
    // by that one type.
    throw UnreadableJson(error.what());
  }
}

Json decode_optional_map(const Json& column) {
  if (column.is_null() || (column.is_string() && column.get_ref<const std::string&>().empty())) {
    return Json::object();
  }
  return decode(column);
}

void warn_skipped(const UnreadableJson& error) {
  LOGGER->warning("Skipping a row whose stored JSON does not decode: %s", error);
}

}  // namespace ravik::db::frame
