#include "corvane/store/chat_search.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <stop_token>

#include "corvane/common/text.hpp"
#include "corvane/store/review.hpp"
#include "seeded_library.hpp"

using namespace corvane::store;
using namespace corvane::store::testing;

namespace {

// A second import beside the seeded one, for the cases of letter case and of what is searched
// (id: name, participants, messages (id: time, text / fallback), last time):
//   40: "Straße Team", nobody, 400: 1000 "İstanbul ΣΊΣΥΦΟΣ", 1000
//   41: NULL, handles 40 "Zoë" +4930111 and 41 "" +4930222, 410: 900 "" / "Fallback ﬁle", 900
//   42: NULL, handles 42 and 43 without names, 420: 800 "tie loser", 421: 800 "tie winner", 800
//   43: "Alpha", handle 44 "Beta", 430: 800 "gamma", 800        ties with 42 on time
//   44: "+4930111", handle 40, 440: 700 "MIXED Case ǅ", 700      its name is its address list
//   45: "Quiet", nobody, no messages, NULL
//   46: "ÆSIR ﬀ", handle 41, 460: 600 NULL / NULL, 600            newest message without text
constexpr const char* kSearchSeedSql = R"sql(
INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, imported_at_ms)
  VALUES ('imp-search', '/b/search', '/b/search/sms.db', 'ios17', 'ready', 7000);
INSERT INTO handles (id, import_id, source_handle_id, value, normalized_value, display_name) VALUES
 (40, 'imp-search', 40, '+4930111', '+4930111', 'Zoë'),
 (41, 'imp-search', 41, '+4930222', '+4930222', ''),
 (42, 'imp-search', 42, 'carol@example.com', 'carol@example.com', NULL),
 (43, 'imp-search', 43, 'dave@example.com', 'dave@example.com', NULL),
 (44, 'imp-search', 44, '+4930444', '+4930444', 'Beta');
INSERT INTO chats (id, import_id, source_chat_id, display_name, participant_count, last_message_at_ms) VALUES
 (40, 'imp-search', 40, 'Straße Team', 0, 1000),
 (41, 'imp-search', 41, NULL, 2, 900),
 (42, 'imp-search', 42, NULL, 2, 800),
 (43, 'imp-search', 43, 'Alpha', 1, 800),
 (44, 'imp-search', 44, '+4930111', 1, 700),
 (45, 'imp-search', 45, 'Quiet', 0, NULL),
 (46, 'imp-search', 46, 'ÆSIR ﬀ', 1, 600);
INSERT INTO chat_handles (chat_id, handle_id) VALUES (41, 41), (41, 40), (42, 42), (42, 43), (43, 44), (44, 40),
  (46, 41);
INSERT INTO messages (id, import_id, source_message_id, chat_id, text, body_fallback_text, timestamp_utc_ms,
  created_at_ms) VALUES
 (400, 'imp-search', 400, 40, 'İstanbul ΣΊΣΥΦΟΣ', NULL, 1000, 1),
 (410, 'imp-search', 410, 41, '', 'Fallback ﬁle', 900, 1),
 (420, 'imp-search', 420, 42, 'tie loser', NULL, 800, 1),
 (421, 'imp-search', 421, 42, 'tie winner', NULL, 800, 1),
 (430, 'imp-search', 430, 43, 'gamma', NULL, 800, 1),
 (440, 'imp-search', 440, 44, 'MIXED Case ǅ', NULL, 700, 1),
 (460, 'imp-search', 460, 46, NULL, NULL, 600, 1);
)sql";

// The chat search as it was before the chats kept their search texts: the lists, the newest
// message and the folding worked out for every chat at every search. ?1 import, ?2 folded search
// text, ?3 limit.
constexpr const char* kSearchWorkedOutEachTime = R"sql(
SELECT id FROM (
  SELECT c.id, c.display_name, c.last_message_at_ms,
         (SELECT GROUP_CONCAT(COALESCE(NULLIF(ph.display_name, ''), ph.value), ', ' ORDER BY ph.id)
          FROM chat_handles pch JOIN handles ph ON ph.id = pch.handle_id WHERE pch.chat_id = c.id) AS preferred_list,
         (SELECT GROUP_CONCAT(rh.value, ', ' ORDER BY rh.id)
          FROM chat_handles rch JOIN handles rh ON rh.id = rch.handle_id WHERE rch.chat_id = c.id) AS raw_list,
         (SELECT COALESCE(NULLIF(m.text, ''), NULLIF(m.body_fallback_text, ''), '') FROM messages m
          WHERE m.import_id = c.import_id AND m.chat_id = c.id
          ORDER BY m.timestamp_utc_ms DESC, m.id DESC LIMIT 1) AS last_text
  FROM chats c
  WHERE c.import_id = ?1
)
WHERE ?2 = ''
   OR instr(casefold(COALESCE(display_name, '')), ?2) > 0
   OR instr(casefold(COALESCE(preferred_list, raw_list, '')), ?2) > 0
   OR instr(casefold(COALESCE(last_text, '')), ?2) > 0
ORDER BY COALESCE(last_message_at_ms, 0) DESC, id DESC
LIMIT ?3
)sql";

std::vector<std::int64_t> chat_ids(const std::vector<ReviewChatSummary>& chats) {
  std::vector<std::int64_t> ids;
  for (const auto& c : chats) ids.push_back(c.id);
  return ids;
}

class ChatSearch : public SeededLibrary {
 protected:
  void SetUp() override {
    SeededLibrary::SetUp();
    exec(kSearchSeedSql);
    // Registers casefold() on the connection, for the statements the test runs itself.
    ASSERT_TRUE(list_review_chats(db_, "imp-main", "x", 1).has_value());
  }

  std::vector<std::int64_t> worked_out_each_time(const std::string& import_id, std::string_view search,
                                                 std::int64_t limit) {
    auto fold = db_.prepare("SELECT casefold(?1)");
    EXPECT_TRUE(fold.has_value());
    fold->bind(1, corvane::trim(search));
    EXPECT_TRUE(fold->step().value_or(false));
    const std::string key = fold->column_text(0);
    auto query = db_.prepare(kSearchWorkedOutEachTime);
    EXPECT_TRUE(query.has_value()) << query.error().message;
    query->bind(1, import_id).bind(2, key).bind(3, limit);
    std::vector<std::int64_t> ids;
    while (query->step().value_or(false)) ids.push_back(query->column_int64(0));
    return ids;
  }

  std::vector<std::int64_t> searched(const std::string& import_id, std::string_view search, std::int64_t limit) {
    auto chats = list_review_chats(db_, import_id, search, static_cast<std::uint64_t>(limit));
    EXPECT_TRUE(chats.has_value()) << chats.error().display();
    return chats ? chat_ids(*chats) : std::vector<std::int64_t>{};
  }
};

}  // namespace

// Whether the texts are stored (as an import leaves them) or not yet (worked out as the search
// reads the chat), the search finds what it found when it worked everything out at each search,
// in the same order, up to the same limit.
TEST_F(ChatSearch, FindsTheSameChatsInTheSameOrderAsWorkingEverythingOutAtEachSearch) {
  struct Case {
    std::string_view search;
    std::optional<std::vector<std::int64_t>> expected;  // in imp-search, where the case is about it
  };
  using Ids = std::vector<std::int64_t>;
  const Case cases[] = {
      {"STRASSE", Ids{40}},  // full case folding: ß is ss
      {"straße", Ids{40}},
      {"ss", Ids{40}},
      {"İSTANBUL", Ids{40}},  // İ folds to i and a combining dot, so a plain "istanbul" is not in it
      {"istanbul", Ids{}},
      {"σίσυφος", Ids{40}},  // final sigma folds as sigma does
      {"ΣΊΣΥΦΟΣ", Ids{40}},
      {"ZOË", Ids{41, 44}},  // the contact name in the lists
      {" zoë ", Ids{41, 44}},
      {"zoe", Ids{}},
      {"+4930222", Ids{41, 46}},  // an address where the contact has no name
      {"+4930111", Ids{44}},      // chat 44's own name; chat 41 lists Zoë by her name
      {"carol@", Ids{42}},        // a chat whose participants have no names at all
      {"FILE", Ids{41}},          // the fallback text of the newest message; ﬁ folds to fi
      {"ﬁle", Ids{41}},
      {"tie winner", Ids{42}},  // of two messages at the same time the one with the greater id is newest
      {"tie loser", Ids{}},
      {"alpha", Ids{43}},
      {"beta", Ids{43}},
      {"alpha beta", Ids{}},  // the name and the list are searched each on its own
      {"alpha, beta", Ids{}},
      {"gamma", Ids{43}},
      {"mixed", Ids{44}},
      {"ǆ", Ids{44}},  // a title-case letter folds to the small one
      {"æsir ff", Ids{46}},
      {", ", Ids{41, 42}},
      {"e", Ids{40, 41, 43, 42, 44, 45}},  // order: newest first, equal times by id descending
      {"[no text", Ids{}},
      {"unknown conversation", Ids{}},
      {"", Ids{40, 41, 43, 42, 44, 46, 45}},
      {"   ", std::nullopt},
      {"HELLO", std::nullopt},
      {"łódź", std::nullopt},
      {"bob@", std::nullopt},
      {"@", std::nullopt},
      {"family", std::nullopt},
  };
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored search texts" : "no search texts stored");
    if (stored) {
      ASSERT_TRUE(refresh_chat_search(db_, "imp-search").has_value());
      // One import at a time.
      EXPECT_EQ(scalar(db_, "SELECT count(*) FROM chats WHERE search_last IS NULL"), "7");
      ASSERT_TRUE(refresh_chat_search(db_, "imp-main").has_value());
      ASSERT_TRUE(refresh_chat_search(db_, "imp-old").has_value());
      EXPECT_EQ(scalar(db_,
                       "SELECT count(*) FROM chats WHERE import_id <> 'imp-pending' AND (search_name IS NULL OR "
                       "search_members IS NULL OR search_last IS NULL)"),
                "0");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.search));
      if (c.expected) {
        EXPECT_EQ(searched("imp-search", c.search, 250), *c.expected);
      }
      for (const std::string import_id : {"imp-search", "imp-main", "imp-old"}) {
        for (const std::int64_t limit : {250, 2}) {
          EXPECT_EQ(searched(import_id, c.search, limit), worked_out_each_time(import_id, c.search, limit))
              << import_id << " limit " << limit;
        }
      }
    }
  }
}

TEST_F(ChatSearch, StoredTextsAreTheFoldedNameListAndNewestText) {
  ASSERT_TRUE(refresh_chat_search(db_, "imp-search").has_value());
  EXPECT_EQ(rows(db_,
                 "SELECT id, search_name, search_members, search_last FROM chats WHERE id IN (40, 41, 42, 45) "
                 "ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"40", "strasse team", "", "i\u0307stanbul \u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c3"},
                {"41", "", "zoë, +4930222", "fallback file"},
                {"42", "", "carol@example.com, dave@example.com", "tie winner"},
                {"45", "quiet", "", ""},
            }));
}

// A library written before the chats kept their search texts gets them, for every chat it holds,
// when it is first opened.
TEST_F(ChatSearch, AnOlderLibraryGetsTheTextsWhenItIsOpened) {
  exec(
      "DROP INDEX idx_chats_import_recent_search; ALTER TABLE chats DROP COLUMN search_name;"
      "ALTER TABLE chats DROP COLUMN search_members; ALTER TABLE chats DROP COLUMN search_last;");
  db_.close();
  auto reopened = open_library_encrypted(path(), kKey);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(scalar(*reopened, "SELECT count(*) FROM chats WHERE search_last IS NULL"), "0");
  EXPECT_EQ(scalar(*reopened, "SELECT count(*) FROM sqlite_schema WHERE name = 'idx_chats_import_recent_search'"), "1");
  EXPECT_EQ(rows(*reopened,
                 "SELECT search_name, search_members, search_last FROM chats WHERE id IN (10, 43) "
                 "ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"family", "anna łódź, bob@example.com", "école, łódź, hello"},
                {"alpha", "beta", "gamma"},
            }));
}

TEST_F(ChatSearch, AStopRequestEndsTheSearch) {
  std::stop_source before;
  before.request_stop();
  auto refused = list_review_chats(db_, "imp-search", "a", 250, before.get_token());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "sqlite error: interrupted");

  // A request that arrives while the statement runs: the folding of the first chat's texts (none
  // are stored here) asks for the stop itself, so the statement is certainly still running then.
  std::stop_source during;
  const auto fold_then_stop = [](sqlite3_context* context, int, sqlite3_value** args) {
    static_cast<std::stop_source*>(sqlite3_user_data(context))->request_stop();
    sqlite3_result_value(context, args[0]);
  };
  ASSERT_EQ(sqlite3_create_function_v2(db_.handle(), "casefold", 1, SQLITE_UTF8, &during, fold_then_stop, nullptr,
                                       nullptr, nullptr),
            SQLITE_OK);
  auto interrupted = list_review_chats(db_, "imp-search", "a", 250, during.get_token());
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error().display(), "sqlite error: interrupted");
  EXPECT_TRUE(during.stop_requested());
}
