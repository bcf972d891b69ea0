// Messages of sms.db copied into the library in source time order, linked to their chat and
// handle, with Apple times converted and a readable body derived for messages without text.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/error.hpp"
#include "corvane/sms_ingest/handles_chats.hpp"
#include "corvane/sms_ingest/progress.hpp"
#include "corvane/sms_ingest/reactions.hpp"

namespace corvane::sms_ingest {

// Source message ROWID -> library message id, for the messages of one import.
//
// The library rows already hold every pair (messages is unique on import_id and
// source_message_id), so the map looks them up there instead of keeping its own copy: memory stays
// flat however many messages a backup holds. It borrows the import's library connection.
class MessageMap {
 public:
  MessageMap(corvane::sqlite::Connection& library, std::string import_id, std::uint64_t size)
      : library_(&library), import_id_(std::move(import_id)), size_(size) {}

  // Number of messages written by the import.
  std::uint64_t size() const { return size_; }
  // The library id of the import's message with that source ROWID, if there is one.
  IngestResult<std::optional<std::int64_t>> find(std::int64_t source_message_id);

 private:
  corvane::sqlite::Connection* library_;
  std::string import_id_;
  std::uint64_t size_;
  std::optional<corvane::sqlite::Statement> lookup_;
};

// The recently deleted messages of sms.db (chat_recoverable_message_join, iOS 16 on), by source
// message ROWID: each chat that keeps the message, in ascending ROWID, with its `delete_date`.
struct RecoverableChat {
  std::int64_t chat = 0;
  std::optional<std::int64_t> delete_date;  // Apple time, as a message's date
};
using RecoverableMessages = std::map<std::int64_t, std::vector<RecoverableChat>>;

// Empty when sms.db has no such table. The phone keeps deleted messages for a short time only, so
// these are few.
IngestResult<RecoverableMessages> read_recoverable_messages(corvane::sqlite::Connection& sms_db);

// The share of the overall progress that the message stage covers, from 0.68 on.
inline constexpr double kMessageSpanWithMedia = 0.10;
inline constexpr double kMessageSpanWithoutMedia = 0.29;

// Copies every message row, each linked to the lowest imported chat that holds it; a message that
// no chat holds but `recoverable` names goes to the lowest of its recoverable chats, marked deleted
// with that chat's deletion time. Unsent and edited messages get their times (date_retracted, or
// date_edited with no text left: unsent; date_edited otherwise: edited).
// Reports "importing_messages" before the first row and after the first
// and every thousandth; checks the cancel flag before each row. Texts are stored as valid UTF-8
// (ill-formed sequences become U+FFFD; a text held as a blob is read as its bytes). Each message
// written is shown to `reactions`, when given, as it stands in the library; one whose guid it
// wants is written with has_reactions = 1 and shown to it through found_marked.
IngestResult<MessageMap> ingest_messages(corvane::sqlite::Connection& sms_db, corvane::sqlite::Connection& library,
                                         std::string_view import_id, const ChatMap& chats, const HandleMap& handles,
                                         std::int64_t import_time_ms, double span, const std::atomic<bool>& cancel,
                                         const ProgressCallback& callback, ReactionCollector* reactions = nullptr,
                                         const RecoverableMessages* recoverable = nullptr);

// After ingest_messages: every further chat that holds one of the import's messages gets a row of
// chat_message_links (the chats of chat_message_join after the message's own, then each
// recoverable chat the message is not live in, marked deleted with its deletion time). Chats that
// were not imported are left out. Adds every chat that shows a message marked deleted (own or
// linked) to `deleted_chats`.
IngestResult<void> ingest_message_links(corvane::sqlite::Connection& sms_db, corvane::sqlite::Connection& library,
                                        std::string_view import_id, const ChatMap& chats,
                                        const RecoverableMessages& recoverable,
                                        std::unordered_set<std::int64_t>& deleted_chats);

// The import's messages that no chat shows: no own chat and no linked one.
IngestResult<std::uint64_t> count_chatless_messages(corvane::sqlite::Connection& library, std::string_view import_id);

// Shows `reactions` every reaction of sms.db before its messages are written (ReactionCollector::
// expect), so that the message stage can mark their targets as it writes them.
IngestResult<void> expect_reactions(corvane::sqlite::Connection& sms_db, ReactionCollector& reactions);

// A message `date` (seconds or nanoseconds since 2001-01-01 UTC) as Unix milliseconds and a
// nanosecond sort key. Values near the ends of the 64-bit range saturate.
struct AppleTime {
  std::int64_t timestamp_utc_ms = 0;
  std::int64_t sort_key_ns = 0;
};
AppleTime convert_apple_time(std::int64_t date);

inline constexpr std::string_view kBodySourceAttributedBody = "attributedBody";
inline constexpr std::string_view kBodySourceSubject = "subject";

struct BodyFallback {
  std::optional<std::string> text;
  std::optional<std::string_view> source;  // kBodySourceAttributedBody or kBodySourceSubject
};

// For a message whose text is absent or blank: the words of its archived attributed body, else its
// trimmed subject, else nothing.
BodyFallback derive_message_body_fallback(std::optional<std::string_view> text, std::optional<std::string_view> subject,
                                          std::optional<std::span<const std::uint8_t>> attributed_body);

// The string that an archived attributed body holds: the bytes after the first 0x01 0x2B marker
// (searched after "streamtyped" when present), exactly as many as the length that follows the
// marker says (one byte; 0x81 and two bytes; 0x82 and four bytes; little-endian). When that length
// runs past the end of the blob (an archive with bytes cut out of it), the bytes after the length
// up to the first 0x86 0x84 pair, where the string object ends and its attributes begin, and the
// string counts as partly read. Absent when the blob is not of that shape, or when a length that
// runs past the end is followed by no such pair or by one at once.
struct AttributedBodyString {
  std::string_view bytes;
  bool partly_read = false;
};
std::optional<AttributedBodyString> attributed_body_string(std::span<const std::uint8_t> bytes);

// Trimmed, without U+FFFD; each run of U+FFFC between two parts of text (parts holding more than
// white space) becomes one line feed, and markers before the first or after the last part vanish.
// Absent when nothing but white space remains.
std::optional<std::string> normalize_attributed_body_text(std::string_view text);

}  // namespace corvane::sms_ingest
