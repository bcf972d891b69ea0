/*
 * Copies the messages of an sms.db into the library, then adds the further chats that hold a
 * message. A query fitted to the columns the source has feeds a helper thread, which fills batches
 * that ingest_messages turns into library rows while telling the reaction collector about them.
 * The calls depend on each other: expect_reactions and read_recoverable_messages gather what the
 * message stage consults, ingest_message_links looks up rows that stage wrote, and
 * count_chatless_messages reads both results. Source ROWIDs and library ids are separate number
 * spaces, joined through the chat and handle maps and the stored source_message_id. Failures
 * travel back as IngestResult errors and end the step at once.
 */
#include "corvane/sms_ingest/messages.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "column_read.hpp"
#include "corvane/sms_ingest/schema_probe.hpp"

namespace corvane::sms_ingest {
namespace {

using corvane::sqlite::Connection;

constexpr std::int64_t kSecondsLimit = 1'000'000'000'000;  // |date| below this counts seconds
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Milliseconds from the Unix epoch to 2001-01-01 UTC, where Apple's dates start: 11,323 days of
// 86,400,000 ms.
constexpr std::int64_t kUnixMsAt2001 = 978'307'200'000;

// Clamps to the nearest end of the range instead of wrapping. A product that overflows has no zero
// factor, so comparing the signs of the operands is enough to tell which end was passed.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// A sum overflows only when both operands have the same sign, so the sign of b alone gives the
// direction.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// The select list after m.ROWID and the chat expression: how each optional column of `message`
// is read when present, and what stands in when it is missing.
struct ProbedColumn {
  // Also the name looked up in the schema, so it has to match the source's column exactly.
  std::string_view column;
  std::string_view present;  // empty: "m.<column>"
  std::string_view missing;
};
// The order is a contract: entry i becomes select column i + 2, after the ROWID and the chat, and
// read_one reads by those numbers. "guid" is entry 1 and so column 3; "is_read" is entry 15 and so
// column 17. An entry added or moved here means renumbering there. The casts let numeric columns
// be read as text, and the COALESCEs keep NULL away from the two flags, which are read as plain
// integers.
constexpr std::array<ProbedColumn, 16> kMessageColumns{{
    {"handle_id", {}, "NULL"},
    {"guid", {}, "NULL"},
    {"text", {}, "NULL"},
    {"subject", {}, "NULL"},
    {"attributedBody", {}, "NULL"},
    {"service", "m.service", "NULL"},
    {"item_type", "CAST(m.item_type AS TEXT)", "NULL"},
    {"associated_message_guid", {}, "NULL"},
    {"associated_message_type", "CAST(m.associated_message_type AS TEXT)", "NULL"},
    {"thread_originator_guid", {}, "NULL"},
    {"reply_to_guid", {}, "NULL"},
    {"balloon_bundle_id", {}, "NULL"},
    {"destination_caller_id", {}, "NULL"},
    {"account", {}, "NULL"},
    {"is_from_me", "COALESCE(m.is_from_me, 0)", "0"},
    {"is_read", "COALESCE(m.is_read, 0)", "0"},
}};

// Builds the one SELECT of the message stage. A column missing from an older or newer schema is
// replaced by a constant rather than left out, so the column numbers hold for whichever schema is
// found. Only m.ROWID and m.date are used without a probe; a source lacking the date fails when
// the query is prepared.
IngestResult<std::string> build_message_query(Connection& sms_db) {
  auto has_join = table_exists(sms_db, "chat_message_join");
  if (!has_join) return std::unexpected(has_join.error());
  // Each message is read once, linked to the chat with the lowest ROWID of those that hold it. With
  // an index led by message_id (sms.db has one) that chat is looked up per message; without, the
  // links are grouped once up front, which holds every message's link in memory.
  bool indexed_join = false;
  if (*has_join) {
    // An index helps the lookup by message only if message_id is its first column (seqno 0), and a
    // partial index covers just some of the rows, so neither other kind counts.
    auto lookup = from_sqlite(sms_db.prepare(
        "SELECT 1 FROM pragma_index_list('chat_message_join') AS list "
        "JOIN pragma_index_info(list.name) AS info WHERE list.partial = 0 AND info.seqno = 0 "
        "AND info.name = 'message_id' LIMIT 1"));
    if (!lookup) return std::unexpected(lookup.error());
    auto found = from_sqlite(lookup->step());
    if (!found) return std::unexpected(found.error());
    indexed_join = *found;
  }
  std::string sql = "SELECT m.ROWID, ";
  // Both forms give NULL for a message without a chat, and the lowest chat_id for one with
  // several.
  sql += !*has_join      ? "NULL"
         : indexed_join ? "(SELECT MIN(j.chat_id) FROM chat_message_join j WHERE j.message_id = m.ROWID)"
                        : "cmj.chat_id";
  for (const auto& probed : kMessageColumns) {
    auto has = table_has_column(sms_db, "message", probed.column);
    if (!has) return std::unexpected(has.error());
    sql += ", ";
    if (!*has) {
      sql += probed.missing;
    } else if (probed.present.empty()) {
      sql += fmt::format("m.{}", probed.column);
    } else {
      sql += probed.present;
    }
  }
  sql += ", m.date";
  // The edit and unsend times (iOS 16 on), after the date, where the columns are there.
  for (std::string_view column : {"date_edited", "date_retracted"}) {
    auto has = table_has_column(sms_db, "message", column);
    if (!has) return std::unexpected(has.error());
    sql += *has ? fmt::format(", m.{}", column) : std::string(", NULL");
  }
  sql += " FROM message m";
  // A LEFT JOIN, so that messages no chat holds stay in the result; they may still be matched to a
  // recoverable chat later.
  if (*has_join && !indexed_join) {
    sql +=
        " LEFT JOIN (SELECT message_id, MIN(chat_id) AS chat_id FROM chat_message_join GROUP BY message_id) cmj"
        " ON m.ROWID = cmj.message_id";
  }
  // The ROWID settles the order of messages with equal dates, which makes the order of the inserts
  // repeatable.
  sql += " ORDER BY m.date, m.ROWID";
  return sql;
}

// The parameter numbers do not follow the column order everywhere: ?24 and ?25 stand before ?21,
// and has_attachments is a literal 0 with no parameter. Match a bind to its column by number, not
// by position.
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (import_id, source_message_id, chat_id, handle_id, guid, text, subject, "
    "body_fallback_text, body_source, service_name, item_type, associated_message_guid, associated_message_type, "
    "thread_originator_guid, reply_to_guid, balloon_bundle_id, destination_caller_id, account, from_me, is_read, "
    "has_attachments, has_reactions, deleted_best_effort, timestamp_utc_ms, sort_key_ns, created_at_ms, "
    "deleted_at_ms, edited_at_ms, retracted_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
    "0, ?24, ?25, ?21, ?22, ?23, ?26, ?27, ?28)";

constexpr std::string_view kStage = "importing_messages";
constexpr std::string_view kLabel = "Importing messages";
// Where this stage begins on the overall progress scale; the caller's span gives its width.
constexpr double kStageStart = 0.68;

// Source ROWID -> library id for chats or handles, looked up once or twice per message. Source
// ROWIDs are nearly always small and dense, so they index an array; a hash lookup per message
// (a cache miss or two each, with the page cache crowding the processor's caches) cost a
// noticeable share of the whole import.
class IdLookup {
 public:
  // Leaves dense_ empty when a key is negative or the keys are too sparse, and the calls then go
  // to the map. The map is kept by pointer and must outlive the lookup.
  explicit IdLookup(const std::unordered_map<std::int64_t, std::int64_t>& map) : map_(&map) {
    std::int64_t highest = -1;
    for (const auto& [key, value] : map) {
      if (key < 0) return;
      highest = std::max(highest, key);
    }
    // Bounds the array by the size of the map. With 10 entries the limit is 4 * 10 + 4096 = 4136,
    // so a highest key of 4135 still gets an array and 4136 does not.
    if (highest >= static_cast<std::int64_t>(4 * map.size() + 4096)) return;
    dense_.resize(static_cast<std::size_t>(highest + 1));
    for (const auto& [key, value] : map) dense_[static_cast<std::size_t>(key)] = value;
  }

  // An absent key and an unknown key both give nullopt, so a message whose chat or handle was not
  // imported is written with NULL there.
  std::optional<std::int64_t> operator()(std::optional<std::int64_t> key) const {
    if (!key) return std::nullopt;
    // An empty dense_ normally means the map has to be asked, but with an empty map there is
    // nothing to ask, and the range check below turns every key away.
    if (!dense_.empty() || map_->empty()) {
      if (*key < 0 || *key >= static_cast<std::int64_t>(dense_.size())) return std::nullopt;
      // Gaps between the keys hold nullopt, so an unused ROWID inside the range reads as unknown.
      return dense_[static_cast<std::size_t>(*key)];
    }
    const auto found = map_->find(*key);
    if (found == map_->end()) return std::nullopt;
    return found->second;
  }

 private:
  const std::unordered_map<std::int64_t, std::int64_t>* map_;
  std::vector<std::optional<std::int64_t>> dense_;
};

// One message of sms.db as the import writes it. Texts are held by their batch.
struct SourceMessage {
  // A position in the batch's text buffer. Offsets rather than views, because the buffer may move
  // as it grows.
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::int64_t rowid = 0;
  // Chat and handle are ROWIDs of the source here; they become library ids only when the row is
  // written.
  std::optional<std::int64_t> chat;
  std::optional<std::int64_t> handle;
  // Indexed by select column. Slots 0 to 2 and 6 stay empty, as those columns are not texts.
  std::array<std::optional<Span>, 16> texts{};
  BodyFallback fallback;
  std::int64_t from_me = 0;
  std::int64_t is_read = 0;
  // The source's raw value, in seconds or nanoseconds; convert_apple_time tells them apart.
  std::int64_t date = 0;
  std::optional<std::int64_t> date_edited;
  std::optional<std::int64_t> date_retracted;
};

// Reads sms.db's messages on a helper thread, a batch ahead of the writes into the library: reading
// and checking the source's rows (a fifth of the message stage) then overlaps with writing them.
// The helper alone uses the source connection until the reader is destroyed, which stops it.
class SourceReader {
 public:
  struct Batch {
    std::vector<SourceMessage> messages;
    std::string texts;
    std::optional<IngestError> error;  // reading stopped here, after the messages before it
    bool last = false;

    // NULL in the source gives nullopt and an empty text gives an empty view. The view points into
    // this batch and is valid only until the batch is released.
    std::optional<std::string_view> text(const std::optional<SourceMessage::Span>& span) const {
      if (!span) return std::nullopt;
      return std::string_view(texts).substr(span->offset, span->size);
    }
  };

  explicit SourceReader(corvane::sqlite::Statement select)
      : select_(std::move(select)), helper_([this] { read_all(); }) {}

  // The helper looks at stopping_ only when it asks for an empty batch, so the join may wait until
  // the batch in progress is filled. Leaving ingest_messages early, on an error or a cancellation,
  // goes through here too.
  ~SourceReader() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    helper_.join();
  }

  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  // The next batch, waiting for it; it stays the caller's until released.
  Batch* next() {
    std::unique_lock lock(mutex_);
    // Relies on the helper still having something to deliver. After a batch marked last or
    // carrying an error the helper has ended, and another call would wait forever.
    changed_.wait(lock, [&] { return !ready_.empty(); });
    Batch* batch = ready_.front();
    ready_.pop_front();
    changed_.notify_all();
    return batch;
  }

  // Gives the batch back for refilling; the caller must not touch it, or any text view into it,
  // afterwards. If batches were not returned, the helper would run out after four and next() would
  // never wake.
  void release(Batch* batch) {
    {
      std::lock_guard lock(mutex_);
      spare_.push_back(batch);
    }
    changed_.notify_all();
  }

 private:
  // With four batches of 256, at most 1,024 messages are held at once; when none is spare the
  // helper waits for the writer.
  static constexpr std::size_t kBatchMessages = 256;
  static constexpr std::size_t kBatches = 4;

  // A fresh or reused batch, or null when the reader is stopping.
  Batch* empty_batch() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || !spare_.empty(); });
    if (stopping_) return nullptr;
    Batch* batch = spare_.back();
    spare_.pop_back();
    // The last and error marks need no reset: the helper ends after handing over a batch with
    // either set, so such a batch is never refilled.
    batch->messages.clear();
    batch->texts.clear();
    return batch;
  }

  void hand_over(Batch* batch) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(batch);
    }
    changed_.notify_all();
  }

  void read_all() {
    // No lock is needed yet: the other thread touches spare_ only to release a batch, and none has
    // been handed over.
    for (Batch& batch : batches_) spare_.push_back(&batch);
    for (;;) {
      Batch* batch = empty_batch();
      if (batch == nullptr) return;
      // A batch ends when it is full, at the end of the source, or on an error. With exactly 256
      // messages the first batch is full and a second, empty one carries the last mark; an empty
      // source gives one empty batch, so next() still returns.
      while (batch->messages.size() < kBatchMessages && !batch->last && !batch->error) {
        if (auto read = read_one(*batch); !read) {
          batch->error = std::move(read).error();
        } else if (!*read) {
          batch->last = true;
        }
      }
      // Read before the hand-over, since the batch belongs to the other thread from then on.
      const bool done = batch->last || batch->error;
      hand_over(batch);
      if (done) return;
    }
  }

  // Appends the next message to the batch; false at the end of the source.
  IngestResult<bool> read_one(Batch& batch) {
    auto row = from_sqlite(select_.step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    SourceMessage message;
    auto rowid = detail::read_int64(select_, 0);
    if (!rowid) return std::unexpected(rowid.error());
    auto chat = detail::read_optional_int64(select_, 1);
    if (!chat) return std::unexpected(chat.error());
    auto handle = detail::read_optional_int64(select_, 2);
    if (!handle) return std::unexpected(handle.error());
    // Columns 3 to 15 except the attributedBody blob (6) are texts, stored as valid UTF-8.
    for (int column = 3; column <= 15; ++column) {
      if (column == 6) continue;
      auto value = detail::read_optional_source_text(select_, column, converted_);
      if (!value) return std::unexpected(value.error());
      if (!*value) continue;
      // The offset is the buffer's size before the append. In an empty buffer a guid of 36 bytes
      // gets {0, 36}, and a text of 5 bytes after it {36, 5}.
      message.texts[column] = SourceMessage::Span{batch.texts.size(), (*value)->size()};
      batch.texts += **value;
    }
    auto attributed_body = detail::read_optional_blob(select_, 6);
    if (!attributed_body) return std::unexpected(attributed_body.error());
    auto from_me = detail::read_int64(select_, 16);
    if (!from_me) return std::unexpected(from_me.error());
    auto is_read = detail::read_int64(select_, 17);
    if (!is_read) return std::unexpected(is_read.error());
    auto date = detail::read_int64(select_, 18);
    if (!date) return std::unexpected(date.error());
    auto date_edited = detail::read_optional_int64(select_, 19);
    if (!date_edited) return std::unexpected(date_edited.error());
    auto date_retracted = detail::read_optional_int64(select_, 20);
    if (!date_retracted) return std::unexpected(date_retracted.error());
    message.rowid = *rowid;
    message.chat = *chat;
    message.handle = *handle;
    message.from_me = *from_me;
    message.is_read = *is_read;
    message.date = *date;
    message.date_edited = *date_edited;
    message.date_retracted = *date_retracted;
    // Must come after the loop above: the views point into batch.texts, which another append could
    // move. Working it out here also keeps that cost on the helper thread.
    message.fallback = derive_message_body_fallback(batch.text(message.texts[4]), batch.text(message.texts[5]),
                                                    *attributed_body);
    batch.messages.push_back(std::move(message));
    return true;
  }

  corvane::sqlite::Statement select_;
  // One buffer is enough because each text is copied into the batch before the next is read.
  std::string converted_;  // a text that had to be made valid UTF-8; reused from text to text
  std::array<Batch, kBatches> batches_;
  // Guards ready_, spare_ and stopping_. The contents of a batch need no lock, as one side at a
  // time holds it.
  std::mutex mutex_;
  std::condition_variable changed_;
  // First in, first out, so batches reach the writer in the order of the query; the order of
  // spare_ does not matter.
  std::deque<Batch*> ready_;
  std::vector<Batch*> spare_;
  bool stopping_ = false;
  std::thread helper_;  // last: started once everything above is in place
};

// An optional Apple time (a deletion, edit or unsend) as Unix milliseconds; 0, negative or absent
// means the phone recorded none.
std::optional<std::int64_t> apple_time_ms(std::optional<std::int64_t> date) {
  if (!date || *date <= 0) return std::nullopt;
  return convert_apple_time(*date).timestamp_utc_ms;
}

}  // namespace

// Takes a date in either unit. 700,000,000 counts as seconds and gives 1,678,307,200,000 ms with
// sort key 700,000,000,000,000,000; that sort key, passed as a date, gives the same pair. A
// fraction of a second in a nanosecond date survives only in sort_key_ns. A seconds value above
// 9,223,372,036 no longer fits in nanoseconds, so its sort key sticks at the highest value.
AppleTime convert_apple_time(std::int64_t date) {
  // Compared both ways rather than through abs(), which has no answer for the most negative value.
  const bool counts_seconds = date > -kSecondsLimit && date < kSecondsLimit;
  const std::int64_t whole_seconds = counts_seconds ? date : date / kNanosPerSecond;  // toward zero
  const std::int64_t sort_key_ns = counts_seconds ? saturating_mul(date, kNanosPerSecond) : date;
  return {saturating_add(saturating_mul(whole_seconds, 1000), kUnixMsAt2001), sort_key_ns};
}

// Turns a source ROWID into this import's library id, or nullopt if no such message was written.
// The statement is prepared on the first call and reused after that.
IngestResult<std::optional<std::int64_t>> MessageMap::find(std::int64_t source_message_id) {
  if (!lookup_) {
    auto prepared =
        from_sqlite(library_->prepare("SELECT id FROM messages WHERE import_id = ?1 AND source_message_id = ?2"));
    if (!prepared) return std::unexpected(prepared.error());
    lookup_ = std::move(*prepared);
  }
  // SQLite accepts new bindings only on a reset statement, and an earlier call may have returned
  // before its own reset.
  lookup_->reset();
  lookup_->bind(1, import_id_).bind(2, source_message_id);
  auto row = from_sqlite(lookup_->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto id = detail::read_int64(*lookup_, 0);
  // Ends the query as soon as the id is read, so that no open read lingers on the library between
  // calls.
  lookup_->reset();
  if (!id) return std::unexpected(id.error());
  return *id;
}

// Writes one library row per source message, in the order of the query. No transaction is opened
// or rolled back here: rows inserted before an error or a cancellation are left to the caller. The
// reactions and recoverable arguments may be null, which turns off reaction marking and the search
// for deleted messages.
IngestResult<MessageMap> ingest_messages(Connection& sms_db, Connection& library, std::string_view import_id,
                                         const ChatMap& chats, const HandleMap& handles, std::int64_t import_time_ms,
                                         double span, const std::atomic<bool>& cancel, const ProgressCallback& callback,
                                         ReactionCollector* reactions, const RecoverableMessages* recoverable) {
  auto sql = build_message_query(sms_db);
  if (!sql) return std::unexpected(sql.error());
  auto select = from_sqlite(sms_db.prepare(*sql));
  if (!select) return std::unexpected(select.error());
  auto insert = from_sqlite(library.prepare(kInsertMessage));
  if (!insert) return std::unexpected(insert.error());
  // Has to run before the reader starts, because the source connection then belongs to the helper
  // thread. The total is used only for progress.
  auto total = total_message_rows(sms_db);
  if (!total) return std::unexpected(total.error());
  const std::int64_t n = *total;

  if (auto reported =
          report_progress(cancel, callback, kStage, kLabel, fmt::format("0 of {} messages", n), kStageStart);
      !reported) {
    return std::unexpected(reported.error());
  }

  const IdLookup chat_id(chats);
  const IdLookup handle_id_of(handles);
  std::uint64_t written = 0;
  SourceReader reader(std::move(*select));
  for (;;) {
    SourceReader::Batch* batch = reader.next();
    for (const SourceMessage& message : batch->messages) {
      // Checked for each message, so a cancellation does not wait for the rest of the batch.
      if (auto live = ensure_not_cancelled(cancel); !live) return std::unexpected(live.error());
      const auto text = [&](int column) { return batch->text(message.texts[column]); };
      const AppleTime time = convert_apple_time(message.date);
      const std::optional<std::int64_t> handle_id = handle_id_of(message.handle);
      insert->reset();
      std::optional<std::int64_t> chat = chat_id(message.chat);
      // A message that no chat holds any longer but one keeps among its recently deleted ones
      // belongs to that chat (the lowest that was imported), marked deleted.
      bool deleted = false;
      std::optional<std::int64_t> deleted_at_ms;
      // Tests the source's chat, not the mapped one: a message filed in a chat that was not
      // imported keeps a NULL chat and is not marked deleted.
      if (!message.chat && recoverable != nullptr) {
        if (const auto found = recoverable->find(message.rowid); found != recoverable->end()) {
          // read_recoverable_messages sorts these by chat ROWID, so the first one that maps is the
          // lowest imported.
          for (const RecoverableChat& held : found->second) {
            const std::optional<std::int64_t> mapped = chat_id(held.chat);
            if (!mapped) continue;
            chat = mapped;
            deleted = true;
            deleted_at_ms = apple_time_ms(held.delete_date);
            break;
          }
        }
      }
      // Unsent: the phone recorded a retraction, or an edit that left no text behind. Edited: an
      // edit of a message that was not unsent.
      const bool has_text = (text(4) && !text(4)->empty()) || message.fallback.text.has_value();
      std::optional<std::int64_t> retracted_at_ms = apple_time_ms(message.date_retracted);
      std::optional<std::int64_t> edited_at_ms = apple_time_ms(message.date_edited);
      // The edit time becomes the time of the unsending. With no retraction, an edit at T and no
      // text, the row gets retracted T and no edit time.
      if (!retracted_at_ms && edited_at_ms && !has_text) retracted_at_ms = std::exchange(edited_at_ms, std::nullopt);
      if (retracted_at_ms) edited_at_ms.reset();
      insert->bind(1, import_id)
          .bind(2, message.rowid)
          .bind(3, chat)
          .bind(4, handle_id)
          .bind(5, text(3))
          .bind(6, text(4))
          .bind(7, text(5))
          .bind(8, message.fallback.text)
          .bind(9, message.fallback.source);
      // Select columns 7 to 15 go to parameters 10 to 18: service is 7 and binds ?10, account is
      // 15 and binds ?18.
      for (int column = 7; column <= 15; ++column) insert->bind(column + 3, text(column));
      insert->bind(19, message.from_me).bind(20, message.is_read);
      insert->bind(21, time.timestamp_utc_ms).bind(22, time.sort_key_ns).bind(23, import_time_ms);
      // A message some reaction may point at is written marked; linking takes back the marks that
      // link nothing, which is far cheaper than coming back to every target's page afterwards.
      const std::string_view guid = text(3).value_or("");
      bool wanted = false;
      if (reactions != nullptr) {
        auto wants = reactions->wants(guid);
        if (!wants) return std::unexpected(wants.error());
        wanted = *wants;
      }
      insert->bind(24, wanted ? 1 : 0).bind(25, deleted ? 1 : 0).bind(26, deleted_at_ms);
      insert->bind(27, edited_at_ms).bind(28, retracted_at_ms);
      if (auto done = from_sqlite(insert->run()); !done) return std::unexpected(done.error());
      // Read straight after the insert, since another insert on this connection would replace the
      // value.
      const std::int64_t id = library.last_insert_rowid();
      ++written;
      // True only when a collector was given, so the pointer needs no further test.
      if (wanted) {
        if (auto noted = reactions->found_marked(guid, id, chat); !noted) return std::unexpected(noted.error());
      }
      // Comes for each written row, whether or not it has an associated guid, and with the
      // library's handle id rather than the source's.
      if (reactions != nullptr) {
        auto observed = reactions->observe({.id = id,
                            .source_message_id = message.rowid,
                            .associated_guid = text(9),
                            .associated_type = text(10),
                            .handle_id = handle_id,
                            .from_me = message.from_me != 0,
                            .timestamp_ms = time.timestamp_utc_ms});
        if (!observed) return std::unexpected(observed.error());
      }

      if (written == 1 || written % 1000 == 0) {
        // Kept at 1 even if more rows are written than were counted. With a span of 0.2 and 1,000
        // of 4,000 messages written, the ratio is 0.25 and the progress 0.68 + 0.05 = 0.73.
        const double ratio = n > 0 ? std::min(static_cast<double>(written) / static_cast<double>(n), 1.0) : 0.0;
        if (auto reported = report_progress(cancel, callback, kStage, kLabel,
                                            fmt::format("{} of {} messages", written, n), kStageStart + span * ratio);
            !reported) {
          return std::unexpected(reported.error());
        }
      }
    }
    // Looked at after the loop, so the messages read before the failure have been written by the
    // time it is reported.
    if (batch->error) return std::unexpected(*batch->error);
    if (batch->last) break;
    reader.release(batch);
  }
  return MessageMap(library, std::string(import_id), written);
}

// Tells the collector about every message with a non-empty associated guid, so that wants() can
// answer while the messages are being written.
IngestResult<void> expect_reactions(Connection& sms_db, ReactionCollector& reactions) {
  // The two columns as the message stage reads them (build_message_query), read the same way, so
  // that what is expected here is what the stage will observe.
  std::string columns;
  // Follows the table's order, which puts the guid before the type; the reads below count on
  // columns 0 and 1.
  for (const auto& probed : kMessageColumns) {
    if (probed.column != "associated_message_guid" && probed.column != "associated_message_type") continue;
    auto has = table_has_column(sms_db, "message", probed.column);
    if (!has) return std::unexpected(has.error());
    if (!*has) return {};  // without either, no message is a reaction
    if (!columns.empty()) columns += ", ";
    columns += probed.present.empty() ? fmt::format("m.{}", probed.column) : std::string(probed.present);
  }
  auto select = from_sqlite(sms_db.prepare(fmt::format("SELECT {} FROM message m", columns)));
  if (!select) return std::unexpected(select.error());
  std::string converted_guid;
  // Separate buffers, because both texts are in use together when expect() is called.
  std::string converted_type;
  for (;;) {
    auto row = from_sqlite(select->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto guid = detail::read_optional_source_text(*select, 0, converted_guid);
    if (!guid) return std::unexpected(guid.error());
    if (!*guid || (*guid)->empty()) continue;
    auto type = detail::read_optional_source_text(*select, 1, converted_type);
    if (!type) return std::unexpected(type.error());
    if (auto expected = reactions.expect(*guid, *type); !expected) return std::unexpected(expected.error());
  }
}

// Maps each source message to the chats that keep it as recently deleted. A source without the
// table gives an empty map, and one without delete_date gives entries with no date.
IngestResult<RecoverableMessages> read_recoverable_messages(Connection& sms_db) {
  RecoverableMessages recoverable;
  auto exists = table_exists(sms_db, "chat_recoverable_message_join");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return recoverable;
  auto has_date = table_has_column(sms_db, "chat_recoverable_message_join", "delete_date");
  if (!has_date) return std::unexpected(has_date.error());
  // The order by chat_id matters: ingest_messages takes the first imported chat of each list as
  // the lowest.
  auto select = from_sqlite(
      sms_db.prepare(fmt::format("SELECT message_id, chat_id, {} FROM chat_recoverable_message_join "
                                 "WHERE message_id IS NOT NULL AND chat_id IS NOT NULL ORDER BY message_id, chat_id",
                                 *has_date ? "delete_date" : "NULL")));
  if (!select) return std::unexpected(select.error());
  for (;;) {
    auto row = from_sqlite(select->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return recoverable;
    auto message = detail::read_int64(*select, 0);
    if (!message) return std::unexpected(message.error());
    auto chat = detail::read_int64(*select, 1);
    if (!chat) return std::unexpected(chat.error());
    auto delete_date = detail::read_optional_int64(*select, 2);
    if (!delete_date) return std::unexpected(delete_date.error());
    recoverable[*message].push_back({*chat, *delete_date});
  }
}

namespace {

// A message of the import as the links need it.
struct LinkedMessage {
  std::int64_t id = 0;
  // The library's chat id as ingest_messages stored it, empty if the message got none.
  std::optional<std::int64_t> chat;
  std::int64_t timestamp_utc_ms = 0;
  bool deleted = false;
};

// Holds the two statements that ingest_message_links runs again and again: one finds a written
// message by its source ROWID, the other adds a chat to it. It keeps a pointer to the library
// connection, which must outlive it.
class LinkWriter {
 public:
  static IngestResult<LinkWriter> prepare(Connection& library, std::string_view import_id) {
    auto find =
        from_sqlite(library.prepare("SELECT id, chat_id, timestamp_utc_ms, deleted_best_effort FROM messages "
                                    "WHERE import_id = ?1 AND source_message_id = ?2"));
    if (!find) return std::unexpected(find.error());
    auto insert = from_sqlite(library.prepare(
        "INSERT OR IGNORE INTO chat_message_links (chat_id, message_id, timestamp_utc_ms, deleted_best_effort, "
        "deleted_at_ms) VALUES (?1, ?2, ?3, ?4, ?5)"));
    if (!insert) return std::unexpected(insert.error());
    return LinkWriter(library, import_id, std::move(*find), std::move(*insert));
  }

  IngestResult<std::optional<LinkedMessage>> find(std::int64_t source_message_id) {
    find_.reset();
    find_.bind(1, import_id_).bind(2, source_message_id);
    auto row = from_sqlite(find_.step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto id = detail::read_int64(find_, 0);
    if (!id) return std::unexpected(id.error());
    auto chat = detail::read_optional_int64(find_, 1);
    if (!chat) return std::unexpected(chat.error());
    auto time = detail::read_int64(find_, 2);
    if (!time) return std::unexpected(time.error());
    auto deleted = detail::read_int64(find_, 3);
    if (!deleted) return std::unexpected(deleted.error());
    find_.reset();
    return LinkedMessage{*id, *chat, *time, *deleted != 0};
  }

  // True when the row was written (false: the chat already holds the message).
  IngestResult<bool> link(const LinkedMessage& message, std::int64_t chat, bool deleted,
                          std::optional<std::int64_t> deleted_at_ms) {
    // The chat in the message's own row needs no link. A message without a chat never matches
    // here, so it gets a link for each imported chat that holds it.
    if (message.chat == chat) return false;
    insert_.reset();
    insert_.bind(1, chat).bind(2, message.id).bind(3, message.timestamp_utc_ms).bind(4, deleted ? 1 : 0);
    insert_.bind(5, deleted_at_ms);
    if (auto done = from_sqlite(insert_.run()); !done) return std::unexpected(done.error());
    // SQLite reports 0 changes when OR IGNORE drops the row, which is how an existing link is told
    // from a new one.
    return library_->changes() > 0;
  }

 private:
  LinkWriter(Connection& library, std::string_view import_id, corvane::sqlite::Statement find,
             corvane::sqlite::Statement insert)
      : library_(&library), import_id_(import_id), find_(std::move(find)), insert_(std::move(insert)) {}

  Connection* library_;
  std::string import_id_;
  corvane::sqlite::Statement find_;
  corvane::sqlite::Statement insert_;
};

}  // namespace

// Runs after ingest_messages, whose rows it looks up. A message in source chats 2, 5 and 9 has 2
// in its own row and gets links for 5 and 9. Live links are written before recoverable ones, so a
// chat that has the message both ways keeps the live link. deleted_chats collects library ids of
// chats that hold a deleted message, added to whatever the set already contains.
IngestResult<void> ingest_message_links(Connection& sms_db, Connection& library, std::string_view import_id,
                                        const ChatMap& chats, const RecoverableMessages& recoverable,
                                        std::unordered_set<std::int64_t>& deleted_chats) {
  auto writer = LinkWriter::prepare(library, import_id);
  if (!writer) return std::unexpected(writer.error());
  const auto library_chat = [&chats](std::int64_t source_chat) -> std::optional<std::int64_t> {
    const auto found = chats.find(source_chat);
    if (found == chats.end()) return std::nullopt;
    return found->second;
  };

  auto has_join = table_exists(sms_db, "chat_message_join");
  if (!has_join) return std::unexpected(has_join.error());
  if (*has_join) {
    // Only the messages filed more than once: one pass over the join's message index finds them
    // (few), and only their rows are read.
    auto select = from_sqlite(sms_db.prepare(
        "SELECT j.message_id, j.chat_id FROM chat_message_join j "
        "WHERE j.message_id IN (SELECT message_id FROM chat_message_join GROUP BY message_id HAVING COUNT(*) > 1) "
        "AND j.chat_id IS NOT NULL ORDER BY j.message_id, j.chat_id"));
    if (!select) return std::unexpected(select.error());
    std::optional<std::int64_t> current_source;
    std::optional<LinkedMessage> current;
    for (;;) {
      auto row = from_sqlite(select->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto source_message = detail::read_int64(*select, 0);
      if (!source_message) return std::unexpected(source_message.error());
      auto source_chat = detail::read_int64(*select, 1);
      if (!source_chat) return std::unexpected(source_chat.error());
      // Rows of one message follow each other, so the library is asked once per message and not
      // once per link. The first row always differs from the empty start value.
      if (current_source != *source_message) {
        current_source = *source_message;
        auto found = writer->find(*source_message);
        if (!found) return std::unexpected(found.error());
        current = *found;
      }
      const std::optional<std::int64_t> chat = library_chat(*source_chat);
      // Passes over messages with no library row and chats that were not imported; neither is an
      // error.
      if (!current || !chat) continue;
      if (auto linked = writer->link(*current, *chat, false, std::nullopt); !linked) {
        return std::unexpected(linked.error());
      }
    }
  }

  for (const auto& [source_message, held] : recoverable) {
    auto found = writer->find(source_message);
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    const LinkedMessage& message = **found;
    // The chat that ingest_messages gave a deleted message is added here, because link() returns
    // false for it and the loop below would leave it out.
    if (message.deleted && message.chat) deleted_chats.insert(*message.chat);
    for (const RecoverableChat& kept : held) {
      const std::optional<std::int64_t> chat = library_chat(kept.chat);
      if (!chat) continue;
      auto linked = writer->link(message, *chat, true, apple_time_ms(kept.delete_date));
      if (!linked) return std::unexpected(linked.error());
      // Only a newly written link counts: false means the chat already had the message, perhaps as
      // a live one.
      if (*linked) deleted_chats.insert(*chat);
    }
  }
  return {};
}

// Counts the messages that no chat shows. A NULL chat_id is not enough: if the lowest chat was not
// imported but another was, the row has no chat and yet has a link. It is therefore meaningful
// only once ingest_message_links has run.
IngestResult<std::uint64_t> count_chatless_messages(Connection& library, std::string_view import_id) {
  auto count =
      from_sqlite(library.prepare("SELECT COUNT(*) FROM messages m WHERE m.import_id = ?1 AND m.chat_id IS NULL "
                                  "AND NOT EXISTS (SELECT 1 FROM chat_message_links l WHERE l.message_id = m.id)"));
  if (!count) return std::unexpected(count.error());
  count->bind(1, import_id);
  auto row = from_sqlite(count->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return detail::read_count(*count, 0);
}

}  // namespace corvane::sms_ingest
