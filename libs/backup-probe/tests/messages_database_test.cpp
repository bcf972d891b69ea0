// A Messages database is read as conversations only when it has the tables they are made of;
// which ones it lacks is told from its table list alone.
#include "corvane/backup_probe/messages_database.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::backup_probe::missing_conversation_tables;
using corvane::backup_probe::ProbeError;
using Tables = std::vector<std::string>;

// Each test gets its own folder, created when the fixture object is constructed.
class MessagesDatabase : public ::testing::Test {
 protected:
  // A database file in the test's folder with `sql` run on it.
  fs::path database(const std::string& name, const std::string& sql) {
    const fs::path path = dir_.path() / name;
    auto db = corvane::sqlite::Connection::open_read_write(path);
    // EXPECT is used because ASSERT expands to a bare return, which won't compile in a function
    // that returns a path. Hence the separate check before `db` is used.
    EXPECT_TRUE(db.has_value());
    if (db) {
      EXPECT_TRUE(db->exec(sql).has_value()) << sql;
    }
    // The connection goes out of scope here, so it is closed before the code under test opens the
    // same file.
    return path;
  }

  corvane::TempDir dir_ = corvane::TempDir::create("probe-messages-test-").value();
};

TEST_F(MessagesDatabase, NamesTheConversationTablesItLacks) {
  const std::string message = "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, date INTEGER);";
  const std::string handle = "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);";
  const std::string chat = "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY);";
  const std::string join = "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER);";
  struct Case {
    const char* name;
    std::string sql;
    Tables missing;
  };
  // The vectors are compared in order, so a result must list chat, handle, then chat_message_join.
  // The empty database lacks message too, yet message is not in the expected list: its absence
  // isn't reported.
  const Case cases[] = {
      {"all of them", message + handle + chat + join, {}},
      {"only message and handle", message + handle, {"chat", "chat_message_join"}},
      {"no chat", message + handle + join, {"chat"}},
      {"no handle", message + chat + join, {"handle"}},
      {"no join", message + handle + chat, {"chat_message_join"}},
      {"empty database", "", {"chat", "handle", "chat_message_join"}},
      {"a view is no table", message + handle + join + "CREATE VIEW chat AS SELECT 1 AS ROWID;", {"chat"}},
  };
  // Numbers the files so that each case starts from a new database; on a reused one, CREATE TABLE
  // would fail for a table that already exists.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = database("case-" + std::to_string(n++) + ".db", c.sql);
    auto missing = missing_conversation_tables(dir_.path(), path);
    ASSERT_TRUE(missing.has_value()) << missing.error().display();
    EXPECT_EQ(*missing, c.missing);
  }
}

TEST_F(MessagesDatabase, AFileThatIsNoDatabaseIsAnError) {
  const fs::path path = dir_.path() / "sms.db";
  // 4096 bytes of text carry no SQLite header, so SQLite itself rejects the file and its wording
  // follows the "sqlite error: " prefix.
  std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
  auto missing = missing_conversation_tables(dir_.path(), path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProbeError::Kind::Sqlite);
  EXPECT_EQ(missing.error().display(), "sqlite error: file is not a database");
}

}  // namespace
