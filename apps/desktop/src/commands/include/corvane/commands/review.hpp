// The conversation views' reads of one import: its chats, a window of one chat's messages, how many
// messages the same filters match, and the attachments of some messages, each with an inline
// preview as a data: URL where the web view can show one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/dispatcher.hpp"
#include "corvane/store/review.hpp"

namespace corvane::commands {

inline constexpr std::uint64_t kDefaultReviewChatLimit = 250;
inline constexpr std::uint64_t kDefaultReviewMessageLimit = 150;
// Larger files get no inline preview.
inline constexpr std::uint64_t kMaxPreviewBytes = 16 * 1024 * 1024;

// RFC 4648 Base64 with the standard alphabet and padding.
std::string base64_encode(std::string_view bytes);

// The preview's MIME type for a file: by the given type when there is one (JPEG, PNG, GIF, BMP,
// WebP, PDF; nothing for HEIC/HEIF or anything else), else by the extension of the original file
// name, else of the transfer name.
std::optional<std::string> preview_mime_type(const std::optional<std::string>& mime_type,
                                             const std::optional<std::string>& original_filename,
                                             const std::optional<std::string>& transfer_name);

// "data:<type>;base64,<bytes>" for a file of a showable type of at most 16 MiB; nothing for every
// other case (no path, unknown type, missing, unreadable or too large file).
std::optional<std::string> preview_data_url_for_attachment(const std::optional<std::string>& path,
                                                           const std::optional<std::string>& mime_type,
                                                           const std::optional<std::string>& original_filename,
                                                           const std::optional<std::string>& transfer_name);

Json review_chat_row(const store::ReviewChatSummary& chat);
Json review_message_row(const store::ReviewMessageSummary& message);
Json review_attachment_row(const store::ReviewAttachmentSummary& attachment);

app::CommandResult list_review_chats_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult list_review_messages_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult count_review_messages_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult list_review_attachments_command(app::AppHandle& app, const app::CommandArgs& args);

}  // namespace corvane::commands
