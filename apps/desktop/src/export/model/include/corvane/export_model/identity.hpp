// Who a report names: the sender of each message, the device owner, the conversation's other
// participants and its identifier line, and the rule by which two identifiers are one person.
// Every writer takes these texts from here, so all formats name people alike.
//
// All functions are pure and cannot fail; returned texts are trimmed copies of what was stored or
// requested. "Blank" means absent, empty or white space only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/export_model/requests.hpp"
#include "corvane/store/export_reads.hpp"

namespace corvane::exports {

// How a message's sender is shown: a label (never empty) and, when it adds something, the
// identifier behind it (never a byte-for-byte repeat of the label).
struct SenderIdentity {
  std::string label;
  std::optional<std::string> identifier;

  bool operator==(const SenderIdentity&) const = default;
};

// The import's owner phone number, else the one given in the request, else nothing.
std::optional<std::string> report_owner_phone_number(const store::ExportChatScopeSummary& scope,
                                                     const StartHtmlExportRequest& request);

// The import's owner Apple ID as stored (no change of case), else nothing.
std::optional<std::string> report_owner_apple_id(const store::ExportChatScopeSummary& scope);

// The stored owner name when contact names are shown, else the request's owner label unless it
// is empty or the placeholder "device owner" (any ASCII case).
std::optional<std::string> owner_display_name(const store::ExportChatScopeSummary& scope,
                                              const StartHtmlExportRequest& request);

// The conversation's identifier line: the raw handle list, else the list with contact names.
std::optional<std::string> report_raw_identifier(const store::ExportChatScopeSummary& scope);

// Trimmed and non-empty, and either equal ignoring ASCII case or, when both are phone numbers
// (digits, blanks and "+-()./" only), with the same ASCII digits ("+48 (600) 100-200" matches
// "48600100200"; a number with and without its country code does not). An e-mail address or any
// other identifier matches only itself, ignoring ASCII case.
bool identifiers_match(std::string_view first, std::string_view second);

SenderIdentity message_sender_identity(const store::ExportMessageRecord& message,
                                       const store::ExportChatScopeSummary& scope,
                                       const StartHtmlExportRequest& request);

// Outgoing: the owner's phone number ("" when unknown). Incoming: the sender handle's identifier
// as stored, which need not be a phone number ("" without one).
std::string export_sender_phone_number(const store::ExportMessageRecord& message,
                                       const store::ExportChatScopeSummary& scope,
                                       const StartHtmlExportRequest& request);

// Everyone but the sender: for an incoming message the owner's number first (when known), then
// each participant's identifier that is neither the sender nor the owner, without repeats.
std::vector<std::string> export_receiver_phone_numbers(const store::ExportMessageRecord& message,
                                                       const store::ExportChatScopeSummary& scope,
                                                       const StartHtmlExportRequest& request,
                                                       std::span<const store::ExportParticipantRecord> participants);

// The owner's Apple ID for an outgoing message; nothing for an incoming one.
std::optional<std::string> export_sender_apple_id(const store::ExportMessageRecord& message,
                                                  const store::ExportChatScopeSummary& scope);

// The text without U+FFFC and U+FFFD (the placeholders of attachments and of undecodable bytes);
// everything else, white space included, stays in order.
std::string text_without_replacement_characters(std::string_view text);

}  // namespace corvane::exports
