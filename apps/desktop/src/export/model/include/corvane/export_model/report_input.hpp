// What every report writer receives: the conversation's header, the render request, its messages
// and reactions as a stream, its participants and the attachments as the reports show them.
//
// Messages are not held in memory: a conversation can hold hundreds of thousands of them, so a
// writer walks them (as often as it needs, each walk in export order) and keeps only what it shows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/export_model/error.hpp"
#include "corvane/export_model/media.hpp"
#include "corvane/export_model/requests.hpp"
#include "corvane/store/export_reads.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::exports {

// Answers an error to stop the walk; the walk then answers that error.
template <class T>
using ExportVisitor = std::function<ExportResult<void>(const T& row)>;

// The exported messages and their reactions.
class ExportMessageSource {
 public:
  virtual ~ExportMessageSource() = default;
  // Every exported message, in export order.
  virtual ExportResult<void> for_each_message(const ExportVisitor<store::ExportMessageRecord>& visit) const = 0;
  // The reactions to the exported messages, oldest first.
  virtual ExportResult<void> for_each_reaction(const ExportVisitor<store::ExportReactionRecord>& visit) const = 0;
};

// Reads the chat's window from the library at each walk.
class LibraryMessageSource : public ExportMessageSource {
 public:
  LibraryMessageSource(store::Connection& connection, std::string import_id, std::int64_t chat_id,
                       std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms, HtmlExportOrder order);
  ExportResult<void> for_each_message(const ExportVisitor<store::ExportMessageRecord>& visit) const override;
  ExportResult<void> for_each_reaction(const ExportVisitor<store::ExportReactionRecord>& visit) const override;

 private:
  store::Connection& connection_;
  std::string import_id_;
  std::int64_t chat_id_;
  std::optional<std::int64_t> from_ms_;
  std::optional<std::int64_t> to_ms_;
  HtmlExportOrder order_;
};

// Rows held in memory, already in export order (tests, small documents).
class MemoryMessageSource : public ExportMessageSource {
 public:
  MemoryMessageSource(std::vector<store::ExportMessageRecord> messages,
                      std::vector<store::ExportReactionRecord> reactions = {});
  ExportResult<void> for_each_message(const ExportVisitor<store::ExportMessageRecord>& visit) const override;
  ExportResult<void> for_each_reaction(const ExportVisitor<store::ExportReactionRecord>& visit) const override;

 private:
  std::vector<store::ExportMessageRecord> messages_;
  std::vector<store::ExportReactionRecord> reactions_;
};

// The attachments of the exported messages, by message id, each list in the library's order.
using RenderAttachmentsByMessage = std::map<std::int64_t, std::vector<RenderAttachment>>;

// The attachments shown for one message (none when it has none).
std::span<const RenderAttachment> attachments_of(const RenderAttachmentsByMessage& attachments,
                                                 std::int64_t message_id);

struct ReportInput {
  const store::ExportChatScopeSummary& scope;  // the owner's number filled in when the import lacked it
  const StartHtmlExportRequest& request;       // the render request
  const ExportMessageSource& messages;
  std::uint64_t message_count = 0;  // messages the walk hands over
  const std::vector<store::ExportParticipantRecord>& participants;
  const RenderAttachmentsByMessage& attachments;
  std::int64_t generated_at_ms = 0;             // the job's start
  std::uint64_t attachment_record_count = 0;    // attachment links of the exported messages
  std::uint64_t copied_attachment_count = 0;
  std::uint64_t missing_attachment_count = 0;
  std::uint64_t not_kept_attachment_count = 0;  // held by the backup, not kept at import
  std::uint64_t retained_copy_unavailable_count = 0;  // kept at import, the copy unreadable now
};

}  // namespace corvane::exports
