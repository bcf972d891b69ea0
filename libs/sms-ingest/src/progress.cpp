#include "corvane/sms_ingest/progress.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::sms_ingest {

IngestResult<void> ensure_not_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(IngestError::cancelled());
  return {};
}

IngestResult<void> report_progress(const std::atomic<bool>& cancel, const ProgressCallback& callback,
                                   std::string_view stage, std::string_view label, std::optional<std::string> detail,
                                   double fraction) {
  if (auto live = ensure_not_cancelled(cancel); !live) return live;
  // NaN compares false both ways; clamp it to the start rather than hand it on.
  const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  if (callback) callback(IngestProgress{stage, std::string(label), std::move(detail), clamped});
  return {};
}

}  // namespace corvane::sms_ingest
