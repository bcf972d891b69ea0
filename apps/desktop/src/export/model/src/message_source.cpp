/*
 * Feeds messages and reactions to a visitor one row at a time, either from the library database or
 * from vectors held in memory. Both sources stop at the first error the visitor returns and hand
 * it back to the caller. The library source repeats its query on every call with the import, chat
 * and time bounds it was constructed with.
 */
#include <utility>

#include "corvane/export_model/report_input.hpp"

namespace corvane::exports {
namespace {

// Runs a library walk whose visitor may stop it with an export error; the visitor's error wins
// over the walk's own outcome, since the walk only stopped because of it.
template <class T, class Walk>
ExportResult<void> walk_library(Walk&& walk, const ExportVisitor<T>& visit) {
  std::optional<ExportError> stopped;
  // The walk understands only true for "go on" and false for "stop", so the visitor's error waits
  // in `stopped` until the walk has returned.
  auto walked = walk([&](T&& row) {
    auto visited = visit(row);
    if (visited) return true;
    stopped = std::move(visited.error());
    return false;
  });
  if (stopped) return std::unexpected(std::move(*stopped));
  if (!walked) return std::unexpected(ExportError::store(walked.error()));
  return {};
}

// An empty vector succeeds without calling the visitor.
template <class T>
ExportResult<void> walk_memory(const std::vector<T>& rows, const ExportVisitor<T>& visit) {
  for (const T& row : rows) {
    auto visited = visit(row);
    if (!visited) return visited;
  }
  return {};
}

}  // namespace

LibraryMessageSource::LibraryMessageSource(store::Connection& connection, std::string import_id, std::int64_t chat_id,
                                           std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                                           HtmlExportOrder order)
    : connection_(connection),
      import_id_(std::move(import_id)),
      chat_id_(chat_id),
      from_ms_(from_ms),
      to_ms_(to_ms),
      order_(order) {}

ExportResult<void> LibraryMessageSource::for_each_message(
    const ExportVisitor<store::ExportMessageRecord>& visit) const {
  return walk_library<store::ExportMessageRecord>(
      [&](auto&& on_row) {
        // Only messages take the newest-first choice; the reaction walk is given no order.
        return store::for_each_export_message(connection_, import_id_, chat_id_, from_ms_, to_ms_,
                                              order_ == HtmlExportOrder::NewestFirst, on_row);
      },
      visit);
}

ExportResult<void> LibraryMessageSource::for_each_reaction(
    const ExportVisitor<store::ExportReactionRecord>& visit) const {
  return walk_library<store::ExportReactionRecord>(
      [&](auto&& on_row) {
        return store::for_each_export_reaction(connection_, import_id_, chat_id_, from_ms_, to_ms_, on_row);
      },
      visit);
}

// Nothing here sorts or filters the rows, so they are visited in the order the caller supplied.
MemoryMessageSource::MemoryMessageSource(std::vector<store::ExportMessageRecord> messages,
                                         std::vector<store::ExportReactionRecord> reactions)
    : messages_(std::move(messages)), reactions_(std::move(reactions)) {}

ExportResult<void> MemoryMessageSource::for_each_message(const ExportVisitor<store::ExportMessageRecord>& visit) const {
  return walk_memory(messages_, visit);
}

ExportResult<void> MemoryMessageSource::for_each_reaction(
    const ExportVisitor<store::ExportReactionRecord>& visit) const {
  return walk_memory(reactions_, visit);
}

// The span points into the map's own storage, so it must not outlive the map or a change to that
// message's entry. A message without an entry gives an empty span.
std::span<const RenderAttachment> attachments_of(const RenderAttachmentsByMessage& attachments,
                                                 std::int64_t message_id) {
  const auto found = attachments.find(message_id);
  if (found == attachments.end()) return {};
  return found->second;
}

}  // namespace corvane::exports
