/*
 * Checks how reactions stored as messages are turned into rows of the reactions table, from the
 * two text helpers up to whole links in a library. One route calls ingest_reactions on messages
 * already written. The other drives a ReactionCollector as a writer would: expect or observe tells
 * it of the reactions, wants asks whether a guid is a possible target, found or found_marked hands
 * over the targets, and link writes the rows. Both routes are judged by the database afterwards:
 * the links, their order and the has_reactions flags.
 */
#include "corvane/sms_ingest/reactions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "corvane/store/library_file.hpp"
#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

using testing::Row;
using testing::rows;

// The number is read after trimming blanks at both ends, with one optional sign, and must use up
// the whole text. So " 2001\t" and "+3005" are codes, while "2000.0", "20 01" and "+-2000" are
// not. The twenty nines exceed a 64-bit integer and must give nothing rather than a wrapped value.
TEST(Reactions, CodesParseAsTrimmedSignedIntegers) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"2000", "love"},
      {"2001", "like"},
      {" 2001\t", "like"},
      {"2002", "dislike"},
      {"2003", "laugh"},
      {"2004", "emphasize"},
      {"2005", "question"},
      {"3000", "removed_love"},
      {"+3005", "removed_question"},
      {"3001", "removed_like"},
      {"3004", "removed_emphasize"},
      {"2006", std::nullopt},
      {"0", std::nullopt},
      {"word", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-2000", std::nullopt},
      {"-2000", std::nullopt},
      {"2000.0", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"20 01", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(reaction_type_for_code(text), expected) << "'" << text << "'";
  }
}

// Candidates run from the whole trimmed guid to its shortest part, and their order decides which
// target wins when several exist. "p:0/G" gives itself, then "0/G" without the prefix, then "G"
// after the last slash. Empty parts are dropped: "p: " trims to "p:", which has nothing after its
// prefix.
TEST(Reactions, TargetGuidCandidatesInOrder) {
  using List = std::vector<std::string>;
  const std::pair<const char*, List> cases[] = {
      {"p:0/G", {"p:0/G", "0/G", "G"}},
      {"P:1/G", {"P:1/G", "1/G", "G"}},
      {"bp:G", {"bp:G", "G"}},
      {"BP:G", {"BP:G", "G"}},
      {"Bp:G", {"Bp:G"}},  // both letters of one case only
      {" G ", {"G"}},
      {"p:G", {"p:G", "G"}},
      {"a/b/", {"a/b/"}},  // nothing after the last slash
      {"p: ", {"p:"}},
      {"", {}},
  };
  for (const auto& [guid, expected] : cases) {
    EXPECT_EQ(target_guid_candidates(guid), expected) << "'" << guid << "'";
  }
}

// Gives each test a new library with two imports, so that a link or flag reaching across imports
// would show.
class ReactionLinking : public ::testing::Test {
 protected:
  void SetUp() override {
    auto library = store::open_library(dir_ / "library.sqlite3");
    ASSERT_TRUE(library.has_value()) << library.error().display();
    db_ = std::move(*library);
    for (const char* id : {"import-a", "import-b"}) {
      ASSERT_TRUE(db_.exec(std::string("INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, "
                                       "ingest_status, imported_at_ms) VALUES ('") +
                           id + "', '/b', '/b/sms', 'ios_14_15', 'ready', 1)"));
    }
  }

  // Writes one message row directly, bypassing the ingest code. The ASSERT lines return from this
  // helper alone, so after a failure the calling test still runs on, already marked as failed.
  void message(const char* import_id, int source_id, const char* guid, const char* assoc_guid, const char* assoc_type,
               std::int64_t time_ms, int has_reactions = 0) {
    auto stmt = db_.prepare(
        "INSERT INTO messages (import_id, source_message_id, guid, associated_message_guid, "
        "associated_message_type, from_me, has_reactions, timestamp_utc_ms, created_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0)");
    ASSERT_TRUE(stmt.has_value());
    // A null pointer has to become an empty optional here, because building a std::string from
    // nullptr is undefined.
    stmt->bind(1, import_id)
        .bind(2, source_id)
        .bind(5, assoc_type ? std::optional<std::string>(assoc_type) : std::nullopt);
    stmt->bind(3, guid ? std::optional<std::string>(guid) : std::nullopt);
    stmt->bind(4, assoc_guid ? std::optional<std::string>(assoc_guid) : std::nullopt);
    // Odd source ids count as sent by the owner, which is where the expected actor_from_me values
    // come from: reaction 3 gives 1, reaction 4 gives 0.
    stmt->bind(6, source_id % 2).bind(7, has_reactions).bind(8, time_ms);
    ASSERT_TRUE(stmt->run());
  }

  // Members are destroyed in reverse order, so the connection declared below goes before the
  // directory that holds its file.
  corvane::TempDir dir_ = testing::make_temp_dir();
  corvane::sqlite::Connection db_;
};

TEST_F(ReactionLinking, LinksWithinTheImportInTimeOrder) {
  message("import-a", 1, "G1", nullptr, "0", 100);
  message("import-a", 2, "G2", nullptr, "0", 200);
  message("import-a", 3, "R3", "p:0/G2", "2001", 900);  // later in time, earlier id
  message("import-a", 4, "R4", "bp:G1", " 3000 ", 300);
  message("import-a", 5, "R5", "p:0/R5", "2000", 400);  // aimed at itself
  message("import-a", 6, "R6", "p:0/GB", "2000", 500);  // a guid of the other import only
  message("import-a", 7, "R7", "p:0/G1", "2006", 600);  // no reaction code
  message("import-b", 1, "GB", nullptr, "0", 100, /*has_reactions=*/1);

  auto written = ingest_reactions(db_, "import-a");
  ASSERT_TRUE(written.has_value()) << written.error().display();
  // Five rows of import-a carry an associated guid, 3 to 7. Three fall out: 5 aims at itself, 6
  // finds no target in its own import and 7 has an unknown code.
  EXPECT_EQ(*written, 2u);
  // Ordering by the reaction's id shows the order of writing: the one at 300 comes before the one
  // at 900 although its source id is higher. Each created_at_ms is the time of the reaction
  // message.
  EXPECT_EQ(rows(db_,
                 "SELECT r.import_id, r.source_message_id, t.source_message_id, r.reaction_type, r.actor_from_me, "
                 "r.created_at_ms FROM reactions r JOIN messages t ON t.id = r.message_id ORDER BY r.id"),
            (std::vector<Row>{{"import-a", "4", "1", "removed_love", "0", "300"},
                              {"import-a", "3", "2", "like", "1", "900"}}));
  EXPECT_EQ(rows(db_, "SELECT import_id, source_message_id FROM messages WHERE has_reactions = 1 ORDER BY id"),
            (std::vector<Row>{{"import-a", "1"}, {"import-a", "2"}, {"import-b", "1"}}));

  // An import without reactions changes no flag (import-b's stays set).
  auto none = ingest_reactions(db_, "import-b");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(testing::scalar(db_, "SELECT has_reactions FROM messages WHERE import_id = 'import-b'"), "1");
}

// The import shows the collector its targets in the order sms.db's guid index holds them, not in
// id order: of two messages with the same guid the one written last (the higher id) still wins, and
// a candidate earlier in a reaction's list wins over a later one whatever the order they are found.
TEST_F(ReactionLinking, CollectorKeepsTheHighestIdAndTheFirstCandidateFound) {
  // "p:0/G" can match messages 1 and 2, which share a guid. "p:0/H" can match 3 through "0/H" and
  // 4 through "H", and "0/H" stands earlier in its list.
  message("import-a", 1, "G", nullptr, "0", 100);
  message("import-a", 2, "G", nullptr, "0", 200);
  message("import-a", 3, "0/H", nullptr, "0", 300);
  message("import-a", 4, "H", nullptr, "0", 400);
  message("import-a", 5, "R5", "p:0/G", "2000", 500);
  message("import-a", 6, "R6", "p:0/H", "2001", 600);
  // Looks up the library's own id, which is what the collector compares. A missing row leaves an
  // empty text, on which std::stoll throws and so fails the test.
  const auto id_of = [&](int source_id) {
    return std::stoll(
        testing::scalar(db_, "SELECT id FROM messages WHERE source_message_id = " + std::to_string(source_id))
            .value_or(""));
  };

  const auto written_message = [](std::int64_t id, std::int64_t source_id, std::string_view guid,
                                   std::string_view type) {
    WrittenMessage message;
    message.id = id;
    message.source_message_id = source_id;
    message.associated_guid = guid;
    message.associated_type = type;
    message.timestamp_ms = source_id * 100;
    return message;
  };
  auto collector = ReactionCollector::begin(db_);
  ASSERT_TRUE(collector.has_value()) << collector.error().display();
  ASSERT_TRUE(collector->observe(written_message(id_of(5), 5, "p:0/G", "2000")));
  ASSERT_TRUE(collector->observe(written_message(id_of(6), 6, "p:0/H", "2001")));
  ASSERT_TRUE(collector->observe(written_message(99, 99, "p:0/X", "2006")));  // no reaction code
  // The wanted guids are the candidates of both reactions together. "X" and "0/X" stay out because
  // code 2006 is no reaction, "R5" is a reaction's own guid, and "g" shows that case counts.
  for (const char* guid : {"G", "p:0/G", "0/G", "H", "0/H"}) EXPECT_EQ(collector->wants(guid), true) << guid;
  for (const char* guid : {"", "X", "0/X", "R5", "g"}) EXPECT_EQ(collector->wants(guid), false) << guid;

  // The order is chosen to trip a collector that keeps the last or the first find: G's lower id
  // comes after its higher one, and "H" comes before the better candidate "0/H". A guid nobody
  // asked for must be accepted without effect.
  for (const auto& [guid, source_id] : {std::pair{"G", 2}, {"G", 1}, {"H", 4}, {"0/H", 3}, {"unwanted", 1}}) {
    ASSERT_TRUE(collector->found(guid, id_of(source_id)));
  }
  std::unordered_set<std::int64_t> reacted_chats;
  auto written = collector->link("import-a", reacted_chats);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(rows(db_,
                 "SELECT r.source_message_id, t.source_message_id, r.reaction_type FROM reactions r "
                 "JOIN messages t ON t.id = r.message_id ORDER BY r.id"),
            (std::vector<Row>{{"5", "2", "love"}, {"6", "3", "like"}}));
  // Linking drops what the collector kept.
  EXPECT_EQ(testing::scalar(db_, "SELECT COUNT(*) FROM temp.sqlite_schema"), "0");
}

// The import knows the reactions before it writes the messages, and writes every message with a
// wanted guid marked. Linking keeps the marks of the targets alone, gathers only their chats, and
// marks a target the import did not mark.
TEST_F(ReactionLinking, MarksMadeWhileWritingAreKeptOnTheTargetsAlone) {
  struct Written {
    int source_id;
    const char* guid;
    const char* assoc_guid;
    const char* assoc_type;
    int chat;  // source chat id
  };
  const Written messages[] = {
      {1, "G", nullptr, "0", 1},   // the guid repeats under a higher id
      {2, "G", nullptr, "0", 2},   // target of 5
      {3, "0/H", nullptr, "0", 1}, // target of 6: its guid is 6's earlier candidate
      {4, "H", nullptr, "0", 3},   // 6's later candidate
      {5, "R5", "p:0/G", "2000", 1},
      {6, "R6", "p:0/H", "2001", 1},
      {7, "R7", "p:0/R7", "2000", 4},  // aimed at itself
      {8, "K", nullptr, "0", 5},   // target of 9, not marked while written
      {9, "R9", "bp:K", "2002", 1},
  };
  for (int chat = 1; chat <= 5; ++chat) {
    ASSERT_TRUE(db_.exec("INSERT INTO chats (import_id, source_chat_id) VALUES ('import-a', " + std::to_string(chat) +
                         ")"));
  }
  auto collector = ReactionCollector::begin(db_);
  ASSERT_TRUE(collector.has_value()) << collector.error().display();
  // All reactions are announced before any message is written, since targets 1 to 4 come before
  // the reactions that name them and wants must already know their guids.
  for (const Written& m : messages) {
    ASSERT_TRUE(collector->expect(m.assoc_guid ? std::optional<std::string_view>(m.assoc_guid) : std::nullopt,
                                  m.assoc_type));
  }
  std::unordered_set<std::int64_t> marked_chats;
  for (const Written& m : messages) {
    auto wanted = collector->wants(m.guid);
    ASSERT_TRUE(wanted.has_value());
    // Message 8 is wanted but deliberately left unmarked, so that link has to set its flag.
    const bool marked = *wanted && m.source_id != 8;
    message("import-a", m.source_id, m.guid, m.assoc_guid, m.assoc_type, m.source_id * 100, marked ? 1 : 0);
    // Read right after the insert, before another one could replace it.
    const std::int64_t id = db_.last_insert_rowid();
    const auto chat = std::stoll(testing::scalar(db_, "SELECT id FROM chats WHERE source_chat_id = " +
                                                          std::to_string(m.chat))
                                     .value_or(""));
    ASSERT_TRUE(db_.exec("UPDATE messages SET chat_id = " + std::to_string(chat) + " WHERE id = " +
                         std::to_string(id)));
    // found_marked passes the chat along, found does not. For message 8 link must therefore learn
    // the chat from the row, which is why chat_id is filled in above.
    if (marked) {
      ASSERT_TRUE(collector->found_marked(m.guid, id, chat));
    } else if (*wanted) {
      ASSERT_TRUE(collector->found(m.guid, id));
    }
    WrittenMessage written;
    written.id = id;
    written.source_message_id = m.source_id;
    if (m.assoc_guid != nullptr) written.associated_guid = m.assoc_guid;
    written.associated_type = m.assoc_type;
    written.timestamp_ms = m.source_id * 100;
    ASSERT_TRUE(collector->observe(written));
  }
  // Marks before linking are provisional: 1 and 4 are matches that will lose, and 7 is marked
  // because its own associated guid names it.
  EXPECT_EQ(rows(db_, "SELECT source_message_id FROM messages WHERE has_reactions = 1 ORDER BY id"),
            (std::vector<Row>{{"1"}, {"2"}, {"3"}, {"4"}, {"7"}}));

  std::unordered_set<std::int64_t> reacted_chats;
  auto written = collector->link("import-a", reacted_chats);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(rows(db_,
                 "SELECT r.source_message_id, t.source_message_id FROM reactions r "
                 "JOIN messages t ON t.id = r.message_id ORDER BY r.id"),
            (std::vector<Row>{{"5", "2"}, {"6", "3"}, {"9", "8"}}));
  // Linking clears 1, 4 and 7, keeps 2 and 3, and adds 8.
  EXPECT_EQ(rows(db_, "SELECT source_message_id FROM messages WHERE has_reactions = 1 ORDER BY id"),
            (std::vector<Row>{{"2"}, {"3"}, {"8"}}));
  // The set holds library ids, turned back into source ids for comparison. Targets 2, 3 and 8 lie
  // in chats 2, 1 and 5; chats 3 and 4 held just the cleared messages 4 and 7.
  std::set<std::string> chats;
  for (const std::int64_t chat : reacted_chats) {
    chats.insert(testing::scalar(db_, "SELECT source_chat_id FROM chats WHERE id = " + std::to_string(chat))
                     .value_or("?"));
  }
  EXPECT_EQ(chats, (std::set<std::string>{"1", "2", "5"}));
  EXPECT_EQ(testing::scalar(db_, "SELECT COUNT(*) FROM temp.sqlite_schema"), "0");
}

}  // namespace
}  // namespace corvane::sms_ingest
