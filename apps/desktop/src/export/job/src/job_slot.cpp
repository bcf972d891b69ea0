/*
 * Finds a free name for a new export and claims it by making its folder. claim_job_slot counts up
 * from a start time one millisecond at a time, asks the caller's check about the id and then lets
 * mkdir decide. job_id_for names both the id and the folder, so the two agree.
 */
#include "job_slot.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"

namespace corvane::exports::detail {
namespace fs = std::filesystem;

std::string job_id_for(std::int64_t ms) { return fmt::format("export-{}", ms); }

ExportResult<JobSlot> claim_job_slot(const fs::path& export_root, std::int64_t from_ms,
                                     const std::function<ExportResult<bool>(const std::string& job_id)>& id_is_free,
                                     int max_attempts) {
  if (auto made = create_private_directories(export_root); !made) {
    return std::unexpected(ExportError::filesystem(
        fmt::format("could not create {}: {}", display_path(export_root), made.error().message())));
  }
  std::int64_t ms = from_ms;
  for (int attempt = 0; attempt < max_attempts; ++attempt, ++ms) {
    if (ms == std::numeric_limits<std::int64_t>::max() && attempt > 0) break;
    const std::string job_id = job_id_for(ms);
    // Asked before mkdir, so a refused id leaves no folder behind. With from_ms 1000 refused and
    // export-1001 already on disk, the slot becomes 1002.
    auto free = id_is_free(job_id);
    if (!free) return std::unexpected(std::move(free.error()));
    if (!*free) continue;
    const fs::path folder = export_root / job_id;
    // mkdir creates or fails: a folder another job (of this or another process) made first is
    // never taken over.
    if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return JobSlot{ms, job_id, folder};
    if (errno != EEXIST) {
      // Copied first, since building the message may change errno.
      const int reason = errno;
      return std::unexpected(ExportError::filesystem(
          fmt::format("could not create {}: {}", display_path(folder), std::generic_category().message(reason))));
    }
  }
  return std::unexpected(ExportError::filesystem(
      fmt::format("no free export folder name in {} from export-{}", display_path(export_root), from_ms)));
}

}  // namespace corvane::exports::detail
