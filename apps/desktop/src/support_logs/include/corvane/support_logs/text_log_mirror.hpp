// The support-log side of the per-operation text logs (logs/ingest-<ms>.log, logs/intake.log, ...):
// each text-log line is mirrored as one support-log event whose category and name come from the
// file name and whose level comes from words in the line.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::support_logs {

struct TextLogEventKind {
  std::string_view category;
  std::string_view event;
};

// By the file name (its last component; not UTF-8 counts as empty): "ingest-*" -> import/import.log,
// "export-*" -> export/export.log, exactly "frontend-debug.log" -> app/frontend.debug, else
// app/legacy.log.
TextLogEventKind text_log_event_kind(std::string_view file_name);

// "error" when the line, ASCII-lowercased, holds "failed", "error" or "panic"; else "warn" when it
// holds "warn"; else "info".
std::string_view text_log_line_level(std::string_view line);

// Records the mirror of one text-log line into the support log of the log file's grandparent
// folder (logs/ sits in the application-data folder). Data: {"message", "sourceFile"}.
void record_legacy_log_line(const std::filesystem::path& log_path, std::string_view line);

}  // namespace corvane::support_logs
