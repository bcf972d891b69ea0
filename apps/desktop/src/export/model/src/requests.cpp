/*
 * Turns the JSON that starts an export into a typed request, and that request into the
 * CommonExportOptions the formats share. Reading is driven by one constant field table per request
 * shape: read_request picks the object or array form, read_field sends each value to the
 * read_value overload for its member's type, and the first failure comes back as a message in
 * std::unexpected. The into_common overloads then consume the request, normalize its time zone and
 * language, and fix the settings the format does not leave to the caller. render_request goes the
 * other way, from options to an HTML request.
 */
#include "corvane/export_model/requests.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/json.hpp"
#include "corvane/common/text.hpp"
#include "corvane/export_model/report_time.hpp"

namespace corvane::exports {
namespace {

using Reading = std::expected<void, std::string>;

// The JSON names of each enumeration, indexed by the enumerator's value.
constexpr std::array<std::string_view, 2> kOrderNames = {"oldestFirst", "newestFirst"};
constexpr std::array<std::string_view, 3> kImageSizeNames = {"small", "medium", "large"};
constexpr std::array<std::string_view, 2> kPaperSizeNames = {"a4", "letter"};
// Display text rather than JSON names. It is indexed by the same enumerator as kPaperSizeNames, so
// both arrays must list the papers in the same order.
constexpr std::array<std::string_view, 2> kPaperSizeDisplayNames = {"A4", "Letter"};
constexpr std::array<std::string_view, 2> kTranscriptStyleNames = {"formal", "conversational"};

// The argument is only a tag: its type selects the table, which lets one read_value template serve
// the enumerations. An enumeration added to MemberOf needs an overload here too.
std::span<const std::string_view> names_of(HtmlExportOrder) { return kOrderNames; }
std::span<const std::string_view> names_of(HtmlExportImageSize) { return kImageSizeNames; }
std::span<const std::string_view> names_of(PdfExportPaperSize) { return kPaperSizeNames; }
std::span<const std::string_view> names_of(PdfTranscriptStyle) { return kTranscriptStyleNames; }

// For a value of the wrong JSON kind, while invalid_value is for the right kind with unacceptable
// content, such as an integer beyond the signed range. The result converts both to Reading and to
// a failed std::expected of a request, so callers can return it directly.
std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

std::unexpected<std::string> invalid_value(const Json& value, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
}

// "`a` or `b`" for two names, "one of `a`, `b`, `c`" for more.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

// Texts: a JSON string and nothing else; null is refused where the key takes no null.
Reading read_value(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return {};
}

// Null clears the member, and anything else must pass the plain string overload. The text is read
// into a local first, so a refused value leaves `out` as it was.
Reading read_value(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto read = read_value(value, text); !read) return read;
  out = std::move(text);
  return {};
}

// Integers: written without fraction or exponent (the parser keeps those as floating point)
// and within the signed 64-bit range; the parser holds non-negative ones as unsigned.
Reading read_value(const Json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // The limit is cast to unsigned so that both sides compare as unsigned: 9223372036854775807 is
    // accepted and 9223372036854775808 is refused. Without this check the cast below would turn
    // the larger number negative.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value(value, "i64");
    }
    out = static_cast<std::int64_t>(number);
    return {};
  }
  // Of the parsed integers only negative ones get this far, and they already fit. 5.0 is held as
  // floating point and is refused here as a wrong type, even though its value is whole.
  if (!value.is_number_integer()) return invalid_type(value, "i64");
  out = value.get<std::int64_t>();
  return {};
}

// Works like the optional text: null clears the member, and a failed read keeps the earlier value
// because the number goes through a local.
Reading read_value(const Json& value, std::optional<std::int64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::int64_t number = 0;
  if (auto read = read_value(value, number); !read) return read;
  out = number;
  return {};
}

// There is no coercion: 0, 1 and the string "true" are refused.
Reading read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return {};
}

// An enumerated value: its name as a string, or a map whose single key is the name and whose
// value is null.
template <class Enum>
  requires std::is_enum_v<Enum>
Reading read_value(const Json& value, Enum& out) {
  const std::span<const std::string_view> names = names_of(Enum{});
  const Json* payload = nullptr;
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // Refuses the empty map as well as one with several keys, so begin() below is known to point
    // at an entry.
    if (value.size() != 1) return invalid_value(value, "map with a single key");
    name = value.begin().key();
    payload = &value.begin().value();
  } else {
    return invalid_type(value, "string or map");
  }
  // The name is judged before the map's value, so {"huge": 1} for an image size reports the
  // unknown name and not the 1. The match is exact, including case.
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) {
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
  }
  // The variants carry no data, so the map form's value can only be null.
  if (payload != nullptr && !payload->is_null()) return invalid_type(*payload, "unit");
  // The position in the name table is the enumerator's value: "large" is found at index 2 and
  // becomes the image size with value 2. Reordering a name table without its enumeration would
  // therefore silently change what a request means.
  out = static_cast<Enum>(found - names.begin());
  return {};
}

// One alternative per member type that the field tables point to. std::visit in read_field
// instantiates every alternative, so a new member type needs an entry here and a matching
// read_value overload, or the code does not compile.
template <class Request>
using MemberOf = std::variant<std::string Request::*, std::optional<std::string> Request::*,
                              std::int64_t Request::*, std::optional<std::int64_t> Request::*, bool Request::*,
                              HtmlExportOrder Request::*, HtmlExportImageSize Request::*,
                              PdfExportPaperSize Request::*, PdfTranscriptStyle Request::*>;

// One key of a request type. The table's order is the array form's order and the order in which
// absent required keys are looked for. A key that is not required keeps the record's initial
// value when absent: none, or the defaults of `timeZone`, `appLanguage` and `showDeletedMarkers`.
template <class Request>
struct Field {
  // Compared byte for byte with the JSON key, so case matters.
  std::string_view key;
  bool required;
  // Where the value is stored. The member's type alone decides which JSON kinds are accepted and
  // whether null is among them; `required` has no say in that.
  MemberOf<Request> member;
};

// Readable names for the second column of the tables. Optional means that the key may be absent
// from the object form; the array form still needs every position.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

using Html = StartHtmlExportRequest;
using Pdf = StartPdfExportRequest;
using JsonRequest = StartJsonExportRequest;

// A new row in the middle shifts the later positions of the array form, so it changes what
// existing array payloads mean. The declared size must equal the number of rows: too many do not
// compile, but too few would leave rows with an empty key and a null member pointer.
const std::array<Field<Html>, 21> kHtmlFields = {{
    {"importId", kRequired, &Html::import_id},
    {"chatId", kRequired, &Html::chat_id},
    {"ownerLabel", kRequired, &Html::owner_label},
    {"ownerPhoneNumber", kOptional, &Html::owner_phone_number},
    {"dateFromUtcMs", kOptional, &Html::date_from_utc_ms},
    {"dateToUtcMs", kOptional, &Html::date_to_utc_ms},
    {"outputRoot", kOptional, &Html::output_root},
    {"timeZone", kOptional, &Html::time_zone},
    {"appLanguage", kOptional, &Html::app_language},
    {"order", kRequired, &Html::order},
    {"includeMedia", kRequired, &Html::include_media},
    {"inlineImages", kRequired, &Html::inline_images},
    {"imageSize", kRequired, &Html::image_size},
    {"showServiceType", kRequired, &Html::show_service_type},
    {"includeContactNames", kRequired, &Html::include_contact_names},
    {"showDeletedMarkers", kOptional, &Html::show_deleted_markers},
    {"includeTechnicalAppendix", kRequired, &Html::include_technical_appendix},
    {"includeMessageIndexAppendix", kRequired, &Html::include_message_index_appendix},
    {"includeAttachmentAppendix", kRequired, &Html::include_attachment_appendix},
    {"createZipPackage", kRequired, &Html::create_zip_package},
    {"zipPassword", kOptional, &Html::zip_password},
}};

// The first 16 positions agree with kHtmlFields, then the two part: index 16 is
// includeHeaderSection here and includeTechnicalAppendix there. Array payloads are therefore not
// interchangeable between the formats, while object payloads do not depend on position.
const std::array<Field<Pdf>, 25> kPdfFields = {{
    {"importId", kRequired, &Pdf::import_id},
    {"chatId", kRequired, &Pdf::chat_id},
    {"ownerLabel", kRequired, &Pdf::owner_label},
    {"ownerPhoneNumber", kOptional, &Pdf::owner_phone_number},
    {"dateFromUtcMs", kOptional, &Pdf::date_from_utc_ms},
    {"dateToUtcMs", kOptional, &Pdf::date_to_utc_ms},
    {"outputRoot", kOptional, &Pdf::output_root},
    {"timeZone", kOptional, &Pdf::time_zone},
    {"appLanguage", kOptional, &Pdf::app_language},
    {"order", kRequired, &Pdf::order},
    {"includeMedia", kRequired, &Pdf::include_media},
    {"inlineImages", kRequired, &Pdf::inline_images},
    {"imageSize", kRequired, &Pdf::image_size},
    {"showServiceType", kRequired, &Pdf::show_service_type},
    {"includeContactNames", kRequired, &Pdf::include_contact_names},
    {"showDeletedMarkers", kOptional, &Pdf::show_deleted_markers},
    {"includeHeaderSection", kRequired, &Pdf::include_header_section},
    {"includeStatisticsSection", kRequired, &Pdf::include_statistics_section},
    {"includeMessageIndexAppendix", kRequired, &Pdf::include_message_index_appendix},
    {"includeAttachmentAppendix", kRequired, &Pdf::include_attachment_appendix},
    {"createZipPackage", kRequired, &Pdf::create_zip_package},
    {"zipPassword", kOptional, &Pdf::zip_password},
    {"printerFriendly", kRequired, &Pdf::printer_friendly},
    {"paperSize", kRequired, &Pdf::paper_size},
    {"transcriptStyle", kRequired, &Pdf::transcript_style},
}};

// Shared by the JSON and XLSX requests, which differ only in the name their refusals carry.
const std::array<Field<JsonRequest>, 15> kJsonFields = {{
    {"importId", kRequired, &JsonRequest::import_id},
    {"chatId", kRequired, &JsonRequest::chat_id},
    {"ownerLabel", kRequired, &JsonRequest::owner_label},
    {"ownerPhoneNumber", kOptional, &JsonRequest::owner_phone_number},
    {"dateFromUtcMs", kOptional, &JsonRequest::date_from_utc_ms},
    {"dateToUtcMs", kOptional, &JsonRequest::date_to_utc_ms},
    {"outputRoot", kOptional, &JsonRequest::output_root},
    {"timeZone", kOptional, &JsonRequest::time_zone},
    {"appLanguage", kOptional, &JsonRequest::app_language},
    {"order", kRequired, &JsonRequest::order},
    {"includeMedia", kRequired, &JsonRequest::include_media},
    {"includeTechnicalAppendix", kRequired, &JsonRequest::include_technical_appendix},
    {"includeAttachmentAppendix", kRequired, &JsonRequest::include_attachment_appendix},
    {"createZipPackage", kRequired, &JsonRequest::create_zip_package},
    {"zipPassword", kOptional, &JsonRequest::zip_password},
}};

// Bridges the runtime table to compile-time overloads: the visit recovers the member pointer's
// exact type, and `request.*member` is then a reference of the type that selects read_value. The
// value is written straight into the request.
template <class Request>
Reading read_field(const Field<Request>& field, const Json& value, Request& request) {
  return std::visit([&](auto member) { return read_value(value, request.*member); }, field.member);
}

// The defaults go in before any key is read, so a present key simply overwrites them and an absent
// one needs no later handling. The default of showDeletedMarkers is not set here; it comes from
// the record's own initial value.
template <class Request>
Request request_with_defaults() {
  Request request{};
  request.time_zone = std::string(default_time_zone());
  request.app_language = std::string(default_app_language());
  return request;
}

// The object form: entries in the byte order of their keys (whatever order they were written
// in), keys outside the table skipped unread, then the first absent required key in table order.
template <class Request, std::size_t N>
std::expected<Request, std::string> read_object(const Json& value, const std::array<Field<Request>, N>& fields) {
  // The entries only point into `value`: keys are views and values are pointers, so nothing is
  // copied, and `value` must stay unchanged while they are in use.
  std::vector<std::pair<std::string_view, const Json*>> entries;
  entries.reserve(value.size());
  for (auto entry = value.begin(); entry != value.end(); ++entry) entries.emplace_back(entry.key(), &entry.value());
  // ordered_json keeps keys as written, so without the sort the reported error would depend on the
  // sender's key order. With bad values for both `order` and `chatId`, `chatId` is reported, since
  // "c" sorts before "o".
  std::sort(entries.begin(), entries.end(),
            [](const auto& left, const auto& right) { return left.first < right.first; });

  Request request = request_with_defaults<Request>();
  std::array<bool, N> present{};
  for (const auto& [key, entry_value] : entries) {
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.key == key; });
    if (field == fields.end()) continue;
    if (auto read = read_field(*field, *entry_value, request); !read) return std::unexpected(std::move(read.error()));
    // Records that the key was there, not what it held: a null that the member's type accepts
    // still counts as present. Only reached after a successful read.
    present[static_cast<std::size_t>(field - fields.begin())] = true;
  }
  // Runs after every entry has been read, so a bad value outranks a missing key: an object with an
  // invalid `order` and no `importId` is refused for `order`.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !present[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
  }
  return request;
}

// The array form: the values in table order, every position present (null where a key takes
// null); read one by one, so a bad value ahead of the end is what gets reported.
template <class Request, std::size_t N>
std::expected<Request, std::string> read_array(const Json& value, const std::array<Field<Request>, N>& fields,
                                               std::string_view type_name) {
  Request request = request_with_defaults<Request>();
  for (std::size_t i = 0; i < N; ++i) {
    // Also keeps value[i] in bounds, since the const index operator does not check. Three good
    // values for an HTML request are read first, and then the message says "invalid length 3" and
    // asks for 21 elements.
    if (i >= value.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), type_name, N));
    }
    if (auto read = read_field(fields[i], value[i], request); !read) return std::unexpected(std::move(read.error()));
  }
  // Surplus values are noticed only once all N positions have been read, so an earlier bad value
  // is reported in preference to the length.
  if (value.size() > N) {
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  }
  return request;
}

// Both texts reach the system as C strings, where a NUL ends them: the folder would silently be
// another one, and the password would fail only once the report is written. Neither is echoed.
template <class Request>
Reading refuse_nul_characters(const Request& request) {
  // An absent text passes. The search runs over the std::string's full length, so it finds a NUL
  // that JSON carried as an escape in the middle of the text.
  const auto has_nul = [](const std::optional<std::string>& text) {
    return text && text->find('\0') != std::string::npos;
  };
  if (has_nul(request.output_root)) {
    return std::unexpected(std::string("invalid value for `outputRoot`: a folder path cannot contain a NUL character"));
  }
  if (has_nul(request.zip_password)) {
    return std::unexpected(std::string("invalid value for `zipPassword`: a password cannot contain a NUL character"));
  }
  return {};
}

// The common path of the four public readers. `type_name` appears only in messages, which is how
// two request types can share one table and still be told apart.
template <class Request, std::size_t N>
std::expected<Request, std::string> read_request(const Json& value, const std::array<Field<Request>, N>& fields,
                                                 std::string_view type_name) {
  // A placeholder that both reading branches overwrite; the empty message never leaves this
  // function.
  std::expected<Request, std::string> request = std::unexpected(std::string());
  if (value.is_object()) {
    request = read_object(value, fields);
  } else if (value.is_array()) {
    request = read_array(value, fields, type_name);
  } else {
    return invalid_type(value, fmt::format("struct {}", type_name));
  }
  if (!request) return request;
  // Checked only on a fully read request, so type errors and missing keys take precedence over a
  // NUL character.
  if (auto checked = refuse_nul_characters(*request); !checked) return std::unexpected(std::move(checked.error()));
  return request;
}

}  // namespace

// These lookups index without a range check, so the argument must be a declared enumerator. The
// returned views point at string literals and stay valid after the call.
std::string_view order_key(HtmlExportOrder order) { return kOrderNames[static_cast<std::size_t>(order)]; }
std::string_view image_size_key(HtmlExportImageSize size) { return kImageSizeNames[static_cast<std::size_t>(size)]; }
std::string_view paper_size_key(PdfExportPaperSize size) { return kPaperSizeNames[static_cast<std::size_t>(size)]; }
std::string_view paper_size_display_name(PdfExportPaperSize size) {
  return kPaperSizeDisplayNames[static_cast<std::size_t>(size)];
}
std::string_view transcript_style_key(PdfTranscriptStyle style) {
  return kTranscriptStyleNames[static_cast<std::size_t>(style)];
}

// Returned as a view of a literal; request_with_defaults copies it into each new request, where it
// stands for an absent `timeZone`.
std::string_view default_time_zone() { return "UTC"; }
std::string_view default_app_language() { return "en"; }

// Copies rather than moves, so the options remain usable afterwards. The header and statistics
// switches, printer_friendly, the paper size and the transcript style are not carried over; code
// that needs them has to read them from the options.
StartHtmlExportRequest CommonExportOptions::render_request() const {
  StartHtmlExportRequest request;
  request.import_id = import_id;
  request.chat_id = chat_id;
  request.owner_label = owner_label;
  request.owner_phone_number = owner_phone_number;
  request.date_from_utc_ms = date_from_utc_ms;
  request.date_to_utc_ms = date_to_utc_ms;
  request.output_root = output_root;
  request.time_zone = time_zone;
  // The language goes back as its code, so the request holds the normalized language and not
  // necessarily the text that was first sent.
  request.app_language = std::string(export_language_code(language));
  request.order = order;
  request.include_media = include_media;
  request.inline_images = inline_images;
  request.image_size = image_size;
  request.show_service_type = show_service_type;
  request.include_contact_names = include_contact_names;
  request.show_deleted_markers = show_deleted_markers;
  request.include_technical_appendix = include_technical_appendix;
  request.include_message_index_appendix = include_message_index_appendix;
  request.include_attachment_appendix = include_attachment_appendix;
  request.create_zip_package = create_zip_package;
  request.zip_password = zip_password;
  return request;
}

// A password that is empty after trimming counts as no protection. Only this answer uses the
// trimmed text; zip_password itself keeps its spaces.
bool CommonExportOptions::zip_password_protected() const { return zip_password && !trim(*zip_password).empty(); }

namespace {

// The fields every format takes over unchanged, and the two it normalizes.
template <class Request>
CommonExportOptions common_fields(Request& request) {
  // The larger texts are moved out of the caller's request, so import_id, owner_label,
  // owner_phone_number, output_root and zip_password must not be read from it afterwards. The
  // into_common overloads keep to this by reading only flags and enumerations after the call.
  CommonExportOptions options;
  options.import_id = std::move(request.import_id);
  options.chat_id = request.chat_id;
  options.owner_label = std::move(request.owner_label);
  options.owner_phone_number = std::move(request.owner_phone_number);
  options.date_from_utc_ms = request.date_from_utc_ms;
  options.date_to_utc_ms = request.date_to_utc_ms;
  options.output_root = std::move(request.output_root);
  options.time_zone = normalize_time_zone_name(request.time_zone);
  options.language = export_language_from_value(request.app_language);
  options.order = request.order;
  options.include_media = request.include_media;
  options.include_attachment_appendix = request.include_attachment_appendix;
  options.create_zip_package = request.create_zip_package;
  options.zip_password = std::move(request.zip_password);
  return options;
}

}  // namespace

// Takes the request by value because common_fields empties its texts; a caller that still needs
// its request passes a copy. The header, statistics and printer switches have no key in the HTML
// table and are turned off here.
CommonExportOptions into_common(StartHtmlExportRequest request) {
  CommonExportOptions options = common_fields(request);
  options.inline_images = request.inline_images;
  options.image_size = request.image_size;
  options.show_service_type = request.show_service_type;
  options.include_contact_names = request.include_contact_names;
  options.show_deleted_markers = request.show_deleted_markers;
  options.include_technical_appendix = request.include_technical_appendix;
  options.include_header_section = false;
  options.include_statistics_section = false;
  options.include_message_index_appendix = request.include_message_index_appendix;
  options.printer_friendly = false;
  return options;
}

// A PDF export never records the service type and always prefers the library's contact names,
// whatever the request says (both keys are still required); it has no technical appendix.
CommonExportOptions into_common(StartPdfExportRequest request) {
  CommonExportOptions options = common_fields(request);
  options.inline_images = request.inline_images;
  options.image_size = request.image_size;
  options.show_service_type = false;
  options.include_contact_names = true;
  options.show_deleted_markers = request.show_deleted_markers;
  options.include_technical_appendix = false;
  options.include_header_section = request.include_header_section;
  options.include_statistics_section = request.include_statistics_section;
  options.include_message_index_appendix = request.include_message_index_appendix;
  options.printer_friendly = request.printer_friendly;
  // Only this overload sets the paper size and the transcript style; the other two leave the
  // initial values of CommonExportOptions in place.
  options.paper_size = request.paper_size;
  options.transcript_style = request.transcript_style;
  return options;
}

// JSON and XLSX lay out no page: the display settings they carry into their recorded settings
// are fixed, whatever the request says.
CommonExportOptions into_common(StartJsonExportRequest request) {
  CommonExportOptions options = common_fields(request);
  options.inline_images = false;
  options.image_size = HtmlExportImageSize::Medium;
  options.show_service_type = true;
  options.include_contact_names = false;
  options.show_deleted_markers = true;
  // The one setting beyond the common fields that this request still decides.
  options.include_technical_appendix = request.include_technical_appendix;
  options.include_header_section = false;
  options.include_statistics_section = false;
  options.include_message_index_appendix = false;
  options.printer_friendly = false;
  return options;
}

// On failure the string describes the first problem found, and no partly filled request is
// returned.
std::expected<StartHtmlExportRequest, std::string> read_start_html_export_request(const nlohmann::ordered_json& value) {
  return read_request(value, kHtmlFields, "StartHtmlExportRequest");
}

std::expected<StartPdfExportRequest, std::string> read_start_pdf_export_request(const nlohmann::ordered_json& value) {
  return read_request(value, kPdfFields, "StartPdfExportRequest");
}

std::expected<StartJsonExportRequest, std::string> read_start_json_export_request(const nlohmann::ordered_json& value) {
  return read_request(value, kJsonFields, "StartJsonExportRequest");
}

// Reads with the JSON table but under its own type name, then builds the XLSX request from the
// result. The error has to be rewrapped because the two std::expected types differ.
std::expected<StartXlsxExportRequest, std::string> read_start_xlsx_export_request(const nlohmann::ordered_json& value) {
  auto request = read_request(value, kJsonFields, "StartXlsxExportRequest");
  if (!request) return std::unexpected(std::move(request.error()));
  return StartXlsxExportRequest{std::move(*request)};
}

}  // namespace corvane::exports
