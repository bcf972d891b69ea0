/*
 * Checks how the generation of an sms.db is told from its tables and columns, and how queries cope
 * with columns it lacks. Small databases are built from SQL and passed to the probe functions,
 * whose answers are compared directly. The last part checks that a failing query comes back as an
 * error value.
 */
#include "corvane/sms_ingest/schema_probe.hpp"

#include <gtest/gtest.h>

#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

using testing::make_database;

// The tables are weighed before the column: the second case has both recently_deleted and
// thread_originator_guid and still counts as iOS 16. With no sign at all, even without a message
// table, the answer is the oldest generation, not an error.
TEST(SchemaProbe, DetectsTheGenerationFromTablesAndColumns) {
  struct Case {
    const char* name;
    const char* sql;
    std::string_view expected;
  };
  const Case cases[] = {
      {"recoverable join wins over columns",
       "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, date INTEGER);"
       "CREATE TABLE chat_recoverable_message_join (chat_id INTEGER, message_id INTEGER);",
       kSchemaIos16Plus},
      {"recently_deleted alone",
       "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, date INTEGER, thread_originator_guid TEXT);"
       "CREATE TABLE recently_deleted (ROWID INTEGER PRIMARY KEY);",
       kSchemaIos16Plus},
      {"a view of that name is no table",
       "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, date INTEGER);"
       "CREATE VIEW recently_deleted AS SELECT 1;",
       kSchemaIos13OrOlder},
      {"thread originator column", "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, thread_originator_guid TEXT);",
       kSchemaIos14To15},
      {"column in another case does not count",
       "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, Thread_Originator_Guid TEXT);", kSchemaIos13OrOlder},
      {"no message table at all", "CREATE TABLE other (x);", kSchemaIos13OrOlder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, as they all use the same file name.
    auto dir = testing::make_temp_dir();
    auto db = make_database(dir / "sms.db", c.sql);
    auto variant = detect_schema_variant(db);
    ASSERT_TRUE(variant.has_value()) << variant.error().display();
    EXPECT_EQ(*variant, c.expected);
  }
}

TEST(SchemaProbe, ColumnsAreMatchedExactlyAndMissingOnesReadAsNull) {
  auto dir = testing::make_temp_dir();
  auto db = make_database(dir / "sms.db",
                          "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT);"
                          "CREATE VIEW chat_handle_join AS SELECT 1 AS chat_id, 2 AS handle_id;");
  EXPECT_EQ(table_has_column(db, "message", "text"), true);
  // SQLite itself ignores case in names, so the probe is stricter than the engine here.
  EXPECT_EQ(table_has_column(db, "message", "Text"), false);
  EXPECT_EQ(table_has_column(db, "missing", "text"), false);
  EXPECT_EQ(table_exists(db, "message"), true);
  EXPECT_EQ(table_exists(db, "Message"), false);
  EXPECT_EQ(table_exists(db, "chat_handle_join"), false);
  EXPECT_EQ(column_or_null(db, "message", "text"), "text");
  // The answer is SQL text to place in a select list, so an absent column reads as NULL and the
  // query still prepares. The prefixed form leaves the alias off NULL, as "m.NULL" would name a
  // column.
  EXPECT_EQ(column_or_null(db, "message", "subject"), "NULL");
  EXPECT_EQ(column_prefixed_or_null(db, "message", "text", "m"), "m.text");
  EXPECT_EQ(column_prefixed_or_null(db, "message", "subject", "m"), "NULL");
  EXPECT_EQ(total_message_rows(db), 0);

  auto no_message = make_database(dir / "empty.db", "CREATE TABLE other (x);");
  auto count = total_message_rows(no_message);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().kind, IngestError::Kind::Sqlite);
  // rfind from position 0 can match just at the start, so this is a prefix check that leaves the
  // engine's own wording open.
  EXPECT_EQ(count.error().display().rfind("sqlite error: ", 0), 0u) << count.error().display();
}

}  // namespace
}  // namespace corvane::sms_ingest
