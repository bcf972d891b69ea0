/*
 * Runs the handle, chat, participant and message steps of an import on small hand-made source
 * databases and checks the rows they leave in the library. Each test starts with a new library
 * that holds one import row, and the steps write under that import's id. Handles and chats are
 * read first, because their results are handed to the participant and message steps to resolve the
 * source's ROWIDs. Several tests loop over variants of a source in the same library, so they
 * delete the earlier rows at the start of each round.
 */
#include "corvane/sms_ingest/handles_chats.hpp"

#include "corvane/sms_ingest/messages.hpp"

#include <gtest/gtest.h>

#include "corvane/store/library_file.hpp"
#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

using testing::make_database;
using testing::Row;
using testing::rows;

class HandlesAndChats : public ::testing::Test {
 protected:
  void SetUp() override {
    auto library = store::open_library(dir_ / "library.sqlite3");
    ASSERT_TRUE(library.has_value()) << library.error().display();
    library_ = std::move(*library);
    // The steps are all called with the id 'import-1', so its row is put in place before any of
    // them runs.
    ASSERT_TRUE(
        library_.exec("INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, "
                      "ingest_status, imported_at_ms) VALUES ('import-1', '/b', '/b/sms', 'x', 'ready', 1)"));
  }

  // The handles, chats and then messages of `source`, as the import takes them.
  IngestResult<MessageMap> import_messages(corvane::sqlite::Connection& source) {
    // The order matters: messages need the results of both earlier steps. The first step that
    // fails ends the run, and its error is returned unchanged.
    auto handles = ingest_handles(source, library_, "import-1");
    if (!handles) return std::unexpected(handles.error());
    auto chats = ingest_chats(source, library_, "import-1");
    if (!chats) return std::unexpected(chats.error());
    // Stays false, and the progress callback is empty, so the message step is neither cancelled
    // nor observed.
    std::atomic<bool> cancel{false};
    return ingest_messages(source, library_, "import-1", *chats, *handles, 42, kMessageSpanWithoutMedia, cancel,
                           ProgressCallback{});
  }

  // Declared before library_: members are destroyed in reverse order, so the connection closes
  // before the folder object goes away.
  corvane::TempDir dir_ = testing::make_temp_dir();
  corvane::sqlite::Connection library_;
};

TEST_F(HandlesAndChats, HandleValuesAndTheirNormalizedForm) {
  // A NULL id falls back to the ROWID as text, so row -5 gets "-5" for both value and normalized
  // form.
  auto source = make_database(dir_ / "sms.db",
                              "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);"
                              "INSERT INTO handle VALUES (-5, NULL), (7, ' \xc3\x89lodie@EXAMPLE.fr\t'),"
                              " (8, '\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91');");
  auto handles = ingest_handles(source, library_, "import-1");
  ASSERT_TRUE(handles.has_value()) << handles.error().display();
  EXPECT_EQ(handles->size(), 3u);
  // The value keeps the source text untouched, with its leading space and trailing tab. Only the
  // normalized form is trimmed and lowercased, letters outside ASCII included.
  EXPECT_EQ(rows(library_, "SELECT source_handle_id, value, normalized_value FROM handles ORDER BY id"),
            (std::vector<Row>{
                {"-5", "-5", "-5"},
                {"7", " \xc3\x89lodie@EXAMPLE.fr\t", "\xc3\xa9lodie@example.fr"},
                {"8", "\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1"}}));
}

TEST_F(HandlesAndChats, ValuesOfAnotherKindFailTheStep) {
  // The id column has no declared type on purpose: SQLite then stores the number as an integer,
  // while a TEXT column would turn it into text and the step would have nothing to refuse.
  auto source = make_database(dir_ / "sms.db",
                              "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id);"
                              "INSERT INTO handle VALUES (1, 15550100123);");
  auto handles = ingest_handles(source, library_, "import-1");
  ASSERT_FALSE(handles.has_value());
  EXPECT_EQ(handles.error().kind, IngestError::Kind::Sqlite);

  // A source without a chat table fails with the same kind of error; it is not taken for a source
  // with no chats.
  auto no_table = make_database(dir_ / "empty.db", "CREATE TABLE other (x);");
  auto chats = ingest_chats(no_table, library_, "import-1");
  ASSERT_FALSE(chats.has_value());
  EXPECT_EQ(chats.error().kind, IngestError::Kind::Sqlite);
}

TEST_F(HandlesAndChats, ChatServiceFallsBackToTheOlderColumn) {
  // With a service column its value is used; with only an unrelated column the service name is
  // NULL, although that column also holds 'SMS'.
  for (const auto& [columns, expected] : {std::pair<std::string, Row>{"service TEXT", {"SMS"}},
                                          std::pair<std::string, Row>{"other TEXT", {std::nullopt}}}) {
    SCOPED_TRACE(columns);
    // The length of the column text keeps the file names apart: sms-12.db and sms-10.db.
    const auto path = dir_ / ("sms-" + std::to_string(columns.size()) + ".db");
    auto source = make_database(
        path, "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, " + columns + "); INSERT INTO chat VALUES (1, 'SMS');");
    ASSERT_TRUE(library_.exec("DELETE FROM chats"));
    auto chats = ingest_chats(source, library_, "import-1");
    ASSERT_TRUE(chats.has_value()) << chats.error().display();
    EXPECT_EQ(rows(library_, "SELECT service_name FROM chats"), std::vector<Row>{expected});
  }
}

TEST_F(HandlesAndChats, ParticipantsSkipUnknownRowsAndMetricsCoverEmptyChats) {
  // Of chat 1's links, the repeated (1, 1) counts once, (1, 2) counts, and (1, 9) names no known
  // handle, which makes 2 participants. (9, 1) names no known chat and is skipped. Chat 2 has one
  // participant.
  auto source = make_database(dir_ / "sms.db",
                              "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);"
                              "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, chat_identifier TEXT, display_name TEXT);"
                              "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);"
                              "INSERT INTO handle VALUES (1, 'a'), (2, 'b');"
                              "INSERT INTO chat VALUES (1, 'one', NULL), (2, 'two', '');"
                              "INSERT INTO chat_handle_join VALUES (1, 1), (1, 1), (1, 2), (1, 9), (9, 1), (2, 2);");
  auto handles = ingest_handles(source, library_, "import-1");
  ASSERT_TRUE(handles.has_value());
  auto chats = ingest_chats(source, library_, "import-1");
  ASSERT_TRUE(chats.has_value());
  ASSERT_TRUE(ingest_chat_handles(source, library_, *chats, *handles));
  ASSERT_TRUE(update_chat_metrics(library_, "import-1", {}));
  // A NULL display name falls back to the chat identifier 'one', but an empty one is kept as it
  // is. Chats without messages get a count of 0 and NULL times.
  EXPECT_EQ(rows(library_,
                 "SELECT source_chat_id, display_name, participant_count, message_count, first_message_at_ms, "
                 "last_message_at_ms, has_attachments, has_reactions FROM chats ORDER BY source_chat_id"),
            (std::vector<Row>{{"1", "one", "2", "0", std::nullopt, std::nullopt, "0", "0"},
                              {"2", "", "1", "0", std::nullopt, std::nullopt, "0", "0"}}));
}

TEST_F(HandlesAndChats, MessageMapAnswersFromTheImportsRows) {
  // The message table has only ROWID and date, so the step must cope without the other columns.
  // The dates do not follow the ROWIDs, so a lookup that relied on date order would give wrong
  // ids.
  auto source = make_database(dir_ / "sms.db",
                              "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);"
                              "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY);"
                              "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, date INTEGER);"
                              "INSERT INTO message VALUES (10, 5), (20, 1), (30, 3);");
  auto map = import_messages(source);
  ASSERT_TRUE(map.has_value()) << map.error().display();
  EXPECT_EQ(map->size(), 3u);
  for (const int rowid : {10, 20, 30}) {
    auto id = map->find(rowid);
    ASSERT_TRUE(id.has_value());
    // An absent id becomes -1 here, so the comparison fails with a readable value instead of
    // reading an empty optional.
    EXPECT_EQ(testing::cell(id->value_or(-1)),
              testing::scalar(library_, "SELECT id FROM messages WHERE source_message_id = " + std::to_string(rowid)));
  }
  // An unknown ROWID is a successful lookup with no value, distinct from a lookup that failed.
  auto missing = map->find(99);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
}

// A message held by several chats belongs to the one with the lowest ROWID, whether sms.db has an
// index to look that up by message or the links have to be grouped first.
TEST_F(HandlesAndChats, MessagesTakeTheirLowestChatWithOrWithoutAnIndexOfLinks) {
  // The partial index leaves out links to chats 1 and 2. An import that relied on it would miss
  // the link from chat 2 to message 10 and pick chat 3.
  for (const std::string index : {"", "CREATE INDEX links_by_message ON chat_message_join(message_id);",
                                  "CREATE INDEX partial_links ON chat_message_join(message_id) WHERE chat_id > 2;"}) {
    SCOPED_TRACE(index);
    // Messages go before chats because their chat_id refers to chat rows.
    ASSERT_TRUE(library_.exec("DELETE FROM messages; DELETE FROM chats"));
    auto source = make_database(dir_ / ("links-" + std::to_string(index.size()) + ".db"),
                                "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);"
                                "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY);"
                                "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, date INTEGER);"
                                "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, "
                                "PRIMARY KEY (chat_id, message_id));" +
                                    index +
                                    "INSERT INTO chat VALUES (1), (2), (3);"
                                    "INSERT INTO message VALUES (10, 1), (20, 2), (30, 3);"
                                    "INSERT INTO chat_message_join VALUES (3, 10), (2, 10), (3, 20), (9, 20);");
    auto map = import_messages(source);
    ASSERT_TRUE(map.has_value()) << map.error().display();
    // Message 10 is linked to chats 3 and 2 and takes 2; message 20 is linked to 3 and to 9, which
    // does not exist, and takes 3. Message 30 has no link, and the LEFT JOIN keeps it in the
    // result with a NULL chat.
    EXPECT_EQ(rows(library_,
                   "SELECT m.source_message_id, c.source_chat_id FROM messages m LEFT JOIN chats c ON c.id = m.chat_id "
                   "ORDER BY m.id"),
              (std::vector<Row>{{"10", "2"}, {"20", "3"}, {"30", std::nullopt}}));
  }
}

// Messages are read a few hundred ahead of the writes: a row that cannot be read stops the stage with
// its own error once the rows before it are written, whichever batch it falls in, and none after it.
TEST_F(HandlesAndChats, AnUnreadableMessageStopsTheStageAfterTheRowsBeforeIt) {
  // The bad row is the first, the last of the 700, or one of two neighbours in between.
  for (const int bad : {1, 256, 257, 700}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(library_.exec("DELETE FROM messages"));
    // SQLite keeps 'yes' as text even in an INTEGER column, because it does not convert to a
    // number. That makes exactly one row unreadable as an integer, while the insert itself
    // succeeds.
    auto source = make_database(
        dir_ / ("sms-" + std::to_string(bad) + ".db"),
        "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);"
        "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY);"
        "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT, is_from_me INTEGER, date INTEGER);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
        "INSERT INTO message SELECT i, 'message ' || i, IIF(i = " +
            std::to_string(bad) + ", 'yes', 0), i FROM n;");
    auto map = import_messages(source);
    ASSERT_FALSE(map.has_value());
    EXPECT_NE(map.error().display().find("expected integer"), std::string::npos) << map.error().display();
    // ROWIDs run from 1 without gaps, so a count and a maximum that both equal bad - 1 show that
    // every earlier row was written and no later one. For 257 both are 256; for 1 the table is
    // empty, where COUNT gives 0 and MAX gives NULL.
    EXPECT_EQ(rows(library_, "SELECT COUNT(*), MAX(source_message_id) FROM messages"),
              (std::vector<Row>{{std::to_string(bad - 1),
                                 bad > 1 ? std::optional<std::string>(std::to_string(bad - 1)) : std::nullopt}}));
  }
}

}  // namespace
}  // namespace corvane::sms_ingest
