// corvane-bench import [messages]: importing a large plain backup against two floors of writing
// the same rows.
//
// Generates an sms.db of 1,000,000 messages (or the count given) in 20,000 chats with 5,000
// handles inside a minimal plain backup and imports it into a fresh encrypted library. Then, each
// into another fresh encrypted library and in one transaction, the same handles, chats and
// messages are inserted with one prepared statement per table:
// - the floor: into the library's own tables, with their indexes and the per-row search triggers;
// - the bare floor: into tables of the same columns without any secondary index, trigger or search
//   table, the physical floor of writing the rows into an encrypted library.
// Prints messages per second and the peak resident memory of each phase and, last, the ratios of
// the import's time to each floor's. For each import it prints the seconds of each stage, of each
// step of the finalizing stage, and the longest stretch in which its progress (fraction or detail)
// stood still, with the record it stood at.
//
// corvane-bench import [messages] [small]: then a small backup of `small` messages (a tenth of
// the large one by default) is imported twice: into a fresh library, and into the library that
// already holds the large import. Their ratio shows what the library's size adds to a small
// import's time (ideally little: its work should follow the backup, not the library).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"
#include "corvane/common/sqlite.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/sms_ingest/pipeline.hpp"
#include "corvane/store/library_file.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::sqlite::Connection;
using corvane::sqlite::Transaction;

constexpr std::int64_t kChats = 20'000;
constexpr std::int64_t kHandles = 5'000;
constexpr const char* kKey = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::int64_t kFirstDateNs = 700'000'000LL * 1'000'000'000LL;  // 2023 in Apple time

// splitmix64: the same numbers on every run.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

constexpr std::string_view kWords[] = {"see",  "you",  "at",      "the",    "station", "tomorrow", "thanks",
                                       "for",  "all",  "photos",  "dinner", "was",     "great",    "call",
                                       "me",   "when", "you're",  "free",   "running", "late",     "love",
                                       "that", "idea", "meeting", "moved",  "to",      "friday",   "ok"};

// One message as the source holds it and as the library must end up holding it.
struct BenchMessage {
  std::int64_t rowid = 0;
  std::int64_t chat = 0;
  std::int64_t second_chat = 0;  // 0: in one chat only
  std::int64_t handle = 0;       // 0: from the owner
  std::string guid;
  std::optional<std::string> text;
  std::optional<std::string> archived;  // the words of an attributedBody-only message
  std::optional<std::string> associated_guid;
  std::int64_t associated_type = 0;
  bool from_me = false;
  std::int64_t date_ns = 0;
};

std::string guid_of(std::int64_t rowid) {
  return fmt::format("{:08X}-5A17-4C0F-9E3D-{:012X}", static_cast<std::uint32_t>(mix(rowid)), rowid);
}

BenchMessage make_message(std::int64_t index) {
  const std::uint64_t r = mix(static_cast<std::uint64_t>(index) * 7919 + 17);
  BenchMessage m;
  m.rowid = index + 1;
  m.chat = static_cast<std::int64_t>(r % kChats) + 1;
  if (r % 100 == 0) m.second_chat = (m.chat % kChats) + 1;
  m.from_me = (r >> 8) % 3 == 0;
  m.handle = m.from_me ? 0 : static_cast<std::int64_t>((m.chat * 7 + ((r >> 16) % 3)) % kHandles) + 1;
  m.guid = guid_of(m.rowid);
  m.date_ns = kFirstDateNs + index * 30'000'000'000LL + static_cast<std::int64_t>((r >> 20) % 1'000'000'000);
  std::string words;
  const int count = 4 + static_cast<int>((r >> 24) % 10);
  for (int w = 0; w < count; ++w) {
    if (w) words += ' ';
    words += kWords[mix(r + w) % std::size(kWords)];
  }
  const int kind = static_cast<int>((r >> 40) % 100);
  if (kind < 4) {
    m.archived = words;
  } else if (kind < 7 && index > 10) {
    m.text = "Reacted to a message";
    m.associated_guid = "p:0/" + guid_of(m.rowid - 5);
    m.associated_type = 2000 + static_cast<std::int64_t>((r >> 48) % 6);
  } else {
    m.text = std::move(words);
  }
  return m;
}

std::string typedstream_length(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string out = "\x81";
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  return out;
}

std::vector<std::uint8_t> archive_of(const std::string& words) {
  using namespace std::string_view_literals;
  std::string blob;
  blob += "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00"sv;
  blob += "\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+"sv;
  blob += typedstream_length(words.size()) + words;
  blob += "\x86\x84\x02iI\x01"sv;
  blob += typedstream_length(words.size());
  blob += "\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x86\x86"sv;
  return {blob.begin(), blob.end()};
}

std::string handle_value(std::int64_t rowid) { return fmt::format("+1555{:07}", rowid); }

bool check(const corvane::sqlite::Result<void>& done, const char* what) {
  if (!done) std::fprintf(stderr, "%s: %s\n", what, done.error().message.c_str());
  return done.has_value();
}

// The sms.db of the backup, laid out like a recent phone's (the columns the import reads, the
// usual indexes).
bool write_sms_db(const fs::path& path, std::int64_t message_count) {
  auto db = Connection::open_read_write(path);
  if (!db) return false;
  if (!check(db->exec(R"sql(
      PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;
      CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT,
                           service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT);
      CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER,
                         chat_identifier TEXT, service_name TEXT, account_login TEXT, display_name TEXT);
      CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,
                            handle_id INTEGER DEFAULT 0, subject TEXT, attributedBody BLOB, service TEXT,
                            account TEXT, date INTEGER, date_read INTEGER, is_from_me INTEGER DEFAULT 0,
                            is_read INTEGER DEFAULT 0, item_type INTEGER DEFAULT 0,
                            associated_message_guid TEXT, associated_message_type INTEGER DEFAULT 0,
                            balloon_bundle_id TEXT, reply_to_guid TEXT, destination_caller_id TEXT,
                            thread_originator_guid TEXT);
      CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE(chat_id, handle_id));
      CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0,
                                      PRIMARY KEY (chat_id, message_id));
      CREATE TABLE chat_recoverable_message_join (chat_id INTEGER, message_id INTEGER, delete_date INTEGER,
                                                  PRIMARY KEY (chat_id, message_id));
      BEGIN;
  )sql"),
             "sms.db schema")) {
    return false;
  }
  auto handle = db->prepare("INSERT INTO handle (ROWID, id, country, service) VALUES (?1, ?2, 'us', 'iMessage')");
  auto chat = db->prepare(
      "INSERT INTO chat (ROWID, guid, style, chat_identifier, service_name, account_login, display_name) "
      "VALUES (?1, ?2, 45, ?3, 'iMessage', 'E:owner@example.com', ?4)");
  auto member = db->prepare("INSERT OR IGNORE INTO chat_handle_join (chat_id, handle_id) VALUES (?1, ?2)");
  auto message = db->prepare(
      "INSERT INTO message (ROWID, guid, text, handle_id, attributedBody, service, account, date, is_from_me, "
      "is_read, associated_message_guid, associated_message_type, destination_caller_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'iMessage', 'e:owner@example.com', ?6, ?7, 1, ?8, ?9, '+15550100123')");
  auto link = db->prepare("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)");
  if (!handle || !chat || !member || !message || !link) return false;

  for (std::int64_t h = 1; h <= kHandles; ++h) {
    handle->reset();
    handle->bind(1, h).bind(2, handle_value(h));
    if (!check(handle->run(), "handle")) return false;
  }
  for (std::int64_t c = 1; c <= kChats; ++c) {
    chat->reset();
    chat->bind(1, c).bind(2, fmt::format("iMessage;-;chat{}", c)).bind(3, fmt::format("chat{}", c));
    chat->bind(4, c % 4 == 0 ? std::optional<std::string>(fmt::format("Group {}", c)) : std::nullopt);
    if (!check(chat->run(), "chat")) return false;
    for (std::int64_t k = 0; k < 1 + c % 3; ++k) {
      member->reset();
      member->bind(1, c).bind(2, (c * 7 + k) % kHandles + 1);
      if (!check(member->run(), "chat_handle_join")) return false;
    }
  }
  for (std::int64_t i = 0; i < message_count; ++i) {
    const BenchMessage m = make_message(i);
    message->reset();
    message->bind(1, m.rowid).bind(2, m.guid).bind(3, m.text).bind(4, m.handle);
    if (m.archived) {
      message->bind_blob(5, archive_of(*m.archived));
    } else {
      message->bind(5, std::nullopt);
    }
    message->bind(6, m.date_ns).bind(7, m.from_me).bind(8, m.associated_guid).bind(9, m.associated_type);
    if (!check(message->run(), "message")) return false;
    for (std::int64_t chat_id : {m.chat, m.second_chat}) {
      if (chat_id == 0) continue;
      link->reset();
      link->bind(1, chat_id).bind(2, m.rowid).bind(3, m.date_ns);
      if (!check(link->run(), "chat_message_join")) return false;
    }
  }
  message = {};
  return check(db->exec("COMMIT; CREATE INDEX message_idx_date ON message(date);"
                        "CREATE INDEX message_idx_handle ON message(handle_id, date);"
                        "CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);"
                        "CREATE INDEX chat_message_join_idx_message_date_id_chat_id "
                        "ON chat_message_join(chat_id, message_date, message_id);"),
               "sms.db indexes");
}

// A minimal plain backup around the sms.db: Manifest.db with its row, the file under its hashed name.
bool write_backup(const fs::path& backup, std::int64_t message_count) {
  const std::string file_id = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";  // HomeDomain-Library/SMS/sms.db
  fs::create_directories(backup / file_id.substr(0, 2));
  if (!write_sms_db(backup / file_id.substr(0, 2) / file_id, message_count)) return false;
  auto manifest = Connection::open_read_write(backup / "Manifest.db");
  if (!manifest) return false;
  return check(manifest->exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
                              "flags INTEGER, file BLOB);"
                              "INSERT INTO Files VALUES ('" +
                              file_id + "', 'HomeDomain', 'Library/SMS/sms.db', 1, NULL);"),
               "Manifest.db");
}

// Peak resident memory is measured per phase: the kernel's high-water mark is reset before each.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Where a floor writes its rows: the library's own tables, or bare tables of the same columns.
struct FloorTables {
  std::string_view handles;
  std::string_view chats;
  std::string_view messages;
  std::string_view create;  // what makes them inside the floor's transaction (empty: the schema has them)
};

constexpr FloorTables kLibraryTables{"handles", "chats", "messages", ""};

// The columns of handles, chats and messages with their types and defaults, and nothing else: no
// uniqueness, no reference, no index, no trigger.
constexpr FloorTables kBareTables{"bare_handles", "bare_chats", "bare_messages", R"sql(
CREATE TABLE bare_handles (id INTEGER PRIMARY KEY, import_id TEXT NOT NULL, source_handle_id INTEGER NOT NULL,
  value TEXT NOT NULL, normalized_value TEXT, display_name TEXT, avatar_disk_path TEXT, country_code TEXT);
CREATE TABLE bare_chats (id INTEGER PRIMARY KEY, import_id TEXT NOT NULL, source_chat_id INTEGER NOT NULL,
  display_name TEXT, service_name TEXT, participant_count INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0, first_message_at_ms INTEGER, last_message_at_ms INTEGER,
  has_attachments INTEGER NOT NULL DEFAULT 0, has_reactions INTEGER NOT NULL DEFAULT 0,
  has_deleted_best_effort INTEGER NOT NULL DEFAULT 0);
CREATE TABLE bare_messages (id INTEGER PRIMARY KEY, import_id TEXT NOT NULL, source_message_id INTEGER NOT NULL,
  chat_id INTEGER, handle_id INTEGER, guid TEXT, text TEXT, subject TEXT, body_fallback_text TEXT, body_source TEXT,
  service_name TEXT, item_type TEXT, associated_message_guid TEXT, associated_message_type TEXT,
  thread_originator_guid TEXT, reply_to_guid TEXT, balloon_bundle_id TEXT, destination_caller_id TEXT, account TEXT,
  from_me INTEGER NOT NULL DEFAULT 0, is_read INTEGER NOT NULL DEFAULT 0, has_attachments INTEGER NOT NULL DEFAULT 0,
  has_reactions INTEGER NOT NULL DEFAULT 0, deleted_best_effort INTEGER NOT NULL DEFAULT 0,
  timestamp_utc_ms INTEGER NOT NULL, sort_key_ns INTEGER, date_only_key TEXT, hour_of_day INTEGER,
  created_at_ms INTEGER NOT NULL);
)sql"};

// The same rows the import writes, each table through one prepared statement, in one transaction
// of a fresh encrypted library.
bool insert_floor(const fs::path& library_path, std::int64_t message_count, const FloorTables& tables) {
  auto library = corvane::store::open_library_encrypted(library_path, kKey);
  if (!library) {
    std::fprintf(stderr, "floor library: %s\n", library.error().display().c_str());
    return false;
  }
  // The page cache the import gives its connection (see the ingest pipeline), so that the two
  // differ only in the work done, not in the engine's settings.
  if (!check(library->exec("PRAGMA cache_size = -65536"), "floor cache")) return false;
  auto tx = Transaction::begin(*library);
  if (!tx) return false;
  if (!tables.create.empty() && !check(library->exec(std::string(tables.create)), "floor tables")) return false;
  // An id of the import's own form ("import-" and 13 digits): it is part of every row and index entry.
  const std::string import_id = "import-1765432109876";
  if (!check(library->exec("INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
                           "imported_at_ms) VALUES ('" +
                           import_id + "', '/backup', '/backup/sms.db', 'ios_16_plus', 'ingesting', 1)"),
             "floor import")) {
    return false;
  }
  auto handle = library->prepare(fmt::format(
      "INSERT INTO {} (import_id, source_handle_id, value, normalized_value) VALUES (?3, ?1, ?2, ?2)", tables.handles));
  auto chat = library->prepare(fmt::format(
      "INSERT INTO {} (import_id, source_chat_id, display_name, service_name) VALUES (?4, ?1, ?2, ?3)", tables.chats));
  auto message = library->prepare(fmt::format(
      "INSERT INTO {} (import_id, source_message_id, chat_id, handle_id, guid, text, subject, "
      "body_fallback_text, body_source, service_name, item_type, associated_message_guid, associated_message_type, "
      "thread_originator_guid, reply_to_guid, balloon_bundle_id, destination_caller_id, account, from_me, is_read, "
      "has_attachments, has_reactions, deleted_best_effort, timestamp_utc_ms, sort_key_ns, created_at_ms) "
      "VALUES (?13, ?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, 'iMessage', '0', ?8, ?9, NULL, NULL, NULL, "
      "'+15550100123', 'e:owner@example.com', ?10, 1, 0, 0, 0, ?11, ?12, 1)",
      tables.messages));
  if (!handle || !chat || !message) return false;
  for (std::int64_t h = 1; h <= kHandles; ++h) {
    handle->reset();
    handle->bind(1, h).bind(2, handle_value(h)).bind(3, import_id);
    if (!check(handle->run(), "floor handle")) return false;
  }
  for (std::int64_t c = 1; c <= kChats; ++c) {
    chat->reset();
    chat->bind(1, c).bind(2, c % 4 == 0 ? fmt::format("Group {}", c) : fmt::format("chat{}", c)).bind(3, "iMessage");
    chat->bind(4, import_id);
    if (!check(chat->run(), "floor chat")) return false;
  }
  for (std::int64_t i = 0; i < message_count; ++i) {
    const BenchMessage m = make_message(i);
    message->reset();
    // Library ids of chats and handles equal their source ROWIDs here: both were inserted in order.
    message->bind(1, m.rowid).bind(2, m.chat).bind(3, m.handle ? std::optional(m.handle) : std::nullopt);
    message->bind(4, m.guid).bind(5, m.text).bind(6, m.archived);
    message->bind(7, m.archived ? std::optional<std::string>("attributedBody") : std::nullopt);
    message->bind(8, m.associated_guid).bind(9, std::to_string(m.associated_type)).bind(10, m.from_me);
    message->bind(11, (m.date_ns / 1'000'000'000) * 1000 + 978'307'200'000).bind(12, m.date_ns).bind(13, import_id);
    if (!check(message->run(), "floor message")) return false;
  }
  handle = {};
  chat = {};
  message = {};
  return check(tx->commit(), "floor commit");
}

// One phase, timed, with its peak resident memory.
struct TimedRun {
  double seconds = 0;
  long peak_rss_kib = 0;
};

std::optional<TimedRun> run_floor(const fs::path& library_path, std::int64_t message_count,
                                  const FloorTables& tables) {
  reset_peak_rss();
  corvane::bench::Stopwatch watch;
  if (!insert_floor(library_path, message_count, tables)) return std::nullopt;
  return TimedRun{watch.seconds(), corvane::bench::peak_rss_kib()};
}

// One import of a plain backup into a library, timed, with its peak resident memory; prints the
// seconds of each stage under `prefix`.
std::optional<TimedRun> run_import(const fs::path& backup, const fs::path& library_dir, std::int64_t message_count,
                                   const std::string& prefix) {
  corvane::sms_ingest::IngestRequest request;
  request.backup_path = backup.string();
  request.library_db_path = library_dir / "library.sqlite3";
  request.retained_media_root = library_dir / "retained-media";
  request.library_key = kKey;
  reset_peak_rss();
  corvane::bench::Stopwatch importing;
  // Seconds spent in each stage, from one stage's first record to the next stage's.
  std::vector<std::pair<std::string, double>> stages;
  // The records of the finalizing stage by their detail, and the longest stretch in which neither
  // the fraction nor the detail moved (to the end of the import after the last record).
  std::vector<std::pair<std::string, double>> finalizing;
  double last_fraction = -1;
  std::string last_text;
  double last_move = 0;
  double still_longest = 0;
  std::string still_after;
  const auto note_still = [&](double now) {
    if (now - last_move > still_longest) {
      still_longest = now - last_move;
      still_after = last_text;
    }
  };
  auto summary = corvane::sms_ingest::ingest_backup_with_password_and_progress_cancellable(
      std::move(request), std::nullopt, nullptr, [&](const corvane::sms_ingest::IngestProgress& p) {
        const double now = importing.seconds();
        if (stages.empty() || stages.back().first != p.stage) stages.emplace_back(p.stage, now);
        const std::string text = fmt::format("{}: {}", p.stage, p.detail.value_or(p.label));
        if (p.stage == "finalizing" && (finalizing.empty() || finalizing.back().first != text)) {
          finalizing.emplace_back(text, now);
        }
        if (p.fraction != last_fraction || text != last_text) {
          note_still(now);
          last_move = now;
          last_fraction = p.fraction;
          last_text = text;
        }
      });
  const double seconds = importing.seconds();
  note_still(seconds);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const double end = i + 1 < stages.size() ? stages[i + 1].second : seconds;
    corvane::bench::figure(prefix + "stage_" + stages[i].first + "_seconds", end - stages[i].second);
  }
  for (std::size_t i = 0; i < finalizing.size(); ++i) {
    const double end = i + 1 < finalizing.size() ? finalizing[i + 1].second : seconds;
    corvane::bench::figure(prefix + "seconds after \"" + finalizing[i].first + "\"", end - finalizing[i].second);
  }
  corvane::bench::figure(prefix + "longest_still_seconds", still_longest);
  corvane::bench::figure(prefix + "longest_still_after", still_after);
  const long rss = corvane::bench::peak_rss_kib();
  if (!summary) {
    std::fprintf(stderr, "import failed: %s\n", summary.error().display().c_str());
    return std::nullopt;
  }
  if (static_cast<std::int64_t>(summary->message_count) != message_count) return std::nullopt;
  return TimedRun{seconds, rss};
}

}  // namespace

CORVANE_BENCHMARK(import) {
  using corvane::bench::figure;
  const std::int64_t message_count = args.empty() ? 1'000'000 : std::stoll(args[0]);
  auto dir = corvane::TempDir::create("corvane-import-bench-");
  if (!dir) return 1;

  corvane::bench::Stopwatch generating;
  if (!write_backup(*dir / "backup", message_count)) return 1;
  figure("messages", static_cast<double>(message_count));
  figure("chats", static_cast<double>(kChats));
  figure("handles", static_cast<double>(kHandles));
  figure("generate_seconds", generating.seconds());

  const auto imported = run_import(*dir / "backup", *dir / "import", message_count, "");
  if (!imported) return 1;
  const double import_seconds = imported->seconds;
  const long import_rss = imported->peak_rss_kib;

  const auto floor = run_floor(*dir / "floor" / "library.sqlite3", message_count, kLibraryTables);
  if (!floor) return 1;
  const auto bare = run_floor(*dir / "bare-floor" / "library.sqlite3", message_count, kBareTables);
  if (!bare) return 1;

  const auto per_second = [&](double seconds) { return static_cast<double>(message_count) / seconds; };
  figure("import_seconds", import_seconds);
  figure("import_messages_per_second", per_second(import_seconds));
  figure("import_peak_rss_kib", static_cast<double>(import_rss));
  figure("floor_seconds", floor->seconds);
  figure("floor_messages_per_second", per_second(floor->seconds));
  figure("floor_peak_rss_kib", static_cast<double>(floor->peak_rss_kib));
  figure("bare_floor_seconds", bare->seconds);
  figure("bare_floor_messages_per_second", per_second(bare->seconds));
  figure("bare_floor_peak_rss_kib", static_cast<double>(bare->peak_rss_kib));
  figure("import_to_floor_time_ratio", import_seconds / floor->seconds);
  figure("import_to_bare_floor_time_ratio", import_seconds / bare->seconds);

  const std::int64_t small_count = args.size() > 1 ? std::stoll(args[1]) : std::max<std::int64_t>(message_count / 10, 1);
  if (!write_backup(*dir / "small-backup", small_count)) return 1;
  const auto small_fresh = run_import(*dir / "small-backup", *dir / "small-fresh", small_count, "small_fresh_");
  if (!small_fresh) return 1;
  const auto small_into_large = run_import(*dir / "small-backup", *dir / "import", small_count, "small_into_large_");
  if (!small_into_large) return 1;
  figure("small_messages", static_cast<double>(small_count));
  figure("small_fresh_seconds", small_fresh->seconds);
  figure("small_fresh_peak_rss_kib", static_cast<double>(small_fresh->peak_rss_kib));
  figure("small_into_large_seconds", small_into_large->seconds);
  figure("small_into_large_messages_per_second", static_cast<double>(small_count) / small_into_large->seconds);
  figure("small_into_large_peak_rss_kib", static_cast<double>(small_into_large->peak_rss_kib));
  figure("small_into_large_to_fresh_time_ratio", small_into_large->seconds / small_fresh->seconds);
  return 0;
}
