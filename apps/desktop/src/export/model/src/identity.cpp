/*
 * Works out how a message's sender, its receivers and the device owner are named in a report. Each
 * answer comes from a chain of fallbacks over the stored scope, the message and the export
 * request, where blank text counts as missing and the next source is tried. The helpers pass views
 * into the caller's records, and the public functions copy them into strings before returning.
 * Receivers are found by removing the sender and the owner from the participants, so that result
 * depends on the sender and owner lookups agreeing with identifiers_match.
 */
#include "corvane/export_model/identity.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "corvane/common/text.hpp"
#include "corvane/export_model/language.hpp"
#include "corvane/export_model/vocabulary.hpp"

namespace corvane::exports {
namespace {

// The owner's label when nothing identifies the owner; English in every report language.
constexpr std::string_view kOwnerWithoutIdentifier = "Device owner (identifier unavailable)";

// The trimmed text, or nothing when it is blank.
std::optional<std::string_view> non_blank_text(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The result points into the given optional's string, so that string must outlive it.
std::optional<std::string_view> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return non_blank_text(*text);
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Changes only A to Z and ignores the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A phone number as handles and owner numbers are written: digits with the punctuation people
// put between them ("+48 (600) 100-200", "06.12.34.56.78", "0171/1234567"), at least one digit.
// Anything else (an e-mail address, a business id) is no number, whatever digits it holds.
bool looks_like_phone_number(std::string_view text) {
  bool digit = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '+' && c != ' ' && c != '-' && c != '(' && c != ')' && c != '.' && c != '/') {
      return false;
    }
  }
  return digit;
}

// Drops a leading plus along with the other punctuation, so "+48 600" and "48600" both give
// "48600".
std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

// A handle's identifier: its value, else its normalized value.
std::optional<std::string_view> handle_identifier(const std::optional<std::string>& value,
                                                  const std::optional<std::string>& normalized_value) {
  if (auto text = non_blank(value)) return text;
  return non_blank(normalized_value);
}

}  // namespace

// The number stored with the scope wins over the one in the request; the request's is used only
// when the stored one is missing or blank.
std::optional<std::string> report_owner_phone_number(const store::ExportChatScopeSummary& scope,
                                                     const StartHtmlExportRequest& request) {
  if (auto stored = non_blank(scope.owner_phone_number)) return std::string(*stored);
  return owned(non_blank(request.owner_phone_number));
}

std::optional<std::string> report_owner_apple_id(const store::ExportChatScopeSummary& scope) {
  return owned(non_blank(scope.owner_apple_id));
}

std::optional<std::string> owner_display_name(const store::ExportChatScopeSummary& scope,
                                              const StartHtmlExportRequest& request) {
  // The stored name is used only when contact names are wanted. The label typed into the request
  // is not bound by that option and can still be returned below.
  if (request.include_contact_names) {
    if (auto stored = non_blank(scope.owner_display_name)) return std::string(*stored);
  }
  const std::string_view label = trim(request.owner_label);
  // The placeholder the interface offers is no name; only the request's label is tested.
  if (label.empty() || equal_ignoring_ascii_case(label, "device owner")) return std::nullopt;
  return std::string(label);
}

// Prefers the raw participant summary and falls back to the ordinary one when the raw text is
// blank.
std::optional<std::string> report_raw_identifier(const store::ExportChatScopeSummary& scope) {
  if (auto raw = non_blank(scope.raw_participant_summary)) return std::string(*raw);
  return owned(non_blank(scope.participant_summary));
}

bool identifiers_match(std::string_view first, std::string_view second) {
  first = trim(first);
  second = trim(second);
  // Two blanks are no match: an unknown sender must not equal a participant without an identifier.
  if (first.empty() || second.empty()) return false;
  if (equal_ignoring_ascii_case(first, second)) return true;
  // Only two numbers compare by their digits: "anna2020@example.com" is not the number 2020.
  if (!looks_like_phone_number(first) || !looks_like_phone_number(second)) return false;
  // The digits must agree in full: "+48 600-100-200" matches "48600100200", but "600100200"
  // without the country code does not.
  return ascii_digits(first) == ascii_digits(second);
}

// The first field is the text to show; the second is set only when that text holds a name beside
// an identifier, and then carries the identifier alone.
SenderIdentity message_sender_identity(const store::ExportMessageRecord& message,
                                       const store::ExportChatScopeSummary& scope,
                                       const StartHtmlExportRequest& request) {
  if (message.from_me) {
    std::optional<std::string> phone = report_owner_phone_number(scope, request);
    if (!phone) {
      // A name alone does not identify the owner; fall back to what the device tells.
      std::string label(non_blank(scope.owner_apple_id)
                            .or_else([&] { return non_blank(scope.device_name); })
                            .value_or(kOwnerWithoutIdentifier));
      return {std::move(label), std::nullopt};
    }
    // The braces evaluate from left to right, so the text is formatted from the phone number
    // before the number is moved out. With name "Ann" and phone "123" the result is "Ann (123)"
    // and "123".
    if (const std::optional<std::string> name = owner_display_name(scope, request)) {
      return {fmt::format("{} ({})", *name, *phone), std::move(phone)};
    }
    return {std::move(*phone), std::nullopt};
  }

  const std::optional<std::string_view> handle =
      handle_identifier(message.sender_value, message.sender_normalized_value);
  if (request.include_contact_names) {
    const std::optional<std::string_view> name = non_blank(message.sender_display_name);
    // A name that merely repeats the handle adds nothing, so that case falls through and the
    // handle is returned alone.
    if (name && (!handle || *handle != *name)) return {std::string(*name), owned(handle)};
  }
  if (handle) return {std::string(*handle), std::nullopt};
  return {std::string(label(Label::unknown_sender, export_language_from_value(request.app_language))),
          std::nullopt};
}

// Returns an empty string when no identifier is known. For a received message the handle may be
// something other than a phone number, such as an e-mail address, and is returned as it is.
std::string export_sender_phone_number(const store::ExportMessageRecord& message,
                                       const store::ExportChatScopeSummary& scope,
                                       const StartHtmlExportRequest& request) {
  if (message.from_me) return report_owner_phone_number(scope, request).value_or(std::string());
  return std::string(handle_identifier(message.sender_value, message.sender_normalized_value).value_or(""));
}

std::vector<std::string> export_receiver_phone_numbers(const store::ExportMessageRecord& message,
                                                       const store::ExportChatScopeSummary& scope,
                                                       const StartHtmlExportRequest& request,
                                                       std::span<const store::ExportParticipantRecord> participants) {
  const std::string sender = export_sender_phone_number(message, scope, request);
  // For an outgoing message the owner is the sender, already left out below.
  const std::optional<std::string> owner =
      message.from_me ? std::nullopt : report_owner_phone_number(scope, request);

  std::vector<std::string> receivers;
  // On a received message the owner heads the list, and is then skipped among the participants so
  // as not to appear twice.
  if (owner) receivers.push_back(*owner);
  for (const store::ExportParticipantRecord& participant : participants) {
    const std::optional<std::string_view> candidate =
        handle_identifier(participant.value, participant.normalized_value);
    if (!candidate) continue;
    // An empty sender matches nobody, so with an unknown sender all participants that have an
    // identifier stay in the list.
    if (identifiers_match(*candidate, sender)) continue;
    if (owner && identifiers_match(*candidate, *owner)) continue;
    receivers.emplace_back(*candidate);
  }
  return dedupe_preserving_order(std::move(receivers));
}

std::optional<std::string> export_sender_apple_id(const store::ExportMessageRecord& message,
                                                  const store::ExportChatScopeSummary& scope) {
  // Only the owner's Apple ID is known here, so received messages give none.
  if (!message.from_me) return std::nullopt;
  return report_owner_apple_id(scope);
}

std::string text_without_replacement_characters(std::string_view text) { return text_without_placeholders(text); }

}  // namespace corvane::exports
