// The reads that turn one conversation of one import into the material of a report: the scope
// (the import's source and device with the chat's header), the messages of a time window, their
// reactions and attachments, and the chat's participants.
//
// Fields documented "empty reads as absent" treat an empty stored text like NULL. Stored text that
// is not valid UTF-8 reads with U+FFFD in place of each ill-formed sequence, so one damaged row
// cannot keep a conversation from being exported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/device_identity.hpp"
#include "corvane/store/attachment_retention.hpp"
#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::store {

// The source device as every read of an import gives it (EmptyDeviceText: an empty name and iOS
// version stay empty, the other fields read empty as absent).
struct ExportChatScopeSummary : DeviceIdentity {
  std::string import_id;
  std::optional<std::string> backup_id;
  std::string backup_path;
  bool encrypted = false;
  std::optional<std::string> manifest_db_path;
  std::optional<std::int64_t> backup_created_at_ms;
  std::int64_t imported_at_ms = 0;
  std::optional<std::string> owner_phone_number;  // empty reads as absent, as do the two owner fields below
  std::optional<std::string> owner_display_name;
  std::optional<std::string> owner_apple_id;
  std::int64_t chat_id = 0;
  std::int64_t source_chat_id = 0;
  std::string title;  // never empty: falls back to "Unknown conversation"
  std::optional<std::string> participant_summary;
  std::optional<std::string> raw_participant_summary;
  std::optional<std::string> service_name;
  std::uint64_t participant_count = 0;
  std::uint64_t message_count = 0;
  std::optional<std::int64_t> first_message_at_ms;
  std::optional<std::int64_t> last_message_at_ms;
  std::uint64_t backup_message_count = 0;  // every message of the import, of all its conversations

  bool operator==(const ExportChatScopeSummary&) const = default;
};

struct ExportMessageRecord {
  std::int64_t id = 0;
  std::int64_t source_message_id = 0;
  std::int64_t timestamp_utc_ms = 0;
  std::optional<std::string> guid;
  std::string text;  // the text, else the fallback text, else ""
  std::optional<std::string> subject;
  std::optional<std::string> body_source;
  std::optional<std::string> item_type;
  std::optional<std::string> associated_message_guid;
  std::optional<std::string> associated_message_type;
  std::optional<std::string> thread_originator_guid;
  std::optional<std::string> reply_to_guid;
  std::optional<std::string> balloon_bundle_id;
  std::optional<std::string> destination_caller_id;
  std::optional<std::string> account;
  bool from_me = false;
  bool is_read = false;
  bool has_attachments = false;
  bool deleted_best_effort = false;  // in this chat: the owner deleted it and the phone still keeps it
  std::optional<std::string> service_name;
  // The linked handle's; empty reads as absent, and all three are absent without a handle.
  std::optional<std::string> sender_display_name;
  std::optional<std::string> sender_value;
  std::optional<std::string> sender_normalized_value;
  // Received from a handle that is not one of the chat's participants.
  bool sender_outside_chat = false;
  std::optional<std::int64_t> deleted_at_ms{};    // when it was deleted, where the phone recorded it
  std::optional<std::int64_t> edited_at_ms{};     // the text was edited after sending (the last edit)
  std::optional<std::int64_t> retracted_at_ms{};  // the sender unsent it: present exactly for unsent messages

  bool operator==(const ExportMessageRecord&) const = default;
};

struct ExportReactionRecord {
  std::int64_t message_id = 0;                             // the message reacted to
  std::int64_t source_message_id = 0;                      // that message's id in sms.db
  std::optional<std::int64_t> reaction_source_message_id;  // the reaction's own id in sms.db
  std::optional<std::int64_t> actor_handle_id;             // the actor handle's id in sms.db
  // The actor's address; for the owner's reactions without one, the import's owner phone number,
  // else the owner's Apple ID.
  std::optional<std::string> actor_raw_value;
  std::optional<std::string> actor_normalized_value;
  std::string reaction_type;
  std::int64_t created_at_ms = 0;

  bool operator==(const ExportReactionRecord&) const = default;
};

struct ExportAttachmentRecord {
  std::int64_t id = 0;
  std::int64_t message_id = 0;
  std::optional<std::string> backup_relative_path;
  std::optional<std::string> original_filename;
  std::optional<std::string> transfer_name;
  std::optional<std::string> mime_type;
  std::optional<std::string> extracted_text;
  std::optional<std::uint64_t> total_bytes;  // a negative stored size reads as absent
  std::optional<std::string> sha256;
  std::optional<std::string> resolved_disk_path;
  std::optional<std::string> preview_disk_path;
  AttachmentRetention retention = AttachmentRetention::Unrecorded;  // what the import did with the file
  // For a file the import did not copy: whether the backup's file list holds it (absent when the
  // import did not look).
  std::optional<bool> backup_holds_file{};

  bool operator==(const ExportAttachmentRecord&) const = default;
};

// Each field: empty reads as absent.
struct ExportParticipantRecord {
  std::optional<std::string> display_name;
  std::optional<std::string> value;
  std::optional<std::string> normalized_value;

  bool operator==(const ExportParticipantRecord&) const = default;
};

// The chat of a complete import; nothing when the import is unknown or not `ready`, or the chat
// belongs to another import.
StoreResult<std::optional<ExportChatScopeSummary>> get_export_chat_scope(Connection& connection,
                                                                         std::string_view import_id,
                                                                         std::int64_t chat_id);

// Every message of the chat in [from_ms, to_ms) (an absent bound is open), by time and then id,
// oldest first or, when `descending`, newest first.
StoreResult<std::vector<ExportMessageRecord>> list_export_messages(Connection& connection, std::string_view import_id,
                                                                   std::int64_t chat_id,
                                                                   std::optional<std::int64_t> from_ms,
                                                                   std::optional<std::int64_t> to_ms, bool descending);

// The import's reactions to these messages, oldest first (ties by reaction id). Any number of ids.
StoreResult<std::vector<ExportReactionRecord>> list_export_reactions(Connection& connection, std::string_view import_id,
                                                                     std::span<const std::int64_t> message_ids);

// The import's attachments linked to these messages, by message id and then attachment id; one
// record per link. Any number of ids.
StoreResult<std::vector<ExportAttachmentRecord>> list_export_attachments(Connection& connection,
                                                                         std::string_view import_id,
                                                                         std::span<const std::int64_t> message_ids);

// The chat's distinct participants, in the order of their first handle's id.
StoreResult<std::vector<ExportParticipantRecord>> list_export_chat_participants(Connection& connection,
                                                                                std::string_view import_id,
                                                                                std::int64_t chat_id);

// Streaming forms for whole conversations, which can hold hundreds of thousands of messages: each
// row is handed to `visit` as the engine produces it, so memory does not grow with the
// conversation. `visit` answers false to stop the walk early (its caller keeps its own reason).
template <class T>
using ExportRowVisitor = std::function<bool(T&& row)>;

// The messages of the chat in [from_ms, to_ms), in the order of list_export_messages.
StoreResult<void> for_each_export_message(Connection& connection, std::string_view import_id, std::int64_t chat_id,
                                          std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                                          bool descending, const ExportRowVisitor<ExportMessageRecord>& visit);

// How many messages for_each_export_message would hand over.
StoreResult<std::uint64_t> count_export_messages(Connection& connection, std::string_view import_id,
                                                 std::int64_t chat_id, std::optional<std::int64_t> from_ms,
                                                 std::optional<std::int64_t> to_ms);

// The reactions to the chat's messages in [from_ms, to_ms), oldest first (ties by reaction id):
// what list_export_reactions answers for the ids of those messages.
StoreResult<void> for_each_export_reaction(Connection& connection, std::string_view import_id, std::int64_t chat_id,
                                           std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                                           const ExportRowVisitor<ExportReactionRecord>& visit);

// The attachments linked to the chat's messages in [from_ms, to_ms), by message id and then
// attachment id, one record per link: what list_export_attachments answers for those messages.
StoreResult<void> for_each_export_attachment(Connection& connection, std::string_view import_id, std::int64_t chat_id,
                                             std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                                             const ExportRowVisitor<ExportAttachmentRecord>& visit);

}  // namespace corvane::store
