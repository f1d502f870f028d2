#pragma once
// A fresh store database in a scratch folder for each test, the log file kept there too, and
// every log record captured.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravik/db/schema.h"
#include "ravik/db/sqlite.h"
#include "ravik/log.h"
#include "tests/support/scratch_dir.h"

namespace ravik::db::store_testing {

inline const char* level_name(log::Level level) {
  switch (level) {
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Info:
      return "INFO";
    case log::Level::Warning:
      return "WARNING";
    case log::Level::Error:
      return "ERROR";
  }
  return "?";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_database_path_for_tests(scratch_ / "ravik.db");
    init_db();
  }
  void TearDown() override { set_database_path_for_tests(std::nullopt); }

  // Every record so far as "LEVEL message".
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    for (const auto& record : capture_.records()) {
      lines.push_back(std::string(level_name(record.level)) + " " + record.message);
    }
    return lines;
  }
  bool logged_line(const std::string& line) const {
    for (const auto& entry : logged()) {
      if (entry == line) return true;
    }
    return false;
  }

  // A raw connection for arranging and inspecting rows behind the store's back.
  static Connection raw() {
    Connection connection = get_connection();
    connection.set_row_factory(dict_factory);
    return connection;
  }
  static std::vector<Json> rows(const std::string& sql, const std::vector<Json>& params = {}) {
    Connection connection = raw();
    return connection.cursor().execute(sql, params).fetchall();
  }
  static void run(const std::string& sql, const std::vector<Json>& params = {}) {
    Connection connection = raw();
    connection.cursor().execute(sql, params);
    connection.commit();
  }
  static std::int64_t count(const std::string& table) {
    return rows("SELECT COUNT(*) AS n FROM " + table).at(0).at("n").get<std::int64_t>();
  }

  testing_support::ScratchDir scratch_;
  log::ScopedFileSettings log_file_{{scratch_.path(), "DEBUG", "%(levelname)s %(message)s", ""}};
  log::CaptureSink capture_;
};

}  // namespace ravik::db::store_testing
