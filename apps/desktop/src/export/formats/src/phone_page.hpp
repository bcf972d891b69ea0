// The phone-style conversation page (index.html), private to the report module: the frame
// (phone_page.cpp), the message stream (phone_messages.cpp), and the appendices, image viewer and
// page script (phone_appendices.cpp).
//
// The page is streamed: markup is appended to a small text buffer that is drained into the file
// after each piece and each message, so memory does not grow with the conversation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/export_model/error.hpp"
#include "corvane/export_model/file_output.hpp"
#include "corvane/export_model/language.hpp"
#include "corvane/export_model/report_input.hpp"

namespace corvane::report::phone {

// What the page derives from the input once, before it writes anything.
struct PhonePageFacts {
  exports::ExportLanguage language = exports::ExportLanguage::En;
  std::string time_zone;                    // the request's (already a valid zone name)
  std::optional<std::string> contact_name;  // only with contact names shown
  std::string display_title;
  std::optional<std::string> owner_display_name;
  std::optional<std::string> owner_phone;
  std::optional<std::string> owner_apple_id;
  int inline_image_width = 390;
};

PhonePageFacts derive_phone_page_facts(const exports::ReportInput& input);

// Markup on its way to the file: appended to text(), handed to the sink by drain().
class PageStream {
 public:
  explicit PageStream(exports::ByteSink& sink) : sink_(sink) {}
  std::string& text() { return text_; }
  exports::ExportResult<void> drain();

 private:
  exports::ByteSink& sink_;
  std::string text_;
};

// Writes the whole page into the sink.
exports::ExportResult<void> write_iphone_html_document(exports::ByteSink& sink, const exports::ReportInput& input,
                                                       const PhonePageFacts& facts);
// Writes the page to `path` through a temporary file renamed into place once it is complete.
exports::ExportResult<void> write_iphone_html_file(const std::filesystem::path& path,
                                                   const exports::ReportInput& input);

// ---- Pieces of the page ----

// The messages inside `.messages`, one row each, in export order.
exports::ExportResult<void> write_phone_message_stream(PageStream& out, const exports::ReportInput& input,
                                                       const PhonePageFacts& facts);

// Whether any appendix is asked for.
bool phone_appendices_enabled(const exports::StartHtmlExportRequest& request);
// The caption and the second card with the enabled appendices.
exports::ExportResult<void> write_phone_appendices(PageStream& out, const exports::ReportInput& input,
                                                   const PhonePageFacts& facts);
void write_phone_appendix_heading(std::string& out, std::string_view icon_markup, std::string_view title,
                                  std::string_view subtitle);
// How the files of the inventory fared: copied into the package, or unavailable for one reason.
struct PackagingCounts {
  std::uint64_t copied = 0;
  std::uint64_t missing_from_backup = 0;
  std::uint64_t not_kept = 0;                   // held by the backup, not kept at import
  std::uint64_t retained_copy_unavailable = 0;  // kept at import, the copy unreadable at export
};
// The inventory's subtitle: the file count, the size in the package and the packaging state, each
// kind of unavailable file named by its reason, then the declared size of the files not packaged.
std::string attachment_file_summary(exports::ExportLanguage language, std::uint64_t file_count,
                                    std::uint64_t packaged_bytes, std::uint64_t not_packaged_bytes,
                                    const PackagingCounts& counts);

// The text of the page's script element (between <script> and </script>): the report's zone and
// locale as JSON strings, then the page script. ExportError::Serialization when either cannot be
// written as JSON.
exports::ExportResult<std::string> phone_script_text(const exports::ReportInput& input);
// The inline event handlers of the page's markup, which the page's content policy allows by hash.
inline constexpr std::string_view kToggleHeaderHandler = "toggleHeader()";
inline constexpr std::string_view kPrintHandler = "window.print()";
inline constexpr std::string_view kCloseLightboxHandler = "closeLightbox()";
// The image viewer, then the script element and the end of the document.
void write_phone_viewer_and_script(std::string& out, std::string_view script_text);

}  // namespace corvane::report::phone
