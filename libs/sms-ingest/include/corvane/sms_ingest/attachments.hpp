// The attachment stage of an import: attachment rows and links, and, with media retention, copies
// of the attachment files in the import's retained-media folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/error.hpp"
#include "corvane/sms_ingest/import_folders.hpp"
#include "corvane/sms_ingest/messages.hpp"
#include "corvane/sms_ingest/opened_source.hpp"
#include "corvane/sms_ingest/progress.hpp"
#include "corvane/sms_ingest/request.hpp"

namespace corvane::sms_ingest {

// Answers the number of retained bytes; with retain_media off it does nothing and answers 0.
// Reports "importing_attachments" between 0.80 and 0.97.
IngestResult<std::uint64_t> ingest_attachments(corvane::sqlite::Connection& sms_db,
                                               corvane::sqlite::Connection& library, std::string_view import_id,
                                               const IngestRequest& request, OpenedSource& source, MessageMap& messages,
                                               std::int64_t import_time_ms, ImportFolders& folders,
                                               const std::atomic<bool>& cancel, const ProgressCallback& callback);

}  // namespace corvane::sms_ingest
