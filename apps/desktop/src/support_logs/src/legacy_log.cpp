/*
 * Turns one line of a plain-text log into a support-log entry. The file's name picks category and
 * event, the words of the line pick the level, and the message is sanitized before record_event
 * receives it. Exceptions on the way are swallowed, so the caller is not told when a line goes
 * unrecorded.
 */
#include "corvane/support_logs/chain.hpp"
#include "corvane/support_logs/redaction.hpp"
#include "corvane/support_logs/text_log_mirror.hpp"
#include "line_reader.hpp"

namespace corvane::support_logs {

TextLogEventKind text_log_event_kind(std::string_view file_name) {
  if (file_name.starts_with("ingest-")) return {"import", "import.log"};
  if (file_name.starts_with("export-")) return {"export", "export.log"};
  if (file_name == "frontend-debug.log") return {"app", "frontend.debug"};
  return {"app", "legacy.log"};
}

// Looks for substrings in any ASCII case, error words first: "Warning: upload failed" is an error,
// not a warning.
std::string_view text_log_line_level(std::string_view line) {
  std::string lowered(line);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"failed", "error", "panic"}) {
    if (lowered.find(word) != std::string::npos) return "error";
  }
  if (lowered.find("warn") != std::string::npos) return "warn";
  return "info";
}

void record_legacy_log_line(const std::filesystem::path& log_path, std::string_view line) {
  try {
    // logs/ sits in the application-data folder: the log's grandparent.
    const std::filesystem::path log_dir = log_path.parent_path();
    // A bare "app.log" has no parent and "/app.log" sits in the root, so neither has a grandparent
    // folder to record into.
    if (log_dir.empty() || log_dir == log_path || log_dir == log_dir.root_path()) return;
    const std::filesystem::path app_data_dir = log_dir.parent_path();
    if (app_data_dir.empty()) return;

    const std::string name_bytes = log_path.filename().native();
    // A name that is not valid UTF-8 is replaced by an empty one, which gets the fallback kind.
    const std::string file_name = detail::is_valid_utf8(name_bytes) ? name_bytes : std::string();
    const TextLogEventKind kind = text_log_event_kind(file_name);
    const nlohmann::json data{{"sourceFile", file_name}, {"message", sanitize_message(line)}};
    record_event(app_data_dir, kind.category, kind.event, text_log_line_level(line), data);
  } catch (...) {
  }
}

}  // namespace corvane::support_logs
