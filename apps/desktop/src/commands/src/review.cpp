/*
 * Answers the page's requests for the chats, messages, message count and attachments of an import.
 * The commands open the existing library, pass their arguments to a store query and turn the
 * result into JSON; without a library they answer with an empty list or zero instead of an error.
 * Attachment rows also carry a preview: a type is chosen from the MIME type or the file name, the
 * file is read up to a size cap, and its bytes are embedded as a base64 data URL. A preview that
 * cannot be made is left empty and does not fail the row.
 */
#include "corvane/commands/review.hpp"

#include <sys/stat.h>

#include <vector>

#include "corvane/common/proc_files.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/library_key.hpp"

namespace corvane::commands {
namespace {

// Changes A to Z alone, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives the type to write into the data URL, or nothing when no preview is offered. The match is
// on the whole text, so a value with parameters, such as "image/png; x=y", yields nothing.
std::optional<std::string> type_for_mime(std::string_view mime) {
  const std::string lower = ascii_lower(mime);
  // "image/jpg" is a common misspelling; both forms give the registered name.
  if (lower == "image/jpeg" || lower == "image/jpg") return "image/jpeg";
  if (lower == "image/png" || lower == "image/gif" || lower == "image/bmp" || lower == "image/webp" ||
      lower == "application/pdf") {
    return lower;
  }
  return std::nullopt;  // HEIC and HEIF included: the web view cannot show them
}

// Yields the same six types as type_for_mime. A format added to one of them usually belongs in the
// other too.
std::optional<std::string> type_for_extension(std::string_view extension) {
  const std::string lower = ascii_lower(extension);
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "png") return "image/png";
  if (lower == "gif") return "image/gif";
  if (lower == "bmp") return "image/bmp";
  if (lower == "webp") return "image/webp";
  if (lower == "pdf") return "application/pdf";
  return std::nullopt;
}

// The extension of a name's last path component; none for a component without a dot or whose only
// dot is its first character, and none when it is not UTF-8.
std::optional<std::string_view> extension_of(std::string_view name) {
  // Cutting at the last slash first keeps a dot in a folder name out of it: "a.b/c" has no
  // extension.
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // ".." needs its own test, because its last dot is not at position 0 and would pass the check
  // below.
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz". "photo." gives an empty extension, which type_for_extension then turns
  // down.
  const std::string_view extension = name.substr(dot + 1);
  if (to_valid_utf8(extension) != extension) return std::nullopt;
  // The view points into the caller's text and must not outlive it.
  return extension;
}

// The whole file when it is a readable file of at most kMaxPreviewBytes.
std::optional<std::string> read_preview_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Checking the size first avoids loading a large file just to reject it.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxPreviewBytes) return std::nullopt;
  // A folder fails its read; a file that grew past the cap while it was read is no more showable
  // than one that was larger.
  auto bytes = read_whole_file(path, kMaxPreviewBytes);
  if (!bytes || bytes->size() > kMaxPreviewBytes) return std::nullopt;
  return bytes;
}

// The result borrows from the argument, so callers keep the string in a named variable until the
// query is done; a temporary would leave the view dangling.
std::optional<std::string_view> optional_view(const std::optional<std::string>& value) {
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

}  // namespace

// Encodes with the standard alphabet and "=" padding, without line breaks, as a data URL needs it.
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char matters where char is signed: a byte of 0x80 or more would be
  // sign-extended and spoil the upper bits of n.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits and read back as four 6-bit indexes. "Man" is 0x4D616E,
    // which gives 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes may be left, and the bits they lack stay zero: "M" becomes "TQ==" and "Ma"
  // becomes "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = byte(i) << 16;
    if (rest == 2) n |= byte(i + 1) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A MIME type that is not blank decides alone: "image/heic" with the name "a.png" gives nothing.
// The name is consulted only when the type is missing or blank.
std::optional<std::string> preview_mime_type(const std::optional<std::string>& mime_type,
                                             const std::optional<std::string>& original_filename,
                                             const std::optional<std::string>& transfer_name) {
  const std::string_view given = mime_type ? trim(*mime_type) : std::string_view();
  if (!given.empty()) return type_for_mime(given);
  // The transfer name is used only when there is no original name at all. An original name without
  // an extension does not fall back to it.
  const std::optional<std::string>& name = original_filename ? original_filename : transfer_name;
  if (!name) return std::nullopt;
  const auto extension = extension_of(*name);
  if (!extension) return std::nullopt;
  return type_for_extension(*extension);
}

// Returns nothing for a missing path, an unsupported type, or a file that is unreadable or too
// large, without saying which.
std::optional<std::string> preview_data_url_for_attachment(const std::optional<std::string>& path,
                                                           const std::optional<std::string>& mime_type,
                                                           const std::optional<std::string>& original_filename,
                                                           const std::optional<std::string>& transfer_name) {
  if (!path) return std::nullopt;
  // The type is settled before the file is touched, so unsupported attachments cost no disk
  // access.
  const auto type = preview_mime_type(mime_type, original_filename, transfer_name);
  if (!type) return std::nullopt;
  const auto bytes = read_preview_file(*path);
  if (!bytes) return std::nullopt;
  return "data:" + *type + ";base64," + base64_encode(*bytes);
}

Json review_chat_row(const store::ReviewChatSummary& chat) {
  Json row = Json::object();
  row["chatId"] = chat.id;
  row["sourceChatId"] = chat.source_chat_id;
  row["title"] = chat.title;
  row["preview"] = chat.preview;
  row["participantSummary"] = optional_json(chat.participant_summary);
  row["rawParticipantSummary"] = optional_json(chat.raw_participant_summary);
  row["avatarDiskPath"] = optional_json(chat.avatar_disk_path);
  row["serviceName"] = optional_json(chat.service_name);
  row["participantCount"] = chat.participant_count;
  row["messageCount"] = chat.message_count;
  row["firstMessageAtMs"] = optional_json(chat.first_message_at_ms);
  row["lastMessageAtMs"] = optional_json(chat.last_message_at_ms);
  return row;
}

Json review_message_row(const store::ReviewMessageSummary& message) {
  Json row = Json::object();
  row["messageId"] = message.message_id;
  row["sourceMessageId"] = message.source_message_id;
  row["senderLabel"] = message.sender_label;
  row["timestampUtcMs"] = message.timestamp_utc_ms;
  row["text"] = message.text;
  row["fromMe"] = message.from_me;
  row["hasAttachments"] = message.has_attachments;
  row["deletedBestEffort"] = message.deleted_best_effort;
  row["isHit"] = message.is_hit;
  row["senderOutsideChat"] = message.sender_outside_chat;
  row["deletedAtMs"] = optional_json(message.deleted_at_ms);
  row["editedAtMs"] = optional_json(message.edited_at_ms);
  // The store calls this time "retracted"; the page's key is "unsentAtMs".
  row["unsentAtMs"] = optional_json(message.retracted_at_ms);
  return row;
}

// Builds the row and its preview together, so each call may read a file from disk.
Json review_attachment_row(const store::ReviewAttachmentSummary& attachment) {
  // The preview image made at import time stands in for the file, and its type for the file's;
  // each choice is made on its own.
  const std::optional<std::string>& file =
      attachment.preview_disk_path ? attachment.preview_disk_path : attachment.resolved_disk_path;
  // Both arms are members of the attachment, so the references stay valid and copy nothing. With a
  // preview path but no preview type, the attachment's own MIME type is used.
  const std::optional<std::string>& type =
      attachment.preview_mime_type ? attachment.preview_mime_type : attachment.mime_type;
  Json row = Json::object();
  row["attachmentId"] = attachment.id;
  row["messageId"] = attachment.message_id;
  row["originalFilename"] = optional_json(attachment.original_filename);
  row["mimeType"] = optional_json(attachment.mime_type);
  row["transferName"] = optional_json(attachment.transfer_name);
  // The stored paths and types are passed on as they are; the choices made above affect only the
  // data URL.
  row["resolvedDiskPath"] = optional_json(attachment.resolved_disk_path);
  row["previewDiskPath"] = optional_json(attachment.preview_disk_path);
  row["previewMimeType"] = optional_json(attachment.preview_mime_type);
  row["extractedText"] = optional_json(attachment.extracted_text);
  row["totalBytes"] = optional_json(attachment.total_bytes);
  row["previewDataUrl"] = optional_json(
      preview_data_url_for_attachment(file, type, attachment.original_filename, attachment.transfer_name));
  return row;
}

app::CommandResult list_review_chats_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());
  // The first test catches a library that failed to open, this one a library that does not exist
  // yet.
  if (!*library) return Json::array();
  const auto search = args.optional_string("search");
  // A newer search of the page stops this one where it is.
  auto chats =
      store::list_review_chats(**library, args.string("importId"), optional_view(search),
                               args.optional_u64("limit").value_or(kDefaultReviewChatLimit), args.stop_token());
  // Every failure of the query ends the command with its text; no partial list is returned.
  if (!chats) return std::unexpected(chats.error().display());
  Json rows = Json::array();
  for (const auto& chat : *chats) rows.push_back(review_chat_row(chat));
  return rows;
}

// Lists one chat's messages, narrowed by search text and dates and limited in number. The cursor
// is optional; without it the listing does not continue from an earlier page.
app::CommandResult list_review_messages_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());
  if (!*library) return Json::array();
  const auto search = args.optional_string("search");
  // "Load older" goes on from the last message shown: its time and id, given together.
  const auto before_ms = args.optional_i64("beforeTimestampUtcMs");
  const auto before_id = args.optional_i64("beforeMessageId");
  // True when exactly one of the two is given. Half a cursor is refused here, which also makes it
  // valid to read *before_id below once before_ms is set.
  if (before_ms.has_value() != before_id.has_value()) {
    return std::unexpected(std::string("beforeTimestampUtcMs and beforeMessageId go together"));
  }
  std::optional<store::ReviewMessageCursor> before;
  // The id is needed beside the time because several messages can share one timestamp, and the
  // time alone would not tell where the last page ended.
  if (before_ms) before = store::ReviewMessageCursor{*before_ms, *before_id};
  auto messages = store::list_review_messages(
      **library, args.string("importId"), args.i64("chatId"), optional_view(search), args.optional_i64("dateFromUtcMs"),
      args.optional_i64("dateToUtcMs"), args.optional_u64("limit").value_or(kDefaultReviewMessageLimit), before);
  if (!messages) return std::unexpected(messages.error().display());
  Json rows = Json::array();
  for (const auto& message : *messages) rows.push_back(review_message_row(message));
  return rows;
}

// Takes the same search and date filters as list_review_messages_command but no limit or cursor,
// so the number covers all matches and not one page. A filter added to one command belongs in the
// other, or the count no longer fits the list.
app::CommandResult count_review_messages_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());
  if (!*library) return Json(0);
  const auto search = args.optional_string("search");
  auto count =
      store::count_review_messages(**library, args.string("importId"), args.i64("chatId"), optional_view(search),
                                   args.optional_i64("dateFromUtcMs"), args.optional_i64("dateToUtcMs"));
  if (!count) return std::unexpected(count.error().display());
  return Json(*count);
}

// Takes a list of message ids, so the page can ask for the attachments of several messages at
// once.
app::CommandResult list_review_attachments_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());
  if (!*library) return Json::array();
  const std::vector<std::int64_t> message_ids = args.i64s("messageIds");
  auto attachments = store::list_review_attachments(**library, args.string("importId"), message_ids);
  if (!attachments) return std::unexpected(attachments.error().display());
  Json rows = Json::array();
  // Rows are built one after another and hold their previews in full, so time and memory grow with
  // the number of attachments asked for.
  for (const auto& attachment : *attachments) rows.push_back(review_attachment_row(attachment));
  return rows;
}

}  // namespace corvane::commands
