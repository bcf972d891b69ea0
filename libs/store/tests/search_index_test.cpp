// The search entries an import writes a part at a time: every message of the import once, none of
// another import again, in as many parts as its ids ask for.
#include "corvane/store/search_index.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvane/common/temp_dir.hpp"
#include "corvane/store/library_file.hpp"
#include "store_test_support.hpp"

namespace {

using corvane::TempDir;
using corvane::sqlite::Connection;
using namespace corvane::store;
using namespace corvane::store::testing;

// With three ids to a part, ten messages split into 3, 3, 3 and 1, so the last part is a short
// one.
constexpr int kNewMessages = 10;

// Adds the import's own row even when count is 0. The texts run "new number0", "new number1" and
// so on, so one search for the word finds the whole import. Both strings go into the SQL unescaped
// and must not contain a single quote. A failed ASSERT leaves only this helper, not the test that
// called it.
void insert_messages(Connection& db, const std::string& import_id, int count, const std::string& word) {
  ASSERT_TRUE(db.exec("INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
                      "imported_at_ms) VALUES ('" +
                      import_id + "', '/b', '/b/sms.db', 'modern', 'ingesting', 1)")
                  .has_value());
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(db.exec("INSERT INTO messages (import_id, source_message_id, text, timestamp_utc_ms, created_at_ms) "
                        "VALUES ('" +
                        import_id + "', " + std::to_string(i + 1) + ", '" + word + " number" + std::to_string(i) +
                        "', 10, 10)")
                    .has_value());
  }
}

TEST(DeferredSearchIndex, WritesEachMessageOfTheImportOnceInPartsOfTheIdsAskedFor) {
  struct Case {
    const char* name;
    std::int64_t part_ids;
    int earlier_messages;   // of another import, indexed by the triggers before
    bool highest_id_taken;  // an earlier message holds the largest id: new ids are random
    // The call that answers false is counted too, and it may itself write the last part: ten
    // messages in parts of three take 4 calls, not 5.
    int expected_calls;     // until index_next answers false
  };
  const Case cases[] = {
      {"one id a part, into an empty table", 1, 0, false, kNewMessages},
      {"three ids a part, the last part shorter", 3, 3, false, 4},
      {"the whole import in one part exactly", kNewMessages, 3, false, 1},
      {"a part larger than the import", 1000, 3, false, 1},
      {"random ids: everything at once", 3, 3, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.has_value());
    auto opened = open_library(dir->path() / "library.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    Connection& db = *opened;
    insert_messages(db, "imp-earlier", c.earlier_messages, "earlier");
    if (c.highest_id_taken) {
      // This is the largest 64-bit rowid. SQLite cannot number the next row one higher, so it
      // picks unused ids at random. The row with id 1 has to exist for this, so such a case needs
      // at least one earlier message.
      ASSERT_TRUE(db.exec("UPDATE messages SET id = 9223372036854775807 WHERE id = 1").has_value());
    }

    ASSERT_TRUE(db.exec("BEGIN").has_value());
    {
      // Begun after the earlier import is in place and before the new messages are inserted. The
      // enclosing block destroys the index before COMMIT, so its whole life falls inside the
      // transaction.
      auto index = DeferredSearchIndex::begin(db);
      ASSERT_TRUE(index.has_value()) << index.error().display();
      insert_messages(db, "imp-new", kNewMessages, "new");
      int calls = 0;
      for (;;) {
        auto more = index->index_next("imp-new", c.part_ids);
        ASSERT_TRUE(more.has_value()) << more.error().display();
        ++calls;
        if (!*more) break;
        // No case needs more than ten calls, so reaching 100 means index_next keeps answering
        // true. The assertion then ends the test instead of looping forever.
        ASSERT_LT(calls, 100) << "the parts never end";
      }
      EXPECT_EQ(calls, c.expected_calls);
      // Asking again after false must stay false, and the counts below would show any entry this
      // extra call wrote twice.
      auto again = index->index_next("imp-new", c.part_ids);
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(*again);
    }
    ASSERT_TRUE(db.exec("COMMIT").has_value());

    // The two words keep the imports apart: an entry missing or doubled in either one changes its
    // count.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM message_search WHERE message_search MATCH 'new'"),
              std::to_string(kNewMessages));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM message_search WHERE message_search MATCH 'earlier'"),
              std::to_string(c.earlier_messages));
    // Every message has exactly the entry its text gives, none twice.
    EXPECT_TRUE(db.exec("INSERT INTO message_search(message_search) VALUES('integrity-check')").has_value());
  }
}

}  // namespace
