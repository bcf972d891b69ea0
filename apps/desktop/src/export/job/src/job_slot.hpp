// The id and folder of a new export job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/export_model/error.hpp"

namespace corvane::exports::detail {

struct JobSlot {
  std::int64_t started_at_ms = 0;   // the job id's number
  std::string job_id;                // "export-<ms>"
  std::filesystem::path output_dir;  // export root / job id, created empty by this job
};

// The page a PDF export prints, written in the job's folder and deleted once printed; the
// start-up sweep removes it from failed jobs by this name.
inline constexpr std::string_view kPrintablePageName = "_pdf-source.html";

// "export-<ms>".
std::string job_id_for(std::int64_t ms);

// Claims the first millisecond from `from_ms` on whose folder `export root/export-<ms>` this call
// creates (exclusively, so two jobs never share one) and whose id `id_is_free` accepts. The
// export root is created with its missing parents. ExportError::Filesystem when a folder cannot
// be made; after `max_attempts` milliseconds all taken, the last reason.
ExportResult<JobSlot> claim_job_slot(const std::filesystem::path& export_root, std::int64_t from_ms,
                                     const std::function<ExportResult<bool>(const std::string& job_id)>& id_is_free,
                                     int max_attempts = 1000);

}  // namespace corvane::exports::detail
