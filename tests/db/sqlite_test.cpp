/*
 * Runs Connection and its cursors against a real SQLite file, so that what one connection does can
 * be watched from another. Before each test the fixture makes the empty tables t and n through a
 * connection that is gone again when the test starts. The tests then open their own connections on
 * the same path and check when a transaction begins, what it hides and who loses it, and how
 * values, rows and errors cross between Json and SQL. Data reaches a second connection only
 * through a commit, so the order of insert, commit and count carries the meaning in most tests.
 */
#include "ravik/db/sqlite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "ravik/base/errors.h"
#include "ravik/db/schema.h"
#include "tests/support/scratch_dir.h"

namespace ravik::db {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  // The columns of t have no declared type, so SQLite converts nothing on insert and typeof()
  // tells what was really bound. UNIQUE on k gives the tests a constraint to break. The INTEGER
  // PRIMARY KEY of n is the row id itself, which makes lastrowid predictable.
  void SetUp() override {
    Connection setup = open();
    setup.execute_script(
        "CREATE TABLE t (k UNIQUE, v); CREATE TABLE n (id INTEGER PRIMARY KEY, v)");
  }
  Connection open() const { return Connection::open(scratch_ / "test.db"); }
  // COUNT(*) yields one row even for an empty table, so the optional is dereferenced unchecked.
  // The result includes the uncommitted rows of the connection passed in, but not those of other
  // connections.
  static std::int64_t count(Connection& connection) {
    return connection.cursor()
        .execute("SELECT COUNT(*) FROM t")
        .fetchone()
        ->at(0)
        .get<std::int64_t>();
  }

  testing_support::ScratchDir scratch_;
};

TEST_F(SqliteTest, ConnectionsSeeOnlyWhatOthersCommitted) {
  Connection writer = open();
  Connection reader = open();
  // No BEGIN is sent here: the insert itself opens the transaction that the next line looks for.
  writer.cursor().execute("INSERT INTO t (k, v) VALUES (?, ?)", {"a", 1});
  EXPECT_TRUE(writer.in_transaction());
  EXPECT_EQ(count(writer), 1);
  EXPECT_EQ(count(reader), 0);  // a read is not blocked by the open write, and does not see it

  writer.commit();
  EXPECT_FALSE(writer.in_transaction());
  // The reader's first count must have ended its read, since a read still open would go on showing
  // the old state.
  EXPECT_EQ(count(reader), 1);
}

TEST_F(SqliteTest, RollbackAndCloseWithoutCommitDiscardTheTransaction) {
  {
    Connection connection = open();
    connection.cursor().execute("INSERT INTO t (k) VALUES ('rolled back')");
    connection.rollback();
    EXPECT_EQ(count(connection), 0);
    // This row is neither committed nor rolled back; leaving the block destroys the connection
    // with its transaction open, which must discard it.
    connection.cursor().execute("INSERT INTO t (k) VALUES ('closed')");
  }
  Connection later = open();
  EXPECT_EQ(count(later), 0);
  later.commit();  // no transaction: nothing to do
  later.rollback();
}

TEST_F(SqliteTest, AReopenedConnectionStartsAfresh) {
  {
    Connection first = open();
    // The map factory and the open transaction are the two pieces of state that must not reach the
    // next connection on this path.
    first.set_row_factory(dict_factory);
    first.cursor().execute("INSERT INTO t (k) VALUES ('uncommitted')");
  }
  Connection second = open();
  EXPECT_FALSE(second.in_transaction());
  EXPECT_EQ(count(second), 0);
  // An array rather than a map shows that the factory is back to its default.
  EXPECT_EQ(*second.cursor().execute("SELECT 1").fetchone(), Json::array({1}));
  second.close();

  // A file put in place of the old one at the same path is the one opened.
  std::filesystem::remove(scratch_ / "test.db");
  scratch_.write("test.db", "");  // an empty database
  Connection replaced = open();
  // Table t existed only in the removed file, so this error proves that no handle on the old file
  // was reused.
  EXPECT_THROW(replaced.cursor().execute("SELECT * FROM t"), DatabaseError);
}

TEST_F(SqliteTest, ReadsBeginNoTransaction) {
  Connection connection = open();
  connection.cursor().execute("SELECT * FROM t");
  EXPECT_FALSE(connection.in_transaction());
  // The statement's kind has to be found behind blanks and a comment. The table is empty, so the
  // transaction begins because of the kind of statement, not because a row changed.
  connection.cursor().execute("  -- a comment first\n DELETE FROM t");
  EXPECT_TRUE(connection.in_transaction());
}

TEST_F(SqliteTest, AReaderKeepsOneSnapshotAndBlocksNoWriter) {
  Connection reader = open();
  reader.begin_reading();
  // This count is taken before the writer commits; the second 0 after the commit shows that both
  // reads share one snapshot.
  EXPECT_EQ(count(reader), 0);
  Connection writer = open();
  writer.cursor().execute("INSERT INTO t (k) VALUES ('a')");
  writer.commit();
  EXPECT_EQ(count(reader), 0);
  reader.close();

  Connection later = open();
  Connection other = open();  // one of them takes the reader's handle, its reading ended
  EXPECT_FALSE(later.in_transaction() || other.in_transaction());
  // Each connection sees the one committed row, 1 + 1 = 2. A snapshot left over from the reader
  // would make one of them count 0 and the sum 1.
  EXPECT_EQ(count(later) + count(other), 2);
}

TEST_F(SqliteTest, ScalarsAreStoredInTheirOwnKind) {
  // SQLite has no boolean kind, so true and false come back as the integers 1 and 0; the other
  // values return as they went in.
  const struct {
    Json given;
    Json read_back;
    const char* stored_type;
  } cases[] = {
      {nullptr, nullptr, "null"},
      {true, 1, "integer"},
      {false, 0, "integer"},
      {42, 42, "integer"},
      {-7, -7, "integer"},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       "integer"},
      {2.5, 2.5, "real"},
      {100.0, 100.0, "real"},
      {"12", "12", "text"},
      {"pl\xC3\xA4nt \xF0\x9F\x8C\xB1", "pl\xC3\xA4nt \xF0\x9F\x8C\xB1", "text"},
      {"", "", "text"},
  };
  Connection connection = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    auto cursor = connection.cursor();
    // Each case inserts the same key 'x', which the UNIQUE column would refuse a second time.
    cursor.execute("DELETE FROM t");
    cursor.execute("INSERT INTO t (k, v) VALUES ('x', ?)", {c.given});
    const auto row = cursor.execute("SELECT v, typeof(v) FROM t").fetchone();
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0], c.read_back);
    // The kind is compared apart from the value, so that 100.0 read back as an integer 100 does
    // not pass on numeric equality.
    EXPECT_EQ((*row)[0].type(), c.read_back.type());
    EXPECT_EQ((*row)[1], c.stored_type);
  }
}

TEST_F(SqliteTest, ValuesThatCannotBeStoredAreRefusedBeforeTheStatementRuns) {
  const struct {
    Json value;
    bool database_error;
  } cases[] = {
      {Json::array({1, 2}), true},
      {Json{{"a", 1}}, true},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {std::numeric_limits<double>::infinity(), false},
      {-std::numeric_limits<double>::infinity(), false},
  };
  Connection connection = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto insert = [&] {
      connection.cursor().execute("INSERT INTO t (k, v) VALUES (?, ?)", {"k", c.value});
    };
    if (c.database_error) {
      EXPECT_THROW(insert(), DatabaseError);
    } else {
      EXPECT_THROW(insert(), InvalidValueError);
    }
    // The insert would have begun a transaction, so its absence shows that parameters are checked
    // before that step too.
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(count(connection), 0);
  }
  try {
    connection.cursor().execute("INSERT INTO t (k, v) VALUES (?, ?)", {"k", Json::array()});
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& error) {
    // Parameters are counted from 1: "k" is the first and the array the second.
    EXPECT_STREQ(error.what(), "Error binding parameter 2: type 'list' is not supported");
  }
}

TEST_F(SqliteTest, RowCountsAndRowIdsAreThoseOfTheLastStatement) {
  Connection connection = open();
  auto cursor = connection.cursor();
  EXPECT_EQ(cursor.lastrowid(), 0);
  cursor.execute("INSERT INTO n (v) VALUES (?)", {"first"});
  EXPECT_EQ(cursor.rowcount(), 1);
  EXPECT_EQ(cursor.lastrowid(), 1);
  cursor.execute("INSERT INTO n (v) VALUES (?)", {"second"});
  EXPECT_EQ(cursor.lastrowid(), 2);

  cursor.execute("UPDATE n SET v = 'changed'");
  EXPECT_EQ(cursor.rowcount(), 2);
  EXPECT_EQ(cursor.lastrowid(), 2);  // only an insert moves it
  // A change that matches no row counts 0, which differs from the -1 of a SELECT, where no count
  // applies.
  cursor.execute("DELETE FROM n WHERE id = ?", {99});
  EXPECT_EQ(cursor.rowcount(), 0);
  cursor.execute("SELECT * FROM n");
  EXPECT_EQ(cursor.rowcount(), -1);
}

TEST_F(SqliteTest, RowsComeInTheFormOfTheFactorySetBeforeTheCursor) {
  Connection connection = open();
  connection.cursor().execute("INSERT INTO n (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  // A cursor keeps the factory in force when it was made: this one goes on giving arrays after the
  // connection is switched to maps.
  auto tuples = connection.cursor();
  connection.set_row_factory(dict_factory);
  auto maps = connection.cursor();

  EXPECT_EQ(*tuples.execute("SELECT v, id FROM n WHERE id = 1").fetchone(), Json::array({"a", 1}));
  const Json row = *maps.execute("SELECT v, id FROM n WHERE id = 1").fetchone();
  EXPECT_EQ(row.dump(), R"({"v":"a","id":1})");  // column order kept

  maps.execute("SELECT id FROM n ORDER BY id");
  EXPECT_EQ(maps.fetchone()->at("id"), 1);
  // fetchone took id 1, so fetchall returns only ids 2 and 3. After that the cursor is exhausted
  // and gives an empty optional and an empty list instead of an error.
  const auto rest = maps.fetchall();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].at("id"), 3);
  EXPECT_FALSE(maps.fetchone());
  EXPECT_TRUE(maps.fetchall().empty());
}

TEST_F(SqliteTest, ARepeatedStatementFollowsASchemaChange) {
  Connection connection = open();
  connection.set_row_factory(dict_factory);
  connection.cursor().execute("INSERT INTO t (k, v) VALUES ('a', 1)");
  // The other connection's ALTER TABLE needs the write lock, which an uncommitted insert would
  // still hold.
  connection.commit();
  auto cursor = connection.cursor();
  EXPECT_EQ(cursor.execute("SELECT * FROM t").fetchall().size(), 1u);

  Connection other = open();
  other.execute_script("ALTER TABLE t ADD COLUMN w DEFAULT 'new'");
  // The SQL text is the same as before the change, so a statement kept from the first run must be
  // prepared anew to show column w and its default.
  EXPECT_EQ(*cursor.execute("SELECT * FROM t").fetchone(),
            Json({{"k", "a"}, {"v", 1}, {"w", "new"}}));
}

TEST_F(SqliteTest, EveryFailureIsADatabaseErrorWithSqlitesMessage) {
  Connection connection = open();
  // Left uncommitted on purpose: the row triggers the UNIQUE failure below, and its survival shows
  // that no failed statement rolled the transaction back.
  connection.cursor().execute("INSERT INTO t (k) VALUES ('dup')");
  const struct {
    const char* sql;
    std::vector<Json> params;
    const char* message;
  } cases[] = {
      {"SELECT * FROM missing", {}, "no such table: missing"},
      {"INSERT INTO t (k) VALUES (?)", {"dup"}, "UNIQUE constraint failed: t.k"},
      {"SELECT * FROM t WHERE k = ?",
       {},
       "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 "
       "supplied."},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      connection.cursor().execute(c.sql, c.params);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // The failed statements leave the connection usable, with its transaction intact.
  EXPECT_EQ(count(connection), 1);
  connection.commit();

  connection.close();
  // A closed connection fails as soon as a cursor is asked for, before any SQL is given.
  EXPECT_THROW(connection.cursor(), DatabaseError);
  EXPECT_THROW(Connection::open(scratch_ / "no/such/folder/x.db"), DatabaseError);
}

}  // namespace
}  // namespace ravik::db
