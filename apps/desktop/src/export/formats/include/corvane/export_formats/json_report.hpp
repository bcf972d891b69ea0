// report.json: the exported conversation as one machine-readable document. It holds the export's
// generation time and time zone, the participants, every reaction, one row per exported message
// (local and UTC date and time, sender, receivers, attachments, reactions), and on request the
// list of attachments and a metadata object on the source backup and the export settings.
//
// The document is written as a stream in the one writing form of json_writing.hpp: messages are
// walked once and each row is written as it comes, so memory does not grow with the conversation.
// Only the reactions (far fewer than messages) and the source ids of messages with attachments
// are held until their rows are written. No key of the document ever has the value null: an
// absent optional value leaves its key out.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/export_model/error.hpp"
#include "corvane/export_model/report_input.hpp"
#include "corvane/store/export_reads.hpp"

namespace corvane::exports {

// One reaction as report.json shows it, both in the top-level list and under the message it
// answers: the record's eight values in document order, absent ones left out.
nlohmann::ordered_json json_reaction_row(const store::ExportReactionRecord& reaction);

// Writes report.json at `path` (under a temporary name, renamed when complete).
// ExportError::Filesystem when the file cannot be created or finished, ExportError::Serialization
// when writing fails on the way, or the message source's own error.
ExportResult<void> write_json_document(const std::filesystem::path& path, const ReportInput& input);

}  // namespace corvane::exports
