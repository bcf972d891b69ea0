// The queries behind the conversation views: the chats of an import, a window of one chat's
// messages (and how many there are), and the attachments of a set of messages.
//
// Searches are case-insensitive with Unicode case folding on both sides ("ÉCOLE" finds "école",
// "straße" finds "STRASSE"); a search argument that is absent or blank means no search.
//
// Stored text that is not valid UTF-8 (a library written before imports made every text valid)
// reads with U+FFFD in place of each ill-formed sequence: one damaged message or name never makes
// a whole list unreadable. A value of the wrong kind (text where a number belongs) still fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::store {

struct ReviewChatSummary {
  std::int64_t id = 0;
  std::int64_t source_chat_id = 0;
  std::string title;                                   // never empty: falls back to "Unknown conversation"
  std::string preview;                                 // the newest message's text, or "[No text preview]"
  std::optional<std::string> participant_summary;      // contact names (addresses where none), ", "-joined
  std::optional<std::string> raw_participant_summary;  // the addresses, ", "-joined
  std::optional<std::string> avatar_disk_path;         // only for a chat with exactly one participant
  std::optional<std::string> service_name;
  std::uint64_t participant_count = 0;
  std::uint64_t message_count = 0;
  std::optional<std::int64_t> first_message_at_ms;
  std::optional<std::int64_t> last_message_at_ms;

  bool operator==(const ReviewChatSummary&) const = default;
};

struct ReviewMessageSummary {
  std::int64_t message_id = 0;
  std::int64_t source_message_id = 0;
  std::string sender_label;  // "You", the contact name, the address, the chat's name or "Unknown"
  std::int64_t timestamp_utc_ms = 0;
  std::string text;  // the text, else the fallback text, else ""
  bool from_me = false;
  bool has_attachments = false;
  bool deleted_best_effort = false;  // in this chat
  bool is_hit = false;  // true for every row of a search
  // Received from a handle that is not one of the chat's participants: the member list does not
  // say who sent it, so the views name the sender.
  bool sender_outside_chat = false;
  std::optional<std::int64_t> deleted_at_ms{};    // when it was deleted, where the phone recorded it
  std::optional<std::int64_t> edited_at_ms{};     // the text was edited after sending (the last edit)
  std::optional<std::int64_t> retracted_at_ms{};  // the sender unsent it: present exactly for unsent messages

  bool operator==(const ReviewMessageSummary&) const = default;
};

struct ReviewAttachmentSummary {
  std::int64_t id = 0;
  std::int64_t message_id = 0;
  std::optional<std::string> original_filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> transfer_name;
  std::optional<std::string> resolved_disk_path;
  std::optional<std::string> preview_disk_path;
  std::optional<std::string> preview_mime_type;
  std::optional<std::string> extracted_text;
  std::optional<std::uint64_t> total_bytes;  // a negative stored size reads as absent

  bool operator==(const ReviewAttachmentSummary&) const = default;
};

// The chats of an import, newest last message first (chats without one last), then by id
// descending; at most `limit`. A search keeps the chats whose name, participant list or newest
// message contains it (their search texts, chat_search.hpp). A limit beyond the 64-bit signed
// range is an error. A stop request (from any thread) ends the query early with the engine's
// "interrupted" error; one that comes too late to cut it short leaves the complete answer.
StoreResult<std::vector<ReviewChatSummary>> list_review_chats(Connection& connection, std::string_view import_id,
                                                              std::optional<std::string_view> search,
                                                              std::uint64_t limit, std::stop_token stop = {});

// Where a page of a chat's messages ended: its last (oldest) message's time and id.
struct ReviewMessageCursor {
  std::int64_t timestamp_utc_ms = 0;
  std::int64_t message_id = 0;
};

// The newest `limit` messages of a chat in the half-open window [from_ms, to_ms) (an absent bound
// is open) whose shown text contains the search, newest first (ties by id, descending). With a
// cursor, only the messages that come after it in that order: the next page, read from the
// indexes at a cost that does not grow with the pages before it.
StoreResult<std::vector<ReviewMessageSummary>> list_review_messages(
    Connection& connection, std::string_view import_id, std::int64_t chat_id, std::optional<std::string_view> search,
    std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms, std::uint64_t limit,
    std::optional<ReviewMessageCursor> before = std::nullopt);

// How many messages list_review_messages would find without a limit.
StoreResult<std::uint64_t> count_review_messages(Connection& connection, std::string_view import_id,
                                                 std::int64_t chat_id, std::optional<std::string_view> search,
                                                 std::optional<std::int64_t> from_ms,
                                                 std::optional<std::int64_t> to_ms);

// The attachments of the import linked to these messages, by message id and then attachment id,
// ascending; one row per link, repeated ids giving no repeated rows. Any number of ids.
StoreResult<std::vector<ReviewAttachmentSummary>> list_review_attachments(Connection& connection,
                                                                          std::string_view import_id,
                                                                          std::span<const std::int64_t> message_ids);

}  // namespace corvane::store
