// The one entry of message ingest: one backup folder becomes one new import of the library, all of
// it written in one library transaction, with staged progress and a cancel flag.
#pragma once

#include <optional>
#include <string_view>

#include "corvane/sms_ingest/error.hpp"
#include "corvane/sms_ingest/progress.hpp"
#include "corvane/sms_ingest/request.hpp"
#include "corvane/sms_ingest/summary.hpp"

namespace corvane::sms_ingest {

// Runs synchronously on the caller's thread, calling `callback` on it. The password is used only
// for an encrypted backup. A failed or cancelled import leaves no row in the library and removes
// the folders it made.
IngestResult<IngestSummary> ingest_backup_with_password_and_progress_cancellable(
    IngestRequest request, std::optional<std::string_view> password, CancelFlag cancel,
    const ProgressCallback& callback);

}  // namespace corvane::sms_ingest
