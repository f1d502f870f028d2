#pragma once
// The store database: where it lives, its tables, their creation and their reset. The rest of
// the system reaches the database only through the connections handed out here.

#include <optional>
#include <string>
#include <vector>

#include "ravik/db/sqlite.h"

namespace ravik::db {

// "ravik.db" in the WORKSPACE_ROOT folder (created with mode 0700 when missing). Raises
// DatabaseError naming the file when the database, its journal files or its .lock is a symbolic
// link.
std::string database_path();

// A new open connection to the store database on every call, its tables created when missing;
// the caller owns it.
Connection get_connection();

// Row factory: each row as a map from column name to value, in column order.
Json dict_factory(const std::vector<std::string>& columns, std::vector<Json>&& values);

// Creates every missing table, index and trigger; existing ones and their rows stay.
void init_db();

// Drops every table of the store and creates them again, empty.
void wipe_store();

// Points get_connection at another database file (tests); nullopt restores the default.
void set_database_path_for_tests(std::optional<std::string> path);

}  // namespace ravik::db
