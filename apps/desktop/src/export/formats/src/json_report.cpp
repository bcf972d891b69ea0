#include "corvane/export_formats/json_report.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/common/device_identity.hpp"
#include "corvane/common/text.hpp"
#include "corvane/export_model/identity.hpp"
#include "corvane/export_model/json_writing.hpp"
#include "corvane/export_model/report_time.hpp"
#include "corvane/export_model/vocabulary.hpp"

namespace corvane::exports {
namespace {

// The trimmed text, or nothing when it is blank.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A member that is left out when the value is absent.
void optional_string_member(PrettyJsonWriter& json, std::string_view name, const std::optional<std::string>& text) {
  if (text) json.string_member(name, *text);
}

// `name` with the time in the zone ("2024-03-01 13:05:09 (CET)") and `name` + "Utc" with it in
// UTC; both left out when the time is absent.
void optional_time_members(PrettyJsonWriter& json, std::string_view name, std::optional<std::int64_t> utc_ms,
                           std::string_view time_zone) {
  if (!utc_ms) return;
  json.string_member(name, timestamp_to_time_zone_datetime_text(*utc_ms, time_zone));
  json.string_member(std::string(name) + "Utc", timestamp_to_utc_datetime_text(*utc_ms));
}

// A value of the conversation's header: the library's empty texts count as absent here too
// (a few header fields keep an empty stored value).
void stored_string_member(PrettyJsonWriter& json, std::string_view name, const std::optional<std::string>& text) {
  if (text && !text->empty()) json.string_member(name, *text);
}

// ---- Participants ----

struct ParticipantRow {
  std::optional<std::string> display_name;
  std::optional<std::string> raw_value;
  std::optional<std::string> normalized_value;
};

// The owner first (when the import names or identifies the owner), then the chat's handles
// without repeats of an identifier pair already listed. Display names are not compared: the
// same handle under two contact names is one person.
std::vector<ParticipantRow> participant_rows(const store::ExportChatScopeSummary& scope,
                                             std::span<const store::ExportParticipantRecord> participants) {
  std::vector<ParticipantRow> rows;
  std::optional<std::string> owner_identifier = trimmed_non_blank(scope.owner_phone_number);
  if (!owner_identifier) owner_identifier = trimmed_non_blank(scope.owner_apple_id);
  std::optional<std::string> owner_name = trimmed_non_blank(scope.owner_display_name);
  if (owner_identifier || owner_name) rows.push_back({std::move(owner_name), owner_identifier, owner_identifier});

  for (const store::ExportParticipantRecord& participant : participants) {
    ParticipantRow row{trimmed_non_blank(participant.display_name), trimmed_non_blank(participant.value),
                       trimmed_non_blank(participant.normalized_value)};
    bool repeated = false;
    for (const ParticipantRow& earlier : rows) {
      if (earlier.raw_value == row.raw_value && earlier.normalized_value == row.normalized_value) {
        repeated = true;
        break;
      }
    }
    if (!repeated) rows.push_back(std::move(row));
  }
  return rows;
}

void write_participants(PrettyJsonWriter& json, const ReportInput& input) {
  json.key("participants");
  json.begin_array();
  for (const ParticipantRow& row : participant_rows(input.scope, input.participants)) {
    json.begin_object();
    optional_string_member(json, "displayName", row.display_name);
    optional_string_member(json, "rawValue", row.raw_value);
    optional_string_member(json, "normalizedValue", row.normalized_value);
    json.end_object();
  }
  json.end_array();
}

// ---- Reactions ----

// Each message's reactions, oldest first, as written under its row.
using ReactionsByMessage = std::unordered_map<std::int64_t, std::vector<nlohmann::ordered_json>>;

// A walk stops as soon as the writer has failed: nothing more would reach the file.
ExportResult<void> writer_state(const PrettyJsonWriter& json) {
  if (!json.ok()) return std::unexpected(*json.error());
  return {};
}

ExportResult<ReactionsByMessage> write_reactions(PrettyJsonWriter& json, const ReportInput& input) {
  ReactionsByMessage by_message;
  json.key("reactions");
  json.begin_array();
  auto walked = input.messages.for_each_reaction([&](const store::ExportReactionRecord& reaction) {
    nlohmann::ordered_json row = json_reaction_row(reaction);
    json.json_value(row);
    by_message[reaction.message_id].push_back(std::move(row));
    return writer_state(json);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  json.end_array();
  return by_message;
}

// ---- Messages ----

// What every message row needs besides the message itself.
// The receivers of a message depend only on its direction and its sender's handle (the
// participants and the owner are the export's), and a conversation has few senders: each list is
// worked out once.
class ReceiverCache {
 public:
  const std::vector<std::string>& receivers(const store::ExportMessageRecord& message, const ReportInput& input) {
    key_.assign(message.from_me ? "out" : "in");
    if (!message.from_me) {
      key_ += '\0';
      key_ += message.sender_value.value_or("");
      key_ += '\0';
      key_ += message.sender_normalized_value.value_or("");
      key_ += message.sender_value ? '1' : '0';
      key_ += message.sender_normalized_value ? '1' : '0';
    }
    auto found = lists_.find(key_);
    if (found == lists_.end()) {
      found = lists_.emplace(key_, export_receiver_phone_numbers(message, input.scope, input.request,
                                                                 input.participants))
                  .first;
    }
    return found->second;
  }

 private:
  std::string key_;
  std::unordered_map<std::string, std::vector<std::string>> lists_;
};

struct MessageRowContext {
  const ReportInput& input;
  const ReactionsByMessage& reactions;
  ReceiverCache& receivers;
};

// The text as shown: without the placeholders of attachments and of undecodable bytes. Bytes that
// are not UTF-8 are undecodable too, so they go the way of the U+FFFD they would be written as.
std::string shown_text(const std::string& text) {
  if (is_valid_utf8(text)) return text_without_replacement_characters(text);
  return text_without_replacement_characters(to_valid_utf8(text));
}

void write_message_row(PrettyJsonWriter& json, MessageRowContext& context, std::uint64_t message_index,
                       const store::ExportMessageRecord& message) {
  const ReportInput& input = context.input;
  const StartHtmlExportRequest& request = input.request;

  // Link previews belong to the text they preview, not to the message's attachments.
  std::vector<const RenderAttachment*> attachments;
  for (const RenderAttachment& attachment : attachments_of(input.attachments, message.id)) {
    if (!attachment.is_link_preview) attachments.push_back(&attachment);
  }

  json.begin_object();
  json.uint_member("messageIndex", message_index);
  // One conversion for both texts; an instant the calendar cannot hold leaves both empty.
  const std::optional<ZonedDateTime> local = timestamp_to_time_zone_datetime(message.timestamp_utc_ms, request.time_zone);
  json.string_member("date", local ? zoned_date_text(*local) : std::string());
  json.string_member("time", local ? zoned_time_text(*local) : std::string());
  const std::optional<UtcDateTimeParts> utc = timestamp_to_utc_datetime_parts(message.timestamp_utc_ms);
  json.string_member("dateUtc", utc ? std::string_view(utc->date) : std::string_view());
  json.string_member("timeUtc", utc ? std::string_view(utc->time) : std::string_view());
  optional_string_member(json, "guid", message.guid);
  optional_string_member(json, "subject", message.subject);
  optional_string_member(json, "bodySource", message.body_source);
  optional_string_member(json, "itemType", message.item_type);
  optional_string_member(json, "associatedMessageGuid", message.associated_message_guid);
  optional_string_member(json, "associatedMessageType", message.associated_message_type);
  optional_string_member(json, "threadOriginatorGuid", message.thread_originator_guid);
  optional_string_member(json, "replyToGuid", message.reply_to_guid);
  optional_string_member(json, "balloonBundleId", message.balloon_bundle_id);
  optional_string_member(json, "destinationCallerId", message.destination_caller_id);
  optional_string_member(json, "account", message.account);
  json.string_member("direction", message.from_me ? "outgoing" : "incoming");
  json.bool_member("fromMe", message.from_me);
  json.bool_member("isRead", message.is_read);
  json.bool_member("deletedBestEffort", message.deleted_best_effort);
  // When the phone recorded the owner's deletion, the last edit and the unsending, each only when
  // it did; in the report's zone and in UTC as the header's times.
  optional_time_members(json, "deletedAt", message.deleted_at_ms, request.time_zone);
  optional_time_members(json, "editedAt", message.edited_at_ms, request.time_zone);
  optional_time_members(json, "unsentAt", message.retracted_at_ms, request.time_zone);
  json.string_member("senderDisplayLabel", message_sender_identity(message, input.scope, request).label);
  json.string_member("senderPhoneNumber", export_sender_phone_number(message, input.scope, request));
  optional_string_member(json, "senderAppleId", export_sender_apple_id(message, input.scope));
  json.key("receiverPhoneNumbers");
  json.begin_array();
  for (const std::string& receiver : context.receivers.receivers(message, input)) {
    json.string_value(receiver);
  }
  json.end_array();
  json.string_member("service", message.service_name.value_or(std::string()));
  json.string_member("text", shown_text(message.text));
  json.bool_member("hasAttachments", !attachments.empty());
  json.uint_member("attachmentCount", attachments.size());
  if (const auto found = context.reactions.find(message.id); found != context.reactions.end()) {
    json.key("reactions");
    json.begin_array();
    for (const nlohmann::ordered_json& reaction : found->second) json.json_value(reaction);
    json.end_array();
  }
  json.int_member("sourceMessageId", message.source_message_id);
  json.int_member("messageId", message.id);
  if (request.include_media) {
    json.key("attachmentFilenames");
    json.begin_array();
    for (const RenderAttachment* attachment : attachments) json.string_value(attachment->filename);
    json.end_array();
    json.key("attachmentPaths");
    json.begin_array();
    for (const RenderAttachment* attachment : attachments) {
      if (attachment->relative_path) {
        json.string_value(*attachment->relative_path);
      } else if (attachment->preview_path) {
        json.string_value(*attachment->preview_path);
      }
    }
    json.end_array();
  }
  json.end_object();
}

// The attachment list is written after the messages but needs each carrying message's source
// id, so the walk keeps those ids, and only for messages that have attachments.
using SourceIdsByMessage = std::unordered_map<std::int64_t, std::int64_t>;

struct MessagesWritten {
  std::uint64_t count = 0;
  SourceIdsByMessage source_ids;
};

ExportResult<MessagesWritten> write_messages(PrettyJsonWriter& json, const ReportInput& input,
                                             const ReactionsByMessage& reactions, bool keep_source_ids) {
  MessagesWritten written;
  ReceiverCache receivers;
  MessageRowContext context{input, reactions, receivers};
  json.key("messages");
  json.begin_array();
  auto walked = input.messages.for_each_message([&](const store::ExportMessageRecord& message) {
    ++written.count;
    write_message_row(json, context, written.count, message);
    if (keep_source_ids && input.attachments.contains(message.id)) {
      written.source_ids.emplace(message.id, message.source_message_id);
    }
    return writer_state(json);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  json.end_array();
  return written;
}

// ---- Attachments ----

// Grouped by message in ascending library id whatever the export's order, each message's in
// the library's order; link previews and attachments of messages outside the export are left out.
void write_attachments(PrettyJsonWriter& json, const ReportInput& input, const SourceIdsByMessage& source_ids) {
  json.key("attachments");
  json.begin_array();
  for (const auto& [message_id, attachments] : input.attachments) {
    const auto source = source_ids.find(message_id);
    if (source == source_ids.end()) continue;
    for (const RenderAttachment& shown : attachments) {
      if (shown.is_link_preview) continue;
      const store::ExportAttachmentRecord& record = shown.attachment;
      json.begin_object();
      json.int_member("attachmentId", record.id);
      json.int_member("messageId", message_id);
      json.int_member("sourceMessageId", source->second);
      json.string_member("filename", shown.filename);
      optional_string_member(json, "mimeType", record.mime_type);
      if (record.total_bytes) json.uint_member("totalBytes", *record.total_bytes);
      optional_string_member(json, "sha256", record.sha256);
      json.bool_member("copiedToExport", shown.copied_to_export);
      json.bool_member("missingFromBackup", shown.missing_from_backup);
      json.bool_member("notKeptAtImport", shown.not_kept_at_import);
      json.bool_member("retainedCopyUnavailable", shown.retained_copy_unavailable);
      // Whether the backup's file list holds a file the import did not keep, when the import looked.
      if (record.backup_holds_file) json.bool_member("backupHoldsFile", *record.backup_holds_file);
      optional_string_member(json, "relativePath", shown.relative_path ? shown.relative_path : shown.preview_path);
      optional_string_member(json, "previewPath", shown.preview_path);
      optional_string_member(json, "extractedText", record.extracted_text);
      json.end_object();
    }
  }
  json.end_array();
}

// ---- Metadata ----

void write_metadata(PrettyJsonWriter& json, const ReportInput& input, std::string_view generated_at,
                    std::uint64_t message_count) {
  const store::ExportChatScopeSummary& scope = input.scope;
  const StartHtmlExportRequest& request = input.request;
  json.key("metadata");
  json.begin_object();
  json.string_member("exportFormat", "json");
  json.string_member("generatedAt", generated_at);
  json.string_member("generatedAtUtc", timestamp_to_utc_datetime_text(input.generated_at_ms));
  json.string_member("timeZone", request.time_zone);
  json.string_member("conversationTitle", scope.title);
  stored_string_member(json, "participantSummary", scope.participant_summary);
  optional_string_member(json, "ownerPhoneNumber", report_owner_phone_number(scope, request));
  stored_string_member(json, "ownerDisplayName", scope.owner_display_name);
  optional_string_member(json, "ownerAppleId", trimmed_non_blank(scope.owner_apple_id));
  json.string_member("importId", scope.import_id);
  stored_string_member(json, "backupId", scope.backup_id);
  json.string_member("backupPath", scope.backup_path);
  for (const DeviceIdentityField& field : kDeviceIdentityFields) {
    stored_string_member(json, field.json_key, scope.*field.member);
  }
  json.int_member("chatId", scope.chat_id);
  json.int_member("sourceChatId", scope.source_chat_id);
  json.string_member("order", order_key(request.order));
  json.string_member("selectedDateRange", render_date_range_text(request, scope));
  json.uint_member("messageCount", message_count);
  json.uint_member("attachmentCount", input.attachment_record_count);
  json.uint_member("copiedAttachmentCount", input.copied_attachment_count);
  json.uint_member("missingAttachmentCount", input.missing_attachment_count);
  json.uint_member("notKeptAttachmentCount", input.not_kept_attachment_count);
  json.uint_member("retainedCopyUnavailableCount", input.retained_copy_unavailable_count);
  json.bool_member("includeMedia", request.include_media);
  json.bool_member("includeMessageIndexSection", request.include_message_index_appendix);
  json.bool_member("includeAttachmentsSection", request.include_attachment_appendix);
  json.bool_member("includeMetadataSection", true);
  json.bool_member("createZipPackage", request.create_zip_package);
  json.bool_member("zipPasswordProtected", request.zip_password && !trim(*request.zip_password).empty());
  json.end_object();
}

}  // namespace

nlohmann::ordered_json json_reaction_row(const store::ExportReactionRecord& reaction) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["messageId"] = reaction.message_id;
  row["sourceMessageId"] = reaction.source_message_id;
  if (reaction.reaction_source_message_id) row["reactionSourceMessageId"] = *reaction.reaction_source_message_id;
  if (reaction.actor_handle_id) row["actorHandleId"] = *reaction.actor_handle_id;
  if (reaction.actor_raw_value) row["actorRawValue"] = *reaction.actor_raw_value;
  if (reaction.actor_normalized_value) row["actorNormalizedValue"] = *reaction.actor_normalized_value;
  row["reactionType"] = reaction.reaction_type;
  row["createdAtMs"] = reaction.created_at_ms;
  return row;
}

ExportResult<void> write_json_document(const std::filesystem::path& path, const ReportInput& input) {
  auto file = JsonFileWriter::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  PrettyJsonWriter& json = file->json();
  const StartHtmlExportRequest& request = input.request;
  const std::string generated_at = timestamp_to_time_zone_datetime_text(input.generated_at_ms, request.time_zone);
  // An export without attachment records has no list at all; one whose records are all link
  // previews has an empty list.
  const bool with_attachments = request.include_attachment_appendix && input.attachment_record_count > 0;

  json.begin_object();
  json.int_member("schemaVersion", 1);
  json.string_member("format", "json");
  json.int_member("generatedAtUtcMs", input.generated_at_ms);
  json.string_member("generatedAt", generated_at);
  json.string_member("timeZone", request.time_zone);
  write_participants(json, input);

  auto reactions = write_reactions(json, input);
  if (!reactions) return std::unexpected(std::move(reactions.error()));
  auto messages = write_messages(json, input, *reactions, with_attachments);
  if (!messages) return std::unexpected(std::move(messages.error()));

  if (with_attachments) write_attachments(json, input, messages->source_ids);
  if (request.include_technical_appendix) write_metadata(json, input, generated_at, messages->count);
  json.end_object();
  return file->commit();
}

}  // namespace corvane::exports
