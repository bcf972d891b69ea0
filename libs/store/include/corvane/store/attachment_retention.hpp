// What an import did with an attachment's file, as the library records it with the attachment.
// A report must keep apart a file the backup lacked from one the backup held but the import did not
// keep (its media choice, or a copy that failed): only the first is missing from the backup.
#pragma once

#include <optional>
#include <string_view>

namespace corvane::store {

enum class AttachmentRetention {
  Unrecorded,         // written by a version that did not record it
  Kept,               // copied into the import's retained media
  NotSelected,        // the import's media choice (or no retention) left it out; not copied
  MissingFromBackup,  // to be kept, but the backup had no file for it
  CopyFailed,         // to be kept and found in the backup, but the copy failed
};

// The stored text: "kept", "not_selected", "missing_from_backup", "copy_failed"; nothing for
// Unrecorded (stored as NULL).
std::optional<std::string_view> attachment_retention_text(AttachmentRetention retention);

// The value of a stored text; NULL and any text not listed above read as Unrecorded.
AttachmentRetention attachment_retention_from_text(std::optional<std::string_view> text);

}  // namespace corvane::store
