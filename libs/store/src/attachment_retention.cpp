/*
 * Converts attachment retention values to and from text through one shared table, so the two
 * directions cannot disagree.
 */
#include "corvane/store/attachment_retention.hpp"

#include <array>
#include <utility>

namespace corvane::store {
namespace {

constexpr std::array<std::pair<AttachmentRetention, std::string_view>, 4> kTexts = {{
    {AttachmentRetention::Kept, "kept"},
    {AttachmentRetention::NotSelected, "not_selected"},
    {AttachmentRetention::MissingFromBackup, "missing_from_backup"},
    {AttachmentRetention::CopyFailed, "copy_failed"},
}};

}  // namespace

std::optional<std::string_view> attachment_retention_text(AttachmentRetention retention) {
  for (const auto& [value, text] : kTexts) {
    if (value == retention) return text;
  }
  // Unrecorded has no row in the table and ends here; a new enumerator without a row would too.
  return std::nullopt;
}

AttachmentRetention attachment_retention_from_text(std::optional<std::string_view> text) {
  if (!text) return AttachmentRetention::Unrecorded;
  for (const auto& [value, stored] : kTexts) {
    if (stored == *text) return value;
  }
  // Matching is exact, so "Kept" lands here and, converted back, yields no text.
  return AttachmentRetention::Unrecorded;
}

}  // namespace corvane::store
