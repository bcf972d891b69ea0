// What the interface asks of an export: the four export requests as the commands read them from
// JSON, the one normalised option record every export runs on, and the render request that every
// report writer receives.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/export_model/language.hpp"

namespace corvane::exports {

// The order of messages in every format: by time, then by message id, in one direction.
enum class HtmlExportOrder { OldestFirst, NewestFirst };
enum class HtmlExportImageSize { Small, Medium, Large };
enum class PdfExportPaperSize { A4, Letter };
enum class PdfTranscriptStyle { Formal, Conversational };

std::string_view order_key(HtmlExportOrder order);               // "oldestFirst", "newestFirst"
std::string_view image_size_key(HtmlExportImageSize size);       // "small", "medium", "large"
std::string_view paper_size_key(PdfExportPaperSize size);        // "a4", "letter"
std::string_view paper_size_display_name(PdfExportPaperSize size);  // "A4", "Letter"
std::string_view transcript_style_key(PdfTranscriptStyle style);  // "formal", "conversational"

// The time zone and language a request gets when it names none.
std::string_view default_time_zone();     // "UTC"
std::string_view default_app_language();  // "en"

// An HTML export request; also the render request that every writer receives (built by
// CommonExportOptions::render_request, with the format's fixed values applied).
struct StartHtmlExportRequest {
  std::string import_id;
  std::int64_t chat_id = 0;
  std::string owner_label;
  std::optional<std::string> owner_phone_number;
  std::optional<std::int64_t> date_from_utc_ms;  // inclusive
  std::optional<std::int64_t> date_to_utc_ms;    // exclusive
  std::optional<std::string> output_root;
  std::string time_zone{"UTC"};
  std::string app_language{"en"};
  HtmlExportOrder order = HtmlExportOrder::OldestFirst;
  bool include_media = false;
  bool inline_images = false;
  HtmlExportImageSize image_size = HtmlExportImageSize::Medium;
  bool show_service_type = false;
  bool include_contact_names = false;
  bool show_deleted_markers = true;
  bool include_technical_appendix = false;
  bool include_message_index_appendix = false;
  bool include_attachment_appendix = false;
  bool create_zip_package = false;
  std::optional<std::string> zip_password;

  bool operator==(const StartHtmlExportRequest&) const = default;
};

struct StartPdfExportRequest {
  std::string import_id;
  std::int64_t chat_id = 0;
  std::string owner_label;
  std::optional<std::string> owner_phone_number;
  std::optional<std::int64_t> date_from_utc_ms;
  std::optional<std::int64_t> date_to_utc_ms;
  std::optional<std::string> output_root;
  std::string time_zone{"UTC"};
  std::string app_language{"en"};
  HtmlExportOrder order = HtmlExportOrder::OldestFirst;
  bool include_media = false;
  bool inline_images = false;
  HtmlExportImageSize image_size = HtmlExportImageSize::Medium;
  bool show_service_type = false;
  bool include_contact_names = false;
  bool show_deleted_markers = true;
  bool include_header_section = false;
  bool include_statistics_section = false;
  bool include_message_index_appendix = false;
  bool include_attachment_appendix = false;
  bool create_zip_package = false;
  std::optional<std::string> zip_password;
  bool printer_friendly = false;
  PdfExportPaperSize paper_size = PdfExportPaperSize::A4;
  PdfTranscriptStyle transcript_style = PdfTranscriptStyle::Formal;

  bool operator==(const StartPdfExportRequest&) const = default;
};

struct StartJsonExportRequest {
  std::string import_id;
  std::int64_t chat_id = 0;
  std::string owner_label;
  std::optional<std::string> owner_phone_number;
  std::optional<std::int64_t> date_from_utc_ms;
  std::optional<std::int64_t> date_to_utc_ms;
  std::optional<std::string> output_root;
  std::string time_zone{"UTC"};
  std::string app_language{"en"};
  HtmlExportOrder order = HtmlExportOrder::OldestFirst;
  bool include_media = false;
  bool include_technical_appendix = false;
  bool include_attachment_appendix = false;
  bool create_zip_package = false;
  std::optional<std::string> zip_password;

  bool operator==(const StartJsonExportRequest&) const = default;
};

// The same keys as the JSON request; only its name (in refusal texts) differs.
struct StartXlsxExportRequest : StartJsonExportRequest {
  bool operator==(const StartXlsxExportRequest&) const = default;
};

// The options of one export, built once from its request and read-only afterwards.
struct CommonExportOptions {
  std::string import_id;
  std::int64_t chat_id = 0;
  std::string owner_label;
  std::optional<std::string> owner_phone_number;
  std::optional<std::int64_t> date_from_utc_ms;
  std::optional<std::int64_t> date_to_utc_ms;
  std::optional<std::string> output_root;
  std::string time_zone{"UTC"};  // a zone of the time-zone database, or "UTC"
  ExportLanguage language = ExportLanguage::En;
  HtmlExportOrder order = HtmlExportOrder::OldestFirst;
  bool include_media = false;
  bool inline_images = false;
  bool show_service_type = false;
  bool include_contact_names = false;
  bool show_deleted_markers = true;
  bool include_technical_appendix = false;
  bool include_header_section = false;
  bool include_statistics_section = false;
  bool include_message_index_appendix = false;
  bool include_attachment_appendix = false;
  bool create_zip_package = false;
  bool printer_friendly = false;
  HtmlExportImageSize image_size = HtmlExportImageSize::Medium;
  std::optional<PdfExportPaperSize> paper_size;
  std::optional<PdfTranscriptStyle> transcript_style;
  std::optional<std::string> zip_password;  // as sent, not trimmed

  // The request every writer receives: the options' values, the language as its two-letter code.
  StartHtmlExportRequest render_request() const;
  // A password is present and not blank after trimming Unicode white space.
  bool zip_password_protected() const;

  bool operator==(const CommonExportOptions&) const = default;
};

// Each format's conversion, with the values the format fixes whatever the request says.
CommonExportOptions into_common(StartHtmlExportRequest request);
CommonExportOptions into_common(StartPdfExportRequest request);
CommonExportOptions into_common(StartJsonExportRequest request);  // also serves XLSX

// The strict readers of the commands' `request` argument (an object, or an array of the values in
// key order). The error is the reason alone, such as "missing field `order`"; the command puts it
// into "invalid args `request` for command `…`: {}".
std::expected<StartHtmlExportRequest, std::string> read_start_html_export_request(const nlohmann::ordered_json& value);
std::expected<StartPdfExportRequest, std::string> read_start_pdf_export_request(const nlohmann::ordered_json& value);
std::expected<StartJsonExportRequest, std::string> read_start_json_export_request(const nlohmann::ordered_json& value);
std::expected<StartXlsxExportRequest, std::string> read_start_xlsx_export_request(const nlohmann::ordered_json& value);

}  // namespace corvane::exports
