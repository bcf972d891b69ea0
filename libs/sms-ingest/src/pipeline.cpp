#include "corvane/sms_ingest/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/backup_probe/messages_database.hpp"
#include "corvane/common/clock.hpp"
#include "corvane/common/device_identity.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/attachments.hpp"
#include "corvane/sms_ingest/contacts.hpp"
#include "corvane/sms_ingest/handles_chats.hpp"
#include "corvane/sms_ingest/import_folders.hpp"
#include "corvane/sms_ingest/messages.hpp"
#include "corvane/sms_ingest/opened_source.hpp"
#include "corvane/sms_ingest/owner_identity.hpp"
#include "corvane/sms_ingest/reactions.hpp"
#include "corvane/sms_ingest/schema_probe.hpp"
#include "corvane/store/library_file.hpp"
#include "corvane/store/message_indexes.hpp"
#include "corvane/store/search_index.hpp"
#include "corvane/store/write_turns.hpp"

namespace corvane::sms_ingest {
namespace {

using corvane::sqlite::Connection;
using corvane::sqlite::Transaction;

// Every IngestResult<T> below is checked the same way; this keeps each step to one line.
#define INGEST_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) return std::unexpected(std::move(var).error())

// A whole import is one transaction that reads back pages it wrote (the chat and handle tables for
// every message, the messages for reactions, attachments and search entries). With the default
// 2 MiB page cache those pages are evicted and read back, and each read of an encrypted page is
// decrypted and authenticated again. A fixed 32 MiB keeps enough of them (16, 32 and 64 MiB imported
// a million messages in the same time, within the noise); it does not grow with the backup.
constexpr std::string_view kImportCachePragma = "PRAGMA cache_size = -32768";
// While the indexes of messages are built again the page cache is of little use (each is one pass
// over the table and one appending write). The sort of each index holds pieces of the size of the
// cache in memory, one per helper thread, and spills them to sealed temporary files: 4 MiB pieces
// sorted faster than 8 or 16 MiB ones (7.6 s against 8.5 and 11 s for the five indexes of a
// million messages).
constexpr std::string_view kIndexBuildCachePragma = "PRAGMA cache_size = -4096";

constexpr std::string_view kFinalizingStage = "finalizing";
constexpr std::string_view kFinalizingLabel = "Finalizing import";

// The milliseconds since 1970; a clock before 1970 is an input/output error.
IngestResult<std::int64_t> import_clock_ms() {
  const auto now = checked_current_time_ms();
  if (!now) return std::unexpected(IngestError::filesystem("system clock is set before 1970"));
  return *now;
}

// A library operation's failure inside the import transaction is a database error of the import.
template <class T>
IngestResult<T> from_library(store::StoreResult<T>&& result) {
  if (!result) {
    const store::StoreError& error = result.error();
    return std::unexpected(error.kind == store::StoreError::Kind::Sqlite ? IngestError::sqlite(error.detail)
                                                                         : IngestError::store(error));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

IngestResult<void> report(const std::atomic<bool>& cancel, const ProgressCallback& callback, std::string_view stage,
                          std::string_view label, double fraction) {
  return report_progress(cancel, callback, stage, label, std::nullopt, fraction);
}

IngestResult<Connection> open_library_for(const IngestRequest& request) {
  auto library = request.library_key ? store::open_library_encrypted(request.library_db_path, *request.library_key)
                                     : store::open_library(request.library_db_path);
  if (!library) return std::unexpected(IngestError::store(library.error()));
  return std::move(*library);
}

// The import's row: the source device's columns, as kDeviceIdentityFields names them, follow the
// 14 others as parameters ?15 onwards.
constexpr int kImportColumnsBeforeDevice = 14;

const std::string& insert_import_sql() {
  static const std::string sql = [] {
    std::string device_columns;
    std::string device_parameters;
    int parameter = kImportColumnsBeforeDevice;
    for (const DeviceIdentityField& field : kDeviceIdentityFields) {
      device_columns += fmt::format(", {}", field.column);
      device_parameters += fmt::format(", ?{}", ++parameter);
    }
    return fmt::format(
        "INSERT INTO imports (id, backup_path, backup_id, owner_phone_number, owner_display_name, owner_apple_id, "
        "backup_created_at_ms, encrypted, manifest_db_path, sms_db_path, sms_db_size_bytes, source_schema_variant, "
        "ingest_status, imported_at_ms{}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14{})",
        device_columns, device_parameters);
  }();
  return sql;
}

IngestResult<void> insert_import_record(Connection& library, const std::string& import_id,
                                        const backup_probe::BackupCandidate& candidate, const OwnerIdentity& owner,
                                        const ContactEnrichment& contacts, const OpenedSource& source,
                                        const std::string& schema_variant, std::int64_t imported_at_ms) {
  INGEST_TRY(insert, from_sqlite(library.prepare(insert_import_sql())));
  insert->bind(1, import_id)
      .bind(2, display_path(candidate.path))
      .bind(3, candidate.id)
      .bind(4, owner.phone_number)
      .bind(5, contacts.owner_display_name)
      .bind(6, owner.apple_id)
      .bind(7, candidate.backup_created_at_ms)
      .bind(8, candidate.is_encrypted.value_or(false))
      .bind(9, display_path(candidate.manifest_db_path))
      .bind(10, source.sms_db_path)
      .bind(11, static_cast<std::int64_t>(source.sms_db_size_bytes))
      .bind(12, schema_variant)
      .bind(13, "ingesting")
      .bind(14, imported_at_ms);
  int parameter = kImportColumnsBeforeDevice;
  for (const DeviceIdentityField& field : kDeviceIdentityFields) insert->bind(++parameter, candidate.*field.member);
  return from_sqlite(insert->run());
}

IngestResult<void> finish_import_record(Connection& library, const std::string& import_id, std::uint64_t messages,
                                        std::uint64_t chats, std::uint64_t handles, std::uint64_t chatless,
                                        std::uint64_t attachment_bytes) {
  INGEST_TRY(update,
             from_sqlite(library.prepare("UPDATE imports SET ingest_status = ?2, message_count = ?3, chat_count = ?4, "
                                         "handle_count = ?5, attachment_bytes = ?6, chatless_message_count = ?7 "
                                         "WHERE id = ?1")));
  update->bind(1, import_id)
      .bind(2, "ready")
      .bind(3, static_cast<std::int64_t>(messages))
      .bind(4, static_cast<std::int64_t>(chats))
      .bind(5, static_cast<std::int64_t>(handles))
      .bind(6, static_cast<std::int64_t>(attachment_bytes))
      .bind(7, static_cast<std::int64_t>(chatless));
  return from_sqlite(update->run());
}

// How the bar is shared out from 0.68 on: first the messages (and, when kept, the media), then the
// finalizing steps up to 0.98, each in proportion to the time it takes, the commit last (the
// caller's completion follows it). The weights are in units of the time the message stage takes,
// measured with the import benchmark in four runs on a shared machine (1,000,000 messages in
// 20,000 chats into a fresh library: the messages 5.5 to 8.8 s, about 7; building one index of
// messages again 1.2 to 2.8 s, the search entries 3.7 to 4.3 s, the chat details and the import
// record 0.6 to 0.7 s, the commit 2.5 to 2.7 s; 100,000 messages into that library: the messages
// 1.4 to 2.1 s, the search entries 0.3 to 1.0 s). The indexes count only when the import builds
// them again. Retaining media is counted like the message stage: it takes what the files take,
// which nothing here knows beforehand.
class FinalizingBar {
 public:
  static constexpr double kEarlierStart = 0.68;  // where the messages start
  static constexpr double kEarlierEnd = 0.97;    // where the messages and media end in their own reports
  static constexpr double kEnd = 0.98;           // where the commit ends
  static constexpr double kIndexWeight = 0.24;   // each
  static constexpr double kSearchWeight = 0.5;
  static constexpr double kChatDetailsWeight = 0.1;
  static constexpr double kCommitWeight = 0.3;

  FinalizingBar(bool retain_media, std::size_t index_builds)
      : indexes_weight_(kIndexWeight * static_cast<double>(index_builds)),
        total_(indexes_weight_ + kSearchWeight + kChatDetailsWeight + kCommitWeight) {
    const double earlier = retain_media ? 2.0 : 1.0;
    start_ = kEarlierStart + (kEnd - kEarlierStart) * earlier / (earlier + total_);
  }

  // Where a report of the message or media stage, made for the bar from 0.68 to 0.97, stands on
  // this one: the same stretch from 0.68 on, shortened to end where the finalizing steps begin.
  double earlier(double fraction) const {
    if (fraction <= kEarlierStart) return fraction;
    return kEarlierStart + (fraction - kEarlierStart) * (start_ - kEarlierStart) / (kEarlierEnd - kEarlierStart);
  }
  // Where building index `built` (from 0) starts.
  double index(std::size_t built) const { return at(kIndexWeight * static_cast<double>(built)); }
  // Where the search entries stand once `done` (0 to 1) of them are written.
  double search(double done) const { return at(indexes_weight_ + kSearchWeight * std::clamp(done, 0.0, 1.0)); }
  double chat_details() const { return at(indexes_weight_ + kSearchWeight); }
  double commit() const { return at(indexes_weight_ + kSearchWeight + kChatDetailsWeight); }

 private:
  double at(double weight_before) const { return start_ + (kEnd - start_) * weight_before / total_; }

  double indexes_weight_;
  double total_;
  double start_ = kEarlierStart;
};

// Reports a record of the finalizing stage.
IngestResult<void> report_finalizing(const std::atomic<bool>& cancel, const ProgressCallback& callback,
                                     std::string detail, double fraction) {
  return report_progress(cancel, callback, kFinalizingStage, kFinalizingLabel, std::move(detail), fraction);
}

// The search entries are written this many message ids at a time (about 0.2 s each for a large
// import), each part reported.
constexpr std::int64_t kSearchPartIds = 50'000;

// The indexes of messages dropped for the import, one at a time, then the import's search
// entries, a part at a time: for a large library each takes seconds, so each is announced first,
// and a cancel between them stops the import like any other (the transaction rolls back what was
// built).
IngestResult<void> build_deferred_indexes(Connection& library, const std::string& import_id,
                                          std::uint64_t message_count, store::DeferredMessageIndexes& message_indexes,
                                          store::DeferredSearchIndex& search_index, const FinalizingBar& bar,
                                          const std::atomic<bool>& cancel, const ProgressCallback& callback) {
  if (message_indexes.pending() > 0) {
    INGEST_TRY(build_cache, from_sqlite(library.exec(std::string(kIndexBuildCachePragma))));
    const std::size_t count = message_indexes.pending();
    for (std::size_t built = 0; built < count; ++built) {
      INGEST_TRY(announced,
                 report_finalizing(cancel, callback, fmt::format("Building message index {} of {}", built + 1, count),
                                   bar.index(built)));
      INGEST_TRY(rebuilt, from_library(message_indexes.rebuild_next()));
    }
    INGEST_TRY(import_cache, from_sqlite(library.exec(std::string(kImportCachePragma))));
  }
  // The import's messages hold about as many ids as there are messages (search_index.hpp).
  const double parts = std::max(1.0, std::ceil(static_cast<double>(message_count) / kSearchPartIds));
  for (double part = 0;; ++part) {
    INGEST_TRY(announced, report_finalizing(cancel, callback, "Indexing message text", bar.search(part / parts)));
    INGEST_TRY(more, from_library(search_index.index_next(import_id, kSearchPartIds)));
    if (!*more) return {};
  }
}

IngestResult<void> require_conversation_tables(Connection& sms_db) {
  auto missing = backup_probe::missing_conversation_tables(sms_db);
  // Reading the table list can fail only in the engine: a database error like any other here.
  if (!missing) return std::unexpected(IngestError::sqlite(missing.error().detail));
  if (missing->empty()) return {};
  std::string names;
  for (const std::string& table : *missing) names += (names.empty() ? "" : ", ") + table;
  return std::unexpected(IngestError::unsupported_database(std::move(names)));
}

// Steps 4 to 22 of an import. Everything it opens (source, library connection, transaction) is
// released when it returns, so a failure has rolled back before the caller cleans up.
IngestResult<IngestSummary> run_import(const IngestRequest& request, const backup_probe::BackupCandidate& candidate,
                                       std::optional<std::string_view> password, const std::atomic<bool>& cancel,
                                       const ProgressCallback& callback, const std::string& import_id,
                                       std::int64_t imported_at_ms, ImportFolders& folders) {
  INGEST_TRY(started, report_progress(cancel, callback, "starting", "Analyzing backup",
                                      "This can take several minutes or longer for large backups, especially when "
                                      "media is included.",
                                      0.02));
  INGEST_TRY(live, ensure_not_cancelled(cancel));

  IngestResult<OpenedSource> opened = std::unexpected(IngestError::cancelled());
  if (candidate.is_encrypted.value_or(false)) {
    if (!password || password->empty()) {
      return std::unexpected(IngestError::password_required(display_path(candidate.path)));
    }
    opened = open_encrypted_source(candidate, *password, callback);
  } else {
    opened = open_plain_source(candidate);
  }
  if (!opened) return std::unexpected(std::move(opened).error());
  OpenedSource& source = *opened;

  INGEST_TRY(opening, report(cancel, callback, "opening_source", "Opening sms.db", 0.58));
  // A database without conversations to read is refused before anything is read from it or written
  // to the library. For an encrypted backup this is the first moment its tables can be seen.
  INGEST_TRY(conversations, require_conversation_tables(source.sms_db));
  INGEST_TRY(schema_variant, detect_schema_variant(source.sms_db));
  INGEST_TRY(owner, resolve_owner_identity(candidate.phone_number, source.sms_db));
  INGEST_TRY(loading, report(cancel, callback, "loading_contacts", "Resolving contact names", 0.59));
  INGEST_TRY(contacts, extract_contact_enrichment(source, candidate.path, owner->phone_number, owner->apple_id));

  // From here to the commit the import may hold the library's write lock: other writers of this
  // process wait for it instead of failing on the busy timeout (write_turns.hpp).
  const store::ImportWriteHold writing;
  INGEST_TRY(library, open_library_for(request));
  // The import's connection is its own and closes with it; the settings below are taken before its
  // transaction, in which they cannot change.
  // Every reference the import writes is an id it has just written itself (the import row, its
  // chats, handles and messages), so checking each against its parent row costs three lookups per
  // message (a fifth of the message stage) and can find nothing; the tests check the imported rows
  // with foreign_key_check instead.
  // Temporary files (sealed, library_file.cpp) let the index builds sort every message of the
  // library in bounded pieces on up to four helper threads, and hold the reactions met on the way.
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned helpers = std::min(4U, cores > 1 ? cores - 1 : 0U);
  INGEST_TRY(unchecked, from_sqlite(library->exec(fmt::format(
                            "PRAGMA foreign_keys = OFF;PRAGMA temp_store = FILE;PRAGMA threads = {};", helpers))));
  INGEST_TRY(cache, from_sqlite(library->exec(std::string(kImportCachePragma))));
  INGEST_TRY(transaction, from_sqlite(Transaction::begin(*library, Transaction::Mode::Deferred)));
  INGEST_TRY(recorded, insert_import_record(*library, import_id, candidate, *owner, *contacts, source, *schema_variant,
                                            imported_at_ms));
  // The search entries of the import's messages, and the entries of the indexes of messages when
  // the backup brings about as many messages as the library holds, are written in bulk once the
  // rows are final (below) rather than row by row; see search_index.hpp and message_indexes.hpp.
  // Both are undone with the transaction when the import fails.
  INGEST_TRY(search_index, from_library(store::DeferredSearchIndex::begin(*library)));
  INGEST_TRY(incoming, total_message_rows(source.sms_db));
  INGEST_TRY(message_indexes, from_library(store::DeferredMessageIndexes::defer(*library, *incoming)));

  INGEST_TRY(handles_stage, report(cancel, callback, "importing_handles", "Importing handles", 0.60));
  INGEST_TRY(handles, ingest_handles(source.sms_db, *library, import_id));
  INGEST_TRY(enriched, apply_contact_enrichment_to_handles(*library, import_id, *contacts, folders, owner->phone_number,
                                                           owner->apple_id));
  INGEST_TRY(chats_stage, report(cancel, callback, "importing_chats", "Importing chats", 0.63));
  INGEST_TRY(chats, ingest_chats(source.sms_db, *library, import_id));
  INGEST_TRY(participants_stage, report(cancel, callback, "linking_participants", "Linking chat participants", 0.66));
  INGEST_TRY(participants, ingest_chat_handles(source.sms_db, *library, *chats, *handles));

  const double span = request.retain_media ? kMessageSpanWithMedia : kMessageSpanWithoutMedia;
  // The messages and media report on a bar of their own from 0.68 to 0.97, shortened here to
  // leave the finalizing steps their share.
  const FinalizingBar bar(request.retain_media, message_indexes->pending());
  const ProgressCallback earlier = [&bar, &callback](const IngestProgress& progress) {
    if (!callback) return;
    IngestProgress placed = progress;
    placed.fraction = bar.earlier(progress.fraction);
    callback(placed);
  };
  // The reactions of sms.db are known before the messages are written, so that their targets are
  // marked as they are written; they are linked once all messages are in.
  INGEST_TRY(reactions_seen, ReactionCollector::begin(*library));
  INGEST_TRY(expected, expect_reactions(source.sms_db, *reactions_seen));
  INGEST_TRY(recoverable, read_recoverable_messages(source.sms_db));
  INGEST_TRY(messages, ingest_messages(source.sms_db, *library, import_id, *chats, *handles, imported_at_ms, span,
                                       cancel, earlier, &*reactions_seen, &*recoverable));
  FlaggedChats flagged;
  INGEST_TRY(links,
             ingest_message_links(source.sms_db, *library, import_id, *chats, *recoverable, flagged.with_deleted));
  INGEST_TRY(reactions, reactions_seen->link(import_id, flagged.with_reactions));
  INGEST_TRY(attachments, ingest_attachments(source.sms_db, *library, import_id, request, source, *messages,
                                             imported_at_ms, folders, heif_jpeg_preview_maker(), cancel, earlier));
  INGEST_TRY(indexed, build_deferred_indexes(*library, import_id, messages->size(), *message_indexes, *search_index,
                                             bar, cancel, callback));

  INGEST_TRY(details, report_finalizing(cancel, callback, "Updating conversation details", bar.chat_details()));
  flagged.with_attachments = std::move(attachments->chats_with_attachments);
  INGEST_TRY(metrics, update_chat_metrics(*library, import_id, flagged));
  INGEST_TRY(chatless, count_chatless_messages(*library, import_id));
  INGEST_TRY(finished, finish_import_record(*library, import_id, messages->size(), chats->size(), handles->size(),
                                            *chatless, attachments->retained_bytes));
  INGEST_TRY(saving, report_finalizing(cancel, callback, "Saving the import", bar.commit()));
  INGEST_TRY(committed, from_sqlite(transaction->commit()));

  IngestSummary summary;
  summary.import_id = import_id;
  summary.library_db_path = request.library_db_path;
  summary.source_sms_db_path = source.sms_db_path;
  summary.source_sms_db_size_bytes = source.sms_db_size_bytes;
  summary.source_schema_variant = *schema_variant;
  summary.message_count = messages->size();
  summary.chat_count = chats->size();
  summary.handle_count = handles->size();
  summary.imported_at_ms = imported_at_ms;
  summary.chatless_message_count = *chatless;
  summary.attachments_not_retained = attachments->not_retained;
  return summary;
}

#undef INGEST_TRY

}  // namespace

IngestResult<IngestSummary> ingest_backup_with_password_and_progress_cancellable(
    IngestRequest request, std::optional<std::string_view> password, CancelFlag cancel_flag,
    const ProgressCallback& callback) {
  // A caller without a way to cancel passes no flag; it then simply never reads as set.
  const CancelFlag flag = cancel_flag ? std::move(cancel_flag) : std::make_shared<std::atomic<bool>>(false);
  const std::atomic<bool>& cancel = *flag;
  if (auto live = ensure_not_cancelled(cancel); !live) return std::unexpected(live.error());

  auto candidate = backup_probe::build_candidate(request.backup_path);
  if (!candidate) return std::unexpected(IngestError::probe(candidate.error()));
  if (!*candidate) return std::unexpected(IngestError::backup_directory_unusable(request.backup_path));

  auto now = import_clock_ms();
  if (!now) return std::unexpected(now.error());
  const std::string import_id = fmt::format("import-{}", *now);
  ImportFolders folders = ImportFolders::for_import(request, import_id);

  auto summary = run_import(request, **candidate, password, cancel, callback, import_id, *now, folders);
  if (!summary) folders.remove_created();
  return summary;
}

}  // namespace corvane::sms_ingest
