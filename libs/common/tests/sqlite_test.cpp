/*
 * Exercises the SQLite wrapper against real database files, checking transactions, statement
 * binding, read-only opening and SQL quoting. Each database test creates its own temporary
 * directory and opens a connection inside it, so no rows or files pass between tests. Inner scopes
 * matter here: leaving one ends a transaction or connection, and the assertions after it examine
 * what remains. The quoting test needs no database.
 */
#include "corvane/common/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "corvane/common/temp_dir.hpp"

namespace fs = std::filesystem;
using corvane::TempDir;
using corvane::sqlite::Connection;
using corvane::sqlite::Transaction;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The table name is joined into the SQL unquoted, so it must be a plain identifier. Checks use
// EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
std::int64_t count_rows(Connection& db, const std::string& table) {
  auto stmt = db.prepare("SELECT count(*) FROM " + table);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->step().value());
  return stmt->column_int64(0);
}

}  // namespace

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  auto dir = TempDir::create().value();
  auto db = Connection::open_read_write(dir / "t.db").value();
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER)").has_value());
  {
    auto tx = Transaction::begin(db).value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").has_value());
  }
  // The first scope ended without a commit, so its inserted row must be gone and the connection
  // must be free to begin again.
  EXPECT_EQ(count_rows(db, "t"), 0);
  EXPECT_FALSE(db.in_transaction());
  {
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate).value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").has_value());
    ASSERT_TRUE(tx.commit().has_value());
  }
  EXPECT_EQ(count_rows(db, "t"), 1);
}

TEST(SqliteStatement, BindsValuesAndReportsBindErrorsAtStep) {
  auto dir = TempDir::create().value();
  auto db = Connection::open_read_write(dir / "t.db").value();
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n TEXT)").has_value());
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)").value();
  // The explicit length 3 keeps the embedded NUL; building the string from the literal alone would
  // stop at "a". The value 2^40 does not fit in 32 bits, so a narrowing bind or read would show.
  insert.bind(1, std::int64_t{1} << 40).bind(2, std::string("a\0b", 3)).bind_blob(3, {});
  insert.bind(4, std::optional<std::string>{});
  ASSERT_TRUE(insert.run().has_value());

  auto select = db.prepare("SELECT i, s, typeof(b), length(b), n FROM t").value();
  ASSERT_TRUE(select.step().value());
  // Result columns count from 0, whereas the bound parameters above count from 1.
  EXPECT_EQ(select.column_int64(0), std::int64_t{1} << 40);
  EXPECT_EQ(select.column_text(1), std::string("a\0b", 3));
  EXPECT_EQ(select.column_text(2), "blob");  // an empty blob stays a blob, not NULL
  EXPECT_EQ(select.column_int64(3), 0);
  EXPECT_FALSE(select.column_optional_text(4).has_value());

  auto bad = db.prepare("SELECT ?1").value();
  // The statement has one parameter, so index 7 is out of range; bind returns no result to check
  // here, and the error surfaces at step.
  bad.bind(7, 1);
  auto stepped = bad.step();
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error().message, "column index out of range");
}

TEST(SqliteConnection, ReadOnlyImmutableOpenWritesNothingBesideAWalDatabase) {
  auto dir = TempDir::create().value();
  // Characters that URIs reserve must survive the trip into the file: URI.
  const fs::path folder = dir / "odd ?#% name";
  fs::create_directories(folder);
  const fs::path file = folder / "wal.db";
  {
    auto db = Connection::open_read_write(file).value();
    ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (42);").has_value());
  }
  const auto before = names_in(folder);
  // SQLite removes the WAL side files when the last connection closes cleanly, so the baseline
  // must hold only the database itself.
  ASSERT_EQ(before, std::set<std::string>{"wal.db"});

  auto ro = Connection::open_read_only_immutable(file);
  ASSERT_TRUE(ro.has_value()) << ro.error().message;
  EXPECT_EQ(count_rows(*ro, "t"), 1);
  EXPECT_FALSE(ro->exec("INSERT INTO t VALUES (1)").has_value());
  ro->close();
  EXPECT_EQ(names_in(folder), before);
}

TEST(SqliteQuoting, DoublesTheQuoteCharacter) {
  struct Case {
    std::string in, identifier, literal;
  };
  // Only the enclosing quote character is doubled: a"b changes as an identifier but not as a
  // literal, and it's does the reverse.
  const Case cases[] = {
      {"plain", "\"plain\"", "'plain'"},
      {"a\"b", "\"a\"\"b\"", "'a\"b'"},
      {"it's", "\"it's\"", "'it''s'"},
      {"", "\"\"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::sqlite::quote_identifier(c.in), c.identifier);
    EXPECT_EQ(corvane::sqlite::quote_literal(c.in), c.literal);
  }
}
