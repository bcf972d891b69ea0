// Filling in the owner's phone number of an import that lacks it, before an export of one of its
// conversations: from the import's record, else from the source backup's Info.plist, else from a
// vote over the backup's Messages database. Best effort: a backup that moved or cannot be read
// gives no number. Nothing is decrypted and nothing is ever written into the backup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/export_model/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::exports {

// The number, stored on the import when it had to be searched for (a number already on the
// record is answered trimmed and nothing is written); none when no source has one.
// ExportError::Store when the library cannot be read or written.
ExportResult<std::optional<std::string>> backfill_missing_owner_phone_number(store::Connection& connection,
                                                                             std::string_view import_id);

}  // namespace corvane::exports
