// The attachment stage of an import: attachment rows and links, whether or not media is retained,
// and, with media retention, copies of the attachment files in the import's retained-media folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/error.hpp"
#include "corvane/sms_ingest/image_preview.hpp"
#include "corvane/sms_ingest/import_folders.hpp"
#include "corvane/sms_ingest/messages.hpp"
#include "corvane/sms_ingest/opened_source.hpp"
#include "corvane/sms_ingest/progress.hpp"
#include "corvane/sms_ingest/request.hpp"

namespace corvane::sms_ingest {

struct AttachmentStageSummary {
  std::uint64_t retained_bytes = 0;  // bytes of the retained files, each file counted once
  // Attachments the retention rule wanted kept that have no retained file (not in the backup,
  // unreadable, or failed to copy or decrypt). The import still succeeds.
  std::uint64_t not_retained = 0;
  // The chats of the messages marked with has_attachments = 1.
  std::unordered_set<std::int64_t> chats_with_attachments;
};

// Without the attachment tables in sms.db, does nothing. Otherwise plans every attachment, writes
// the retained files through the worker pool (the folder made through `folders`; no file without
// retain_media), then one `attachments` row per attachment (with whether the backup holds each file
// that was not kept), the `message_attachments` links of the imported messages, and
// has_attachments = 1 on the linked messages. With retain_media reports "importing_attachments" from
// 0.80 to 0.97; without it reports nothing.
IngestResult<AttachmentStageSummary> ingest_attachments(
    corvane::sqlite::Connection& sms_db, corvane::sqlite::Connection& library, std::string_view import_id,
    const IngestRequest& request, OpenedSource& source, MessageMap& messages, std::int64_t import_time_ms,
    ImportFolders& folders, const ImagePreviewMaker& previews, const std::atomic<bool>& cancel,
    const ProgressCallback& callback);

}  // namespace corvane::sms_ingest
