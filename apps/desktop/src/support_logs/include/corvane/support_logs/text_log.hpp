// Per-operation text logs under <app data>/logs/ (ingest-<ms>.log, export-<ms>.log,
// device-backup-<ms>.log, intake.log, frontend-debug.log): the human-readable trace of a run.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::support_logs {

// Appends "[<unix ms>] <line>\n" to the file (folder and file created as needed) with one write,
// so lines of concurrent writers never interleave, then mirrors the line into the support log.
// Reports nothing: when the file cannot be opened the line and its mirror are lost.
void append_log_line(const std::filesystem::path& log_path, std::string_view line);

}  // namespace corvane::support_logs
