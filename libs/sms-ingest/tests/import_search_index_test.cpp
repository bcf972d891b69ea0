// The search entries an import writes in one statement at its end: the same entries, for the same
// rowids, as the library's triggers give when the same rows are written one by one, and none of
// them left behind by an import that is cancelled or killed. Likewise the indexes of messages,
// which the import builds again after its rows are in: the same definitions in the same order,
// holding every row, and untouched by an import that does not commit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "corvane/sms_ingest/pipeline.hpp"
#include "corvane/store/library_file.hpp"
#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using corvane::sqlite::Connection;
using testing::IngestFixture;
using testing::Row;
using testing::rows;
using testing::scalar;

// Everything the search table holds, read from its own shadow tables rather than through it (a
// scan of an external-content table reads the content table): one row per indexed message with
// its token count, every token occurrence, and the table's verdict on itself.
struct SearchState {
  std::vector<Row> documents;    // (rowid, size)
  std::vector<Row> occurrences;  // (term, rowid, column, offset)
  std::optional<std::string> integrity;
};

SearchState search_state(Connection& db) {
  EXPECT_TRUE(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_terms "
                      "USING fts5vocab(main, 'message_search', 'instance')"));
  SearchState state;
  state.documents = rows(db, "SELECT id, sz FROM message_search_docsize ORDER BY id");
  state.occurrences = rows(db, "SELECT term, doc, col, offset FROM temp.search_terms ORDER BY term, doc, col, offset");
  // The index's own consistency. (Not against the content table: the index holds the fallback text
  // of messages without text, which is not the content table's text column.)
  auto checked = db.exec("INSERT INTO message_search(message_search) VALUES ('integrity-check')");
  state.integrity = checked ? "ok" : checked.error().message;
  return state;
}

// The ids of the hits for a query, best first, as a search reads them.
std::vector<Row> hits(Connection& db, const std::string& query) {
  return rows(db, "SELECT rowid FROM message_search WHERE message_search MATCH " +
                      corvane::sqlite::quote_literal(query) + " ORDER BY rank, rowid");
}

void expect_same_search(Connection& actual, Connection& expected) {
  const SearchState a = search_state(actual);
  const SearchState e = search_state(expected);
  EXPECT_EQ(a.integrity, "ok");
  EXPECT_EQ(e.integrity, "ok");
  EXPECT_EQ(a.documents, e.documents);
  EXPECT_EQ(a.occurrences, e.occurrences);

  // Every word the library knows, as a word and as a prefix, and a few phrases.
  std::vector<std::string> queries{"\"archived text\"", "\"with a photo\"", "subject word", "x*", "real NOT text"};
  for (const Row& term : rows(expected, "SELECT DISTINCT term FROM temp.search_terms ORDER BY term")) {
    queries.push_back(corvane::sqlite::quote_identifier(*term[0]));
    queries.push_back(corvane::sqlite::quote_identifier(*term[0]) + " *");
  }
  for (const std::string& query : queries) EXPECT_EQ(hits(actual, query), hits(expected, query)) << query;
}

// The indexes of messages as the schema lists them, and the library's verdict on its own b-trees
// (every index entry matches a row and every row has its entries).
std::vector<Row> message_indexes(Connection& db) {
  return rows(db, "SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'messages' ORDER BY rowid");
}

std::string integrity(Connection& db) { return scalar(db, "PRAGMA integrity_check").value_or("(null)"); }

class ImportSearchIndex : public ::testing::Test {
 protected:
  IngestFixture fixture(const std::string& name) { return testing::generate_ingest_fixture(dir_ / "fixtures", name); }

  IngestRequest request_for(const fs::path& backup, bool retain_media) {
    IngestRequest request;
    request.backup_path = backup.string();
    request.library_db_path = library_path_;
    request.retained_media_root = data_ / "retained-media";
    request.library_key = testing::kLibraryKey;
    request.retain_media = retain_media;
    return request;
  }

  // Also keeps the details the import reported, which tell whether it built the indexes again.
  IngestSummary import(const fs::path& backup, bool retain_media) {
    details_.clear();
    auto summary = ingest_backup_with_password_and_progress_cancellable(
        request_for(backup, retain_media), std::nullopt, nullptr,
        [this](const IngestProgress& p) { details_.push_back(p.detail.value_or("")); });
    EXPECT_TRUE(summary.has_value()) << summary.error().display();
    return summary.value_or(IngestSummary{});
  }

  // How many indexes of messages the last import built again (0: it kept them).
  std::size_t rebuilt_indexes() const {
    return std::ranges::count_if(details_, [](const std::string& d) { return d.starts_with("Building message index"); });
  }

  Connection open_library(const fs::path& path) {
    auto db = store::open_library_encrypted(path, testing::kLibraryKey);
    EXPECT_TRUE(db.has_value()) << db.error().display();
    return std::move(*db);
  }

  // What a failed import must leave as it was: the search table and the indexes of messages.
  struct Snapshot {
    SearchState search;
    std::vector<Row> indexes;
  };

  Snapshot snapshot() {
    Connection db = open_library(library_path_);
    return Snapshot{search_state(db), message_indexes(db)};
  }

  // The library holds the earlier import alone, as `before` saw it.
  void expect_only(const IngestSummary& earlier, const Snapshot& before) {
    Connection db = open_library(library_path_);
    EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM imports"), earlier.import_id);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), std::to_string(earlier.message_count));
    const SearchState after = search_state(db);
    EXPECT_EQ(after.integrity, "ok");
    EXPECT_EQ(after.documents, before.search.documents);
    EXPECT_EQ(after.occurrences, before.search.occurrences);
    EXPECT_EQ(message_indexes(db), before.indexes);
    EXPECT_EQ(integrity(db), "ok");
  }

  corvane::TempDir dir_ = testing::make_temp_dir();
  fs::path data_ = dir_ / "data";
  fs::path library_path_ = data_ / "library.sqlite3";
  std::vector<std::string> details_;
};

// The rows of `source` written into `target` the way imports wrote them before: one insert per
// message through the insert trigger, then one update per flagged message through the update
// trigger (an update re-indexes its row even when the text stays).
void write_through_triggers(Connection& target, const fs::path& source) {
  ASSERT_TRUE(target.exec(fmt::format("ATTACH DATABASE {} AS source KEY \"x'{}'\"",
                                      corvane::sqlite::quote_literal(source.string()), testing::kLibraryKey)));
  ASSERT_TRUE(target.exec("BEGIN"));
  for (const char* table : {"imports", "handles", "chats"}) {
    ASSERT_TRUE(target.exec(fmt::format("INSERT INTO main.{0} SELECT * FROM source.{0}", table))) << table;
  }
  auto insert = target.prepare("INSERT INTO main.messages SELECT * FROM source.messages WHERE id = ?1");
  auto touch = target.prepare("UPDATE main.messages SET has_reactions = has_reactions WHERE id = ?1");
  ASSERT_TRUE(insert && touch);
  for (const Row& id : rows(target, "SELECT id FROM source.messages ORDER BY id")) {
    insert->reset();
    insert->bind(1, static_cast<std::int64_t>(std::stoll(*id[0])));
    ASSERT_TRUE(insert->run());
  }
  for (const Row& id : rows(target, "SELECT id FROM source.messages WHERE has_reactions = 1 OR has_attachments = 1")) {
    touch->reset();
    touch->bind(1, static_cast<std::int64_t>(std::stoll(*id[0])));
    ASSERT_TRUE(touch->run());
  }
  insert = {};
  touch = {};
  ASSERT_TRUE(target.exec("COMMIT; DETACH DATABASE source"));
}

TEST_F(ImportSearchIndex, HoldsWhatTheTriggersWouldHaveWritten) {
  // Two imports in one library: the second must index its own messages and leave the first's as
  // they were, whether it builds the indexes of messages again (it brings at least as many
  // messages as the library holds) or keeps them entry by entry (a smaller backup). Between them they hold texts, archived and subject fallbacks, empty and damaged
  // texts, reactions and attachments (both flag their messages after the insert).
  struct Case {
    const char* first;
    const char* second;
    bool second_rebuilds;
  };
  for (const Case& c : {Case{"media", "damaged-text", true}, Case{"bulk", "media", false},
                        Case{"media", "bulk", true}}) {
    SCOPED_TRACE(fmt::format("{} then {}", c.first, c.second));
    const fs::path library = data_ / fmt::format("{}-{}", c.first, c.second);
    library_path_ = library / "library.sqlite3";
    const IngestFixture first_fixture = testing::generate_ingest_fixture(library / "fixtures", c.first);
    const IngestFixture second_fixture = testing::generate_ingest_fixture(library / "fixtures", c.second);
    const IngestSummary first = import(first_fixture.backup, true);
    EXPECT_GT(rebuilt_indexes(), 0u) << "the first import into an empty library builds the indexes once";
    const IngestSummary second = import(second_fixture.backup, true);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(rebuilt_indexes() > 0, c.second_rebuilds)
        << second.message_count << " messages into " << first.message_count;

    Connection imported = open_library(library_path_);
    Connection triggered = open_library(library / "triggered" / "library.sqlite3");
    write_through_triggers(triggered, library_path_);
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(scalar(imported, "SELECT COUNT(*) FROM message_search_docsize"),
              std::to_string(first.message_count + second.message_count));
    for (const char* shape : {"text IS NULL AND body_fallback_text IS NOT NULL", "has_reactions = 1",
                              "has_attachments = 1", "TRIM(COALESCE(NULLIF(text, ''), body_fallback_text, '')) = ''"}) {
      EXPECT_NE(scalar(imported, std::string("SELECT COUNT(*) FROM messages WHERE ") + shape), "0") << shape;
    }
    expect_same_search(imported, triggered);
    // The indexes, rebuilt or kept: those of a fresh library, listed in its order, and whole.
    EXPECT_EQ(message_indexes(imported), message_indexes(triggered));
    EXPECT_EQ(integrity(imported), "ok");
  }
}

TEST_F(ImportSearchIndex, FindsTheImportsRowsWhenNewIdsAreNoLongerAscending) {
  // Once a message holds the largest id, new rows take random free ids, below those of earlier
  // imports too: the import's search entries must still cover exactly its own rows.
  const IngestFixture media = fixture("media");
  const IngestFixture damaged = fixture("damaged-text");
  const IngestSummary first = import(media.backup, true);
  ASSERT_FALSE(HasFailure());
  {
    Connection db = open_library(library_path_);
    ASSERT_TRUE(db.exec("UPDATE messages SET id = 9223372036854775807 WHERE id = (SELECT MAX(id) FROM messages "
                        "WHERE id NOT IN (SELECT message_id FROM reactions) "
                        "AND id NOT IN (SELECT message_id FROM message_attachments))"));
    ASSERT_EQ(scalar(db, "SELECT MAX(id) FROM messages"), "9223372036854775807");
  }
  const IngestSummary second = import(damaged.backup, true);
  ASSERT_FALSE(HasFailure());

  Connection imported = open_library(library_path_);
  // Every row of the second import lies below the highest id there was when it began.
  ASSERT_GT(second.message_count, 0u);
  EXPECT_EQ(scalar(imported, "SELECT import_id FROM messages WHERE id = 9223372036854775807"),
            first.import_id);
  Connection triggered = open_library(dir_ / "triggered" / "library.sqlite3");
  write_through_triggers(triggered, library_path_);
  ASSERT_FALSE(HasFailure());
  expect_same_search(imported, triggered);
}

TEST_F(ImportSearchIndex, ACancelledImportLeavesNoSearchEntries) {
  // Cancelled at the last message count, between two rebuilt indexes (the first is built, the flag
  // is seen before the second), as the search entries are announced (they are written, the flag is
  // seen at the next report), and as the conversation details are (the flag is seen before the
  // commit): every time the whole import rolls back.
  struct Case {
    const char* cancel_at;  // the detail of the record during which the flag is set
    const char* last_stage;
  };
  for (const Case& c : {Case{"2000 of ", "importing_messages"}, Case{"Building message index 1 of", "finalizing"},
                        Case{"Indexing message text", "finalizing"},
                        Case{"Updating conversation details", "finalizing"}}) {
    SCOPED_TRACE(c.cancel_at);
    const fs::path library = data_ / c.cancel_at;
    library_path_ = library / "library.sqlite3";
    // An earlier import, far smaller than the cancelled one so that it builds the indexes again.
    const IngestFixture small = testing::generate_ingest_fixture(library / "fixtures", "ios14");
    const IngestFixture bulk = testing::generate_ingest_fixture(library / "fixtures", "bulk");
    const IngestSummary earlier = import(small.backup, false);
    ASSERT_FALSE(HasFailure());
    const Snapshot before = snapshot();

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<IngestProgress> records;
    auto result = ingest_backup_with_password_and_progress_cancellable(
        request_for(bulk.backup, false), std::nullopt, cancel, [&](const IngestProgress& p) {
          records.push_back(p);
          if (p.detail && p.detail->starts_with(c.cancel_at)) cancel->store(true);
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IngestError::Kind::Cancelled);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().stage, c.last_stage);
    // The record during which the flag was set is the last one: the next report sees the flag.
    EXPECT_TRUE(records.back().detail.value_or("").starts_with(c.cancel_at)) << records.back().detail.value_or("");

    expect_only(earlier, before);
  }
}

// In the killed child: every connection opened from now on stops in its commit, after the search
// table has flushed its entries and before the commit record is written, and waits to be killed.
int g_killed_import_pipe = -1;

int stop_in_commit(void*) {
  if (::write(g_killed_import_pipe, "c", 1) != 1) ::_exit(4);
  for (;;) ::pause();
}

int stop_connections_in_commit(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, stop_in_commit, nullptr);
  return SQLITE_OK;
}

TEST_F(ImportSearchIndex, AKilledImportLeavesNoSearchEntries) {
  // The earlier import is far smaller, so that the killed one has dropped the indexes of messages.
  const IngestFixture bulk = fixture("bulk");
  const IngestSummary earlier = import(fixture("ios14").backup, false);
  ASSERT_FALSE(HasFailure());
  const Snapshot before = snapshot();
  const fs::path wal = store::sqlite_sidecar_path(library_path_, "wal");
  ASSERT_FALSE(fs::exists(wal)) << "the last connection to close folds the journal into the library";

  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    g_killed_import_pipe = pipe_fds[1];
    // A page cache far too small for the import, so that its pages, search entries included, are
    // spilled into the journal file before the commit: the kill finds them on disk.
    sqlite3_soft_heap_limit64(64 * 1024);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(stop_connections_in_commit));
    (void)ingest_backup_with_password_and_progress_cancellable(request_for(bulk.backup, false), std::nullopt, nullptr,
                                                               [](const IngestProgress&) {});
    ::_exit(3);  // the import ended without committing
  }
  ::close(pipe_fds[1]);
  pollfd ready{pipe_fds[0], POLLIN, 0};
  char stopped = 0;
  const bool reached = ::poll(&ready, 1, 120'000) == 1 && ::read(pipe_fds[0], &stopped, 1) == 1 && stopped == 'c';
  ::close(pipe_fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(reached) << "the import never reached its commit";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The import's pages were written: the kill interrupted a commit that had work on disk.
  EXPECT_GT(fs::file_size(wal), fs::file_size(library_path_) / 4);

  expect_only(earlier, before);
}

}  // namespace
}  // namespace corvane::sms_ingest
