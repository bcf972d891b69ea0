#include "corvane/sms_ingest/attachments.hpp"

#include <fmt/format.h>

#include "corvane/sms_ingest/schema_probe.hpp"

namespace corvane::sms_ingest {
namespace {

constexpr std::string_view kStage = "importing_attachments";
constexpr std::string_view kLabel = "Retaining media locally";
constexpr double kStageStart = 0.8;
constexpr double kStageSpan = 0.17;

}  // namespace

// The stage's frame: its table checks and its progress records. Selecting, copying and recording
// the attachments come with media retention; until then the stage finds nothing to retain and
// reports so.
IngestResult<std::uint64_t> ingest_attachments(corvane::sqlite::Connection& sms_db, corvane::sqlite::Connection&,
                                               std::string_view, const IngestRequest& request, OpenedSource&,
                                               MessageMap&, std::int64_t, ImportFolders&,
                                               const std::atomic<bool>& cancel, const ProgressCallback& callback) {
  if (!request.retain_media) return 0;
  for (std::string_view table : {"attachment", "message_attachment_join"}) {
    auto exists = table_exists(sms_db, table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return 0;
  }
  const std::size_t jobs = 0;
  for (auto [detail, fraction] :
       {std::pair<std::string, double>{"Preparing media retention. Please be patient.", kStageStart},
        {fmt::format("0 of {} attachments", jobs), kStageStart},
        {fmt::format("{0} of {0} attachments", jobs), kStageStart + kStageSpan}}) {
    if (auto reported = report_progress(cancel, callback, kStage, kLabel, std::move(detail), fraction); !reported) {
      return std::unexpected(reported.error());
    }
  }
  return 0;
}

}  // namespace corvane::sms_ingest
