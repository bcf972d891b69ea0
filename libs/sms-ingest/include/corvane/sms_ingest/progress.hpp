// How message ingest reports: staged progress records handed to the caller's callback, and the
// cancel flag that another thread may set at any moment.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/sms_ingest/error.hpp"

namespace corvane::sms_ingest {

struct IngestProgress {
  std::string_view stage;  // snake_case stage key, always a static text
  std::string label;
  std::optional<std::string> detail;
  double fraction = 0;  // progress of the whole import, 0 to 1
};

// Called synchronously on the working thread, once per record, in order. It copies what it keeps.
using ProgressCallback = std::function<void(const IngestProgress&)>;

// Shared with whoever may cancel. Only read here, with sequentially consistent loads.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Cancelled when the flag is set, else nothing.
IngestResult<void> ensure_not_cancelled(const std::atomic<bool>& cancel);

// The one way message ingest reports: checks the flag first (set: Cancelled, and the callback is
// not called), then hands the callback one record with the fraction clamped to 0..1.
IngestResult<void> report_progress(const std::atomic<bool>& cancel, const ProgressCallback& callback,
                                   std::string_view stage, std::string_view label, std::optional<std::string> detail,
                                   double fraction);

}  // namespace corvane::sms_ingest
