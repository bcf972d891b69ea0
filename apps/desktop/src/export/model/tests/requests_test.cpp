/*
 * Tests for reading the four kinds of export request from JSON and for turning them into one
 * common set of options. Helpers build a complete request per kind, change or remove keys, or
 * flatten it into the array form. The result goes through the kind's reader, which gives a request
 * record or a refusal text. Accepted records then pass through into_common, which normalizes zone
 * and language and sets the values fixed for the format, and through render_request, which leads
 * back to an HTML request. Most expectations are whole records, so a new field has to be added to
 * them too.
 */
#include "corvane/export_model/requests.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::exports {
namespace {

using Json = nlohmann::ordered_json;

// Picks the reader and the base request in the helpers below. The enumeration is scoped, so its
// Json does not clash with the alias of the same name.
enum class Kind { Html, Pdf, Json, Xlsx };

// A complete request of each kind with its keys in table order, so that its values are also the
// array form. Every value differs from the record's initial value, so a key read into the wrong
// field or not at all shows.
Json base_request(Kind kind) {
  // The key order matters: array_form relies on it for the positions, 21 for HTML, 25 for PDF and
  // 15 for JSON and XLSX, which share one request. A key added to a reader's table must go into
  // the same place here, or the array tests shift.
  switch (kind) {
    case Kind::Html:
      return Json::parse(R"({
        "importId": "import-1", "chatId": 42, "ownerLabel": "Me", "ownerPhoneNumber": "+48 600 100 200",
        "dateFromUtcMs": 1700000000000, "dateToUtcMs": 1800000000000, "outputRoot": "/srv/exports",
        "timeZone": "Europe/Warsaw", "appLanguage": "de", "order": "newestFirst", "includeMedia": true,
        "inlineImages": true, "imageSize": "large", "showServiceType": true, "includeContactNames": true,
        "showDeletedMarkers": false, "includeTechnicalAppendix": true, "includeMessageIndexAppendix": true,
        "includeAttachmentAppendix": true, "createZipPackage": true, "zipPassword": " secret "})");
    case Kind::Pdf:
      return Json::parse(R"({
        "importId": "import-2", "chatId": 7, "ownerLabel": "Owner", "ownerPhoneNumber": "+1 555 0100",
        "dateFromUtcMs": 1600000000000, "dateToUtcMs": 1650000000000, "outputRoot": "/srv/pdf",
        "timeZone": "America/New_York", "appLanguage": "fr", "order": "newestFirst", "includeMedia": true,
        "inlineImages": true, "imageSize": "small", "showServiceType": true, "includeContactNames": false,
        "showDeletedMarkers": false, "includeHeaderSection": true, "includeStatisticsSection": true,
        "includeMessageIndexAppendix": true, "includeAttachmentAppendix": true, "createZipPackage": true,
        "zipPassword": "pw", "printerFriendly": true, "paperSize": "letter", "transcriptStyle": "conversational"})");
    case Kind::Json:
    case Kind::Xlsx:
      return Json::parse(R"({
        "importId": "import-3", "chatId": 9, "ownerLabel": "Ja", "ownerPhoneNumber": "+31 6 1234 5678",
        "dateFromUtcMs": 1500000000000, "dateToUtcMs": 1550000000000, "outputRoot": "/srv/data",
        "timeZone": "Europe/Warsaw", "appLanguage": "nl", "order": "newestFirst", "includeMedia": true,
        "includeTechnicalAppendix": true, "includeAttachmentAppendix": true, "createZipPackage": true,
        "zipPassword": "zz"})");
  }
  return {};
}

// The base request with some keys set (an existing key keeps its place) and some removed.
Json changed(Kind kind, std::string_view changes, std::initializer_list<std::string_view> removed = {}) {
  // The JSON type keeps insertion order, so setting a key that exists leaves its position alone
  // and a new key goes to the end. Removal comes after the changes. Passing "{}" as the changes
  // only removes, and removing a key that is not there does nothing.
  Json request = base_request(kind);
  const Json patch = Json::parse(changes);
  for (const auto& [key, value] : patch.items()) request[key] = value;
  for (std::string_view key : removed) request.erase(std::string(key));
  return request;
}

// The first `count` values of the base request in table order, padded with nulls past its end.
Json array_form(Kind kind, std::size_t count) {
  // A count below the number of keys cuts the tail: 14 for a JSON request drops zipPassword. A
  // count above it adds nulls: 16 gives one value too many. The request is kept in a named
  // variable because items() refers to it during the loop.
  const Json request = base_request(kind);
  Json values = Json::array();
  for (const auto& [key, value] : request.items()) {
    if (values.size() < count) values.push_back(value);
  }
  while (values.size() < count) values.push_back(nullptr);
  return values;
}

// The reader's refusal, or "accepted".
std::string refusal(Kind kind, const Json& request) {
  // The lambda is generic because each reader returns a result type of its own. In a refused
  // result the error is the text itself, so tests can compare it word for word.
  const auto text = [](const auto& read) { return read ? std::string("accepted") : read.error(); };
  switch (kind) {
    case Kind::Html:
      return text(read_start_html_export_request(request));
    case Kind::Pdf:
      return text(read_start_pdf_export_request(request));
    case Kind::Json:
      return text(read_start_json_export_request(request));
    case Kind::Xlsx:
      return text(read_start_xlsx_export_request(request));
  }
  return {};
}

// The options of an accepted request.
CommonExportOptions options_of(Kind kind, const Json& request) {
  // The request must be one the reader accepts, since value() is called without a check. The
  // into_common overload is chosen by the record's type, and so each kind gets the fixed values of
  // its own format.
  switch (kind) {
    case Kind::Html:
      return into_common(read_start_html_export_request(request).value());
    case Kind::Pdf:
      return into_common(read_start_pdf_export_request(request).value());
    case Kind::Json:
      return into_common(read_start_json_export_request(request).value());
    case Kind::Xlsx:
      return into_common(read_start_xlsx_export_request(request).value());
  }
  return {};
}

// One row of the refusal table: the name appears in the failure trace, and the expected text is
// the complete message, or "accepted".
struct RefusalCase {
  const char* name;
  Kind kind;
  Json request;
  std::string expected;
};

// The order of the checks is part of what is fixed here. For an object the shape comes first, then
// bad values in the byte order of the keys, then absent keys in table order. For an array the
// values are checked by position and the length afterwards. A request with several faults
// therefore has one predictable message.
TEST(ExportRequestReading, RefusesWithTheTextOfTheFirstFault) {
  // Some rows hold two faults to pin the order down. With order and createZipPackage both absent,
  // `order` is named, as it comes first in the table although it sorts last. With chatId, importId
  // and includeMedia all bad, chatId is reported, since its bytes sort first. For integers, 42.0
  // and 4.2e1 are refused as floating point although they are whole, while 2^63 is an integer
  // outside i64 and so an invalid value, not an invalid type.
  const std::vector<RefusalCase> cases = {
      // Neither an object nor an array.
      {"number", Kind::Json, 42, "invalid type: integer `42`, expected struct StartJsonExportRequest"},
      {"string", Kind::Html, "x", "invalid type: string \"x\", expected struct StartHtmlExportRequest"},
      {"null", Kind::Xlsx, nullptr, "invalid type: null, expected struct StartXlsxExportRequest"},
      {"boolean", Kind::Pdf, true, "invalid type: boolean `true`, expected struct StartPdfExportRequest"},
      // Required keys: the first absent one in table order, not in byte order.
      {"no importId", Kind::Html, changed(Kind::Html, "{}", {"importId"}), "missing field `importId`"},
      {"no order nor createZipPackage", Kind::Json, changed(Kind::Json, "{}", {"createZipPackage", "order"}),
       "missing field `order`"},
      {"xlsx without includeMedia", Kind::Xlsx, changed(Kind::Xlsx, "{}", {"includeMedia"}),
       "missing field `includeMedia`"},
      {"pdf without showServiceType", Kind::Pdf,
       changed(Kind::Pdf, "{}", {"showServiceType", "includeContactNames"}), "missing field `showServiceType`"},
      {"pdf without transcriptStyle", Kind::Pdf, changed(Kind::Pdf, "{}", {"transcriptStyle"}),
       "missing field `transcriptStyle`"},
      {"html without includeTechnicalAppendix", Kind::Html, changed(Kind::Html, "{}", {"includeTechnicalAppendix"}),
       "missing field `includeTechnicalAppendix`"},
      // A bad value is reported before an absent key; of two bad values, the key that sorts first.
      {"bad chatId beats absent order", Kind::Json, changed(Kind::Json, R"({"chatId": "42"})", {"order"}),
       "invalid type: string \"42\", expected i64"},
      {"byte order, not written order", Kind::Html,
       Json::parse(R"({"includeMedia": 1, "importId": 2, "chatId": "c"})"), "invalid type: string \"c\", expected i64"},
      {"importId sorts before includeMedia", Kind::Html, Json::parse(R"({"includeMedia": 1, "importId": 2})"),
       "invalid type: integer `2`, expected a string"},
      // Integers.
      {"chatId 42.0", Kind::Json, changed(Kind::Json, R"({"chatId": 42.0})"),
       "invalid type: floating point `42.0`, expected i64"},
      {"chatId 4.2e1", Kind::Json, changed(Kind::Json, R"({"chatId": 4.2e1})"),
       "invalid type: floating point `42.0`, expected i64"},
      {"chatId 2^63", Kind::Pdf, changed(Kind::Pdf, R"({"chatId": 9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"dateToUtcMs 2^64-1", Kind::Html, changed(Kind::Html, R"({"dateToUtcMs": 18446744073709551615})"),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"dateFromUtcMs as text", Kind::Xlsx, changed(Kind::Xlsx, R"({"dateFromUtcMs": "0"})"),
       "invalid type: string \"0\", expected i64"},
      {"chatId boolean", Kind::Json, changed(Kind::Json, R"({"chatId": false})"),
       "invalid type: boolean `false`, expected i64"},
      // Texts and booleans.
      {"null timeZone", Kind::Json, changed(Kind::Json, R"({"timeZone": null})"),
       "invalid type: null, expected a string"},
      {"null appLanguage", Kind::Pdf, changed(Kind::Pdf, R"({"appLanguage": null})"),
       "invalid type: null, expected a string"},
      {"null importId", Kind::Html, changed(Kind::Html, R"({"importId": null})"),
       "invalid type: null, expected a string"},
      {"numeric ownerLabel", Kind::Html, changed(Kind::Html, R"({"ownerLabel": 5})"),
       "invalid type: integer `5`, expected a string"},
      {"zipPassword array", Kind::Json, changed(Kind::Json, R"({"zipPassword": ["a"]})"),
       "invalid type: sequence, expected a string"},
      {"includeMedia as text", Kind::Json, changed(Kind::Json, R"({"includeMedia": "true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {"includeMedia as 1", Kind::Html, changed(Kind::Html, R"({"includeMedia": 1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"null showDeletedMarkers", Kind::Pdf, changed(Kind::Pdf, R"({"showDeletedMarkers": null})"),
       "invalid type: null, expected a boolean"},
      {"printerFriendly map", Kind::Pdf, changed(Kind::Pdf, R"({"printerFriendly": {}})"),
       "invalid type: map, expected a boolean"},
      // Enumerations.
      {"paperSize A4", Kind::Pdf, changed(Kind::Pdf, R"({"paperSize": "A4"})"),
       "unknown variant `A4`, expected `a4` or `letter`"},
      {"order OldestFirst", Kind::Json, changed(Kind::Json, R"({"order": "OldestFirst"})"),
       "unknown variant `OldestFirst`, expected `oldestFirst` or `newestFirst`"},
      {"imageSize x", Kind::Html, changed(Kind::Html, R"({"imageSize": "x"})"),
       "unknown variant `x`, expected one of `small`, `medium`, `large`"},
      {"transcriptStyle empty", Kind::Pdf, changed(Kind::Pdf, R"({"transcriptStyle": ""})"),
       "unknown variant ``, expected `formal` or `conversational`"},
      {"map naming an unknown variant", Kind::Pdf, changed(Kind::Pdf, R"({"paperSize": {"A4": null}})"),
       "unknown variant `A4`, expected `a4` or `letter`"},
      {"empty map", Kind::Pdf, changed(Kind::Pdf, R"({"transcriptStyle": {}})"),
       "invalid value: map, expected map with a single key"},
      {"map with two keys", Kind::Html, changed(Kind::Html, R"({"order": {"oldestFirst": null, "newestFirst": null}})"),
       "invalid value: map, expected map with a single key"},
      {"map whose value is not null", Kind::Pdf, changed(Kind::Pdf, R"({"paperSize": {"letter": 1}})"),
       "invalid type: integer `1`, expected unit"},
      {"enum as number", Kind::Html, changed(Kind::Html, R"({"imageSize": 2})"),
       "invalid type: integer `2`, expected string or map"},
      {"enum as array", Kind::Pdf, changed(Kind::Pdf, R"({"paperSize": ["a4"]})"),
       "invalid type: sequence, expected string or map"},
      {"null order", Kind::Json, changed(Kind::Json, R"({"order": null})"),
       "invalid type: null, expected string or map"},
      // A NUL would end these texts where they reach the system; the password is never echoed.
      {"NUL in outputRoot", Kind::Html, changed(Kind::Html, R"({"outputRoot": "/srv/a\u0000b"})"),
       "invalid value for `outputRoot`: a folder path cannot contain a NUL character"},
      {"NUL in zipPassword", Kind::Xlsx, changed(Kind::Xlsx, R"({"zipPassword": "se\u0000cret"})"),
       "invalid value for `zipPassword`: a password cannot contain a NUL character"},
      {"NUL in zipPassword, array form", Kind::Pdf,
       [] {
         // All 25 positions are filled here, so the length is right and the NUL is the one fault
         // left to report.
         Json values = array_form(Kind::Pdf, 25);
         // Index 21 is zipPassword, the 22nd key of the PDF request. The length 3 is given because
         // a string built from the bare literal would end before the NUL.
         values[21] = std::string("pw\0", 3);
         return values;
       }(),
       "invalid value for `zipPassword`: a password cannot contain a NUL character"},
      // The array form.
      {"json array of 14", Kind::Json, array_form(Kind::Json, 14),
       "invalid length 14, expected struct StartJsonExportRequest with 15 elements"},
      {"xlsx array of 14", Kind::Xlsx, array_form(Kind::Xlsx, 14),
       "invalid length 14, expected struct StartXlsxExportRequest with 15 elements"},
      {"html array of 20", Kind::Html, array_form(Kind::Html, 20),
       "invalid length 20, expected struct StartHtmlExportRequest with 21 elements"},
      {"pdf array of 24", Kind::Pdf, array_form(Kind::Pdf, 24),
       "invalid length 24, expected struct StartPdfExportRequest with 25 elements"},
      {"empty array", Kind::Pdf, Json::array(), "invalid length 0, expected struct StartPdfExportRequest with 25 elements"},
      {"json array of 16", Kind::Json, array_form(Kind::Json, 16), "invalid length 16, expected fewer elements in array"},
      {"html array of 22", Kind::Html, array_form(Kind::Html, 22), "invalid length 22, expected fewer elements in array"},
      {"bad value ahead of a short end", Kind::Json, Json::parse(R"(["import", "42"])"),
       "invalid type: string \"42\", expected i64"},
      {"bad value ahead of a long end", Kind::Json,
       [] {
         Json values = array_form(Kind::Json, 16);
         // Index 9 is order. The array is also one element too long, but the bad value is met
         // while reading the positions, before the length is judged, so its message wins.
         values[9] = "sideways";
         return values;
       }(),
       "unknown variant `sideways`, expected `oldestFirst` or `newestFirst`"},
      {"null timeZone position", Kind::Html,
       [] {
         Json values = array_form(Kind::Html, 21);
         // Index 7 is timeZone. Leaving the key out of an object gives a default, but an explicit
         // null is refused, and the array form follows the same rule.
         values[7] = nullptr;
         return values;
       }(),
       "invalid type: null, expected a string"},
  };
  for (const RefusalCase& c : cases) {
    // The rows run through the same assertion, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.kind, c.request), c.expected);
  }
}

// Comparing whole records catches a key that is read into the wrong field, which a check of single
// fields could pass over. It works because the base requests use values unlike the initial ones,
// so a field that was never read differs as well.
TEST(ExportRequestReading, ReadsEveryKeyOfACompleteRequestInBothForms) {
  // Designated initializers must follow the order of the members, so this list also shows the
  // order of the struct, which here is that of the keys.
  const StartHtmlExportRequest html{.import_id = "import-1",
                                    .chat_id = 42,
                                    .owner_label = "Me",
                                    .owner_phone_number = "+48 600 100 200",
                                    .date_from_utc_ms = 1700000000000,
                                    .date_to_utc_ms = 1800000000000,
                                    .output_root = "/srv/exports",
                                    .time_zone = "Europe/Warsaw",
                                    .app_language = "de",
                                    .order = HtmlExportOrder::NewestFirst,
                                    .include_media = true,
                                    .inline_images = true,
                                    .image_size = HtmlExportImageSize::Large,
                                    .show_service_type = true,
                                    .include_contact_names = true,
                                    .show_deleted_markers = false,
                                    .include_technical_appendix = true,
                                    .include_message_index_appendix = true,
                                    .include_attachment_appendix = true,
                                    .create_zip_package = true,
                                    .zip_password = " secret "};
  EXPECT_EQ(read_start_html_export_request(base_request(Kind::Html)), html);
  // The array form carries no names, so the positions alone decide. A swap of two neighbouring
  // booleans that are both true would go unseen here; the object form above reads them by name.
  EXPECT_EQ(read_start_html_export_request(array_form(Kind::Html, 21)), html);

  const StartPdfExportRequest pdf{.import_id = "import-2",
                                  .chat_id = 7,
                                  .owner_label = "Owner",
                                  .owner_phone_number = "+1 555 0100",
                                  .date_from_utc_ms = 1600000000000,
                                  .date_to_utc_ms = 1650000000000,
                                  .output_root = "/srv/pdf",
                                  .time_zone = "America/New_York",
                                  .app_language = "fr",
                                  .order = HtmlExportOrder::NewestFirst,
                                  .include_media = true,
                                  .inline_images = true,
                                  .image_size = HtmlExportImageSize::Small,
                                  .show_service_type = true,
                                  .include_contact_names = false,
                                  .show_deleted_markers = false,
                                  .include_header_section = true,
                                  .include_statistics_section = true,
                                  .include_message_index_appendix = true,
                                  .include_attachment_appendix = true,
                                  .create_zip_package = true,
                                  .zip_password = "pw",
                                  .printer_friendly = true,
                                  .paper_size = PdfExportPaperSize::Letter,
                                  .transcript_style = PdfTranscriptStyle::Conversational};
  EXPECT_EQ(read_start_pdf_export_request(base_request(Kind::Pdf)), pdf);
  EXPECT_EQ(read_start_pdf_export_request(array_form(Kind::Pdf, 25)), pdf);

  const StartJsonExportRequest json{.import_id = "import-3",
                                    .chat_id = 9,
                                    .owner_label = "Ja",
                                    .owner_phone_number = "+31 6 1234 5678",
                                    .date_from_utc_ms = 1500000000000,
                                    .date_to_utc_ms = 1550000000000,
                                    .output_root = "/srv/data",
                                    .time_zone = "Europe/Warsaw",
                                    .app_language = "nl",
                                    .order = HtmlExportOrder::NewestFirst,
                                    .include_media = true,
                                    .include_technical_appendix = true,
                                    .include_attachment_appendix = true,
                                    .create_zip_package = true,
                                    .zip_password = "zz"};
  EXPECT_EQ(read_start_json_export_request(base_request(Kind::Json)), json);
  EXPECT_EQ(read_start_json_export_request(array_form(Kind::Json, 15)), json);
  // An XLSX request is built from a JSON request and holds the same values, so one expected record
  // serves both kinds.
  EXPECT_EQ(read_start_xlsx_export_request(base_request(Kind::Xlsx)), StartXlsxExportRequest{json});
  EXPECT_EQ(read_start_xlsx_export_request(array_form(Kind::Xlsx, 15)), StartXlsxExportRequest{json});
}

// Three behaviours are kept apart: a key with a default may be absent, an optional key may be
// absent or null, and the other keys must be there. Null never stands for a default, as the
// refusals of a null timeZone and appLanguage show.
TEST(ExportRequestReading, AbsentKeysTakeTheirDefaultsAndNullMeansNone) {
  const auto json = read_start_json_export_request(changed(Kind::Json, "{}", {"timeZone", "appLanguage"})).value();
  EXPECT_EQ(json.time_zone, "UTC");
  EXPECT_EQ(json.app_language, "en");

  const auto html = read_start_html_export_request(changed(Kind::Html, "{}", {"showDeletedMarkers"})).value();
  // The base requests send false for this key, so true can come only from the default used when
  // the key is absent.
  EXPECT_TRUE(html.show_deleted_markers);
  const auto pdf = read_start_pdf_export_request(changed(Kind::Pdf, "{}", {"showDeletedMarkers"})).value();
  EXPECT_TRUE(pdf.show_deleted_markers);

  // Null and absent are the same for the optional keys; the array form takes the nulls in place.
  const auto nulls = changed(Kind::Html, R"({"ownerPhoneNumber": null, "dateFromUtcMs": null, "dateToUtcMs": null,
                                             "outputRoot": null, "zipPassword": null})");
  const auto absent =
      changed(Kind::Html, "{}", {"ownerPhoneNumber", "dateFromUtcMs", "dateToUtcMs", "outputRoot", "zipPassword"});
  // The nulls replaced existing keys and so kept their places. Listing the values therefore gives
  // a valid array of 21 with a null at each optional position.
  Json nulls_array = Json::array();
  for (const auto& [key, value] : nulls.items()) nulls_array.push_back(value);
  for (const Json& request : {nulls, absent, nulls_array}) {
    const auto read = read_start_html_export_request(request).value();
    EXPECT_EQ(read.owner_phone_number, std::nullopt);
    EXPECT_EQ(read.date_from_utc_ms, std::nullopt);
    EXPECT_EQ(read.date_to_utc_ms, std::nullopt);
    EXPECT_EQ(read.output_root, std::nullopt);
    EXPECT_EQ(read.zip_password, std::nullopt);
    EXPECT_EQ(read.import_id, "import-1");
  }
}

// Reading checks types and not meaning. A zone that does not exist, an empty import id and a
// negative chat id are accepted here; zone and language are normalized later, in into_common.
TEST(ExportRequestReading, TakesValuesAsSentWithinTheirTypes) {
  // Nothing is trimmed or checked against anything else here.
  const auto loose = read_start_json_export_request(
                         changed(Kind::Json, R"({"importId": "", "ownerLabel": "  ", "chatId": -5,
                                                 "dateFromUtcMs": 9223372036854775807,
                                                 "dateToUtcMs": -9223372036854775808,
                                                 "timeZone": " Nowhere/Else ", "appLanguage": "PL "})"))
                         .value();
  EXPECT_EQ(loose.import_id, "");
  EXPECT_EQ(loose.owner_label, "  ");
  EXPECT_EQ(loose.chat_id, -5);
  // The start is the largest 64-bit value and the end the smallest, so a range that runs backwards
  // is accepted at this stage, and both limits of i64 are read without loss.
  EXPECT_EQ(loose.date_from_utc_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(loose.date_to_utc_ms, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(loose.time_zone, " Nowhere/Else ");
  EXPECT_EQ(loose.app_language, "PL ");

  // The one-key map form of each enumeration.
  const auto mapped = read_start_pdf_export_request(changed(Kind::Pdf, R"({"paperSize": {"a4": null},
      "order": {"oldestFirst": null}, "imageSize": {"medium": null}, "transcriptStyle": {"formal": null}})"))
                          .value();
  // The maps name the values that the base request does not have: it sends letter, newestFirst,
  // small and conversational. A map that was accepted but ignored would therefore fail here.
  EXPECT_EQ(mapped.paper_size, PdfExportPaperSize::A4);
  EXPECT_EQ(mapped.order, HtmlExportOrder::OldestFirst);
  EXPECT_EQ(mapped.image_size, HtmlExportImageSize::Medium);
  EXPECT_EQ(mapped.transcript_style, PdfTranscriptStyle::Formal);
  EXPECT_EQ(read_start_pdf_export_request(changed(Kind::Pdf, R"({"paperSize": {"letter": null}})")).value().paper_size,
            PdfExportPaperSize::Letter);
}

// The base request of a kind with further keys added after its own.
Json with_extra_keys(Kind kind, std::string_view extra) {
  Json request = base_request(kind);
  const Json extra_keys = Json::parse(extra);
  for (const auto& [key, value] : extra_keys.items()) {
    // A key already in the base request would be overwritten rather than added, and the test would
    // then check something else. This guard reports such a mistake in the test's own input.
    EXPECT_FALSE(request.contains(key)) << key;
    request[key] = value;
  }
  return request;
}

// Names must match exactly: "ChatId", "importid" and "order " with a trailing blank are unknown
// keys, and no type check is made on their values. Each kind knows its own table alone, so a key
// that another kind would refuse for its value is ignored here. The strangers text has no braces,
// so that each call can add further keys to it.
TEST(ExportRequestReading, IgnoresKeysOutsideTheTableWhateverTheirValue) {
  // Other casings, empty and unknown keys, with values that no key of a table would take.
  const std::string strangers = R"("ChatId": "x", "importid": null, "": [1], "zzz": {"a": 1.5}, "order ": 3)";
  // Another type's keys with values of the wrong type for that type.
  EXPECT_EQ(read_start_pdf_export_request(with_extra_keys(
                Kind::Pdf, "{" + strangers + R"(, "includeTechnicalAppendix": "yes"})")),
            read_start_pdf_export_request(base_request(Kind::Pdf)));
  // inlineImages, imageSize, showDeletedMarkers and paperSize belong to the HTML or PDF tables.
  // There these values would be refused, but a JSON request does not look at them.
  EXPECT_EQ(read_start_json_export_request(with_extra_keys(Kind::Json, "{" + strangers + R"(, "inlineImages": "no",
                "imageSize": "huge", "showDeletedMarkers": null, "paperSize": 7})")),
            read_start_json_export_request(base_request(Kind::Json)));
  EXPECT_EQ(read_start_html_export_request(with_extra_keys(Kind::Html, "{" + strangers + R"(,
                "includeHeaderSection": 0, "printerFriendly": "yes", "transcriptStyle": []})")),
            read_start_html_export_request(base_request(Kind::Html)));
}

// Each value is written with its key function and read back by a reader, so the two directions
// cannot drift apart. A new enumeration value has to be added to these lists by hand, because the
// loops do not find it themselves.
TEST(ExportRequestReading, EnumerationKeysReadBackAsTheirValues) {
  for (const auto order : {HtmlExportOrder::OldestFirst, HtmlExportOrder::NewestFirst}) {
    Json request = base_request(Kind::Json);
    request["order"] = order_key(order);
    EXPECT_EQ(read_start_json_export_request(request).value().order, order);
  }
  for (const auto size : {HtmlExportImageSize::Small, HtmlExportImageSize::Medium, HtmlExportImageSize::Large}) {
    Json request = base_request(Kind::Html);
    request["imageSize"] = image_size_key(size);
    EXPECT_EQ(read_start_html_export_request(request).value().image_size, size);
  }
  for (const auto paper : {PdfExportPaperSize::A4, PdfExportPaperSize::Letter}) {
    Json request = base_request(Kind::Pdf);
    request["paperSize"] = paper_size_key(paper);
    EXPECT_EQ(read_start_pdf_export_request(request).value().paper_size, paper);
  }
  for (const auto style : {PdfTranscriptStyle::Formal, PdfTranscriptStyle::Conversational}) {
    Json request = base_request(Kind::Pdf);
    request["transcriptStyle"] = transcript_style_key(style);
    EXPECT_EQ(read_start_pdf_export_request(request).value().transcript_style, style);
  }
  EXPECT_EQ(image_size_key(HtmlExportImageSize::Medium), "medium");
  // The display name is not the request key: a request must say "a4", and "A4" is refused as an
  // unknown variant in the table above.
  EXPECT_EQ(paper_size_display_name(PdfExportPaperSize::A4), "A4");
  EXPECT_EQ(paper_size_display_name(PdfExportPaperSize::Letter), "Letter");
}

// Each format takes some options from its request and sets the rest itself. The requests here ask
// for the opposite of the fixed values where they can, so an option that wrongly follows the
// request shows. Keys outside a kind's table are already dropped by its reader.
TEST(ExportOptions, EachFormatFillsTheOptionsWithItsFixedValues) {
  // For HTML the header, statistics and printer options are false, and paper size and transcript
  // style stay empty, since its request has no such keys. The language is now an enumeration
  // value, not the text "de".
  const CommonExportOptions html{.import_id = "import-1",
                                 .chat_id = 42,
                                 .owner_label = "Me",
                                 .owner_phone_number = "+48 600 100 200",
                                 .date_from_utc_ms = 1700000000000,
                                 .date_to_utc_ms = 1800000000000,
                                 .output_root = "/srv/exports",
                                 .time_zone = "Europe/Warsaw",
                                 .language = ExportLanguage::De,
                                 .order = HtmlExportOrder::NewestFirst,
                                 .include_media = true,
                                 .inline_images = true,
                                 .show_service_type = true,
                                 .include_contact_names = true,
                                 .show_deleted_markers = false,
                                 .include_technical_appendix = true,
                                 .include_header_section = false,
                                 .include_statistics_section = false,
                                 .include_message_index_appendix = true,
                                 .include_attachment_appendix = true,
                                 .create_zip_package = true,
                                 .printer_friendly = false,
                                 .image_size = HtmlExportImageSize::Large,
                                 .paper_size = std::nullopt,
                                 .transcript_style = std::nullopt,
                                 .zip_password = " secret "};
  // The PDF-only keys sent with an HTML request change nothing.
  EXPECT_EQ(options_of(Kind::Html, changed(Kind::Html, R"({"includeHeaderSection": true,
      "includeStatisticsSection": true, "printerFriendly": true, "paperSize": "a4"})")),
            html);

  // The service type is off and contact names are on for PDF, although the base request sends true
  // and false for them. The technical appendix is off as well, because the PDF request has no key
  // for it.
  const CommonExportOptions pdf{.import_id = "import-2",
                                .chat_id = 7,
                                .owner_label = "Owner",
                                .owner_phone_number = "+1 555 0100",
                                .date_from_utc_ms = 1600000000000,
                                .date_to_utc_ms = 1650000000000,
                                .output_root = "/srv/pdf",
                                .time_zone = "America/New_York",
                                .language = ExportLanguage::Fr,
                                .order = HtmlExportOrder::NewestFirst,
                                .include_media = true,
                                .inline_images = true,
                                .show_service_type = false,
                                .include_contact_names = true,
                                .show_deleted_markers = false,
                                .include_technical_appendix = false,
                                .include_header_section = true,
                                .include_statistics_section = true,
                                .include_message_index_appendix = true,
                                .include_attachment_appendix = true,
                                .create_zip_package = true,
                                .printer_friendly = true,
                                .image_size = HtmlExportImageSize::Small,
                                .paper_size = PdfExportPaperSize::Letter,
                                .transcript_style = PdfTranscriptStyle::Conversational,
                                .zip_password = "pw"};
  EXPECT_EQ(options_of(Kind::Pdf, base_request(Kind::Pdf)), pdf);
  // Whatever the PDF request says about these two, and with a technical appendix asked for.
  EXPECT_EQ(options_of(Kind::Pdf, changed(Kind::Pdf, R"({"showServiceType": false, "includeContactNames": true,
      "includeTechnicalAppendix": true})")),
            pdf);

  // JSON and XLSX share these options. Service type and deleted markers are on, contact names,
  // inline images and the message index are off, and the image size is medium, whatever was sent.
  const CommonExportOptions data{.import_id = "import-3",
                                 .chat_id = 9,
                                 .owner_label = "Ja",
                                 .owner_phone_number = "+31 6 1234 5678",
                                 .date_from_utc_ms = 1500000000000,
                                 .date_to_utc_ms = 1550000000000,
                                 .output_root = "/srv/data",
                                 .time_zone = "Europe/Warsaw",
                                 .language = ExportLanguage::Nl,
                                 .order = HtmlExportOrder::NewestFirst,
                                 .include_media = true,
                                 .inline_images = false,
                                 .show_service_type = true,
                                 .include_contact_names = false,
                                 .show_deleted_markers = true,
                                 .include_technical_appendix = true,
                                 .include_header_section = false,
                                 .include_statistics_section = false,
                                 .include_message_index_appendix = false,
                                 .include_attachment_appendix = true,
                                 .create_zip_package = true,
                                 .printer_friendly = false,
                                 .image_size = HtmlExportImageSize::Medium,
                                 .paper_size = std::nullopt,
                                 .transcript_style = std::nullopt,
                                 .zip_password = "zz"};
  // Each value here is the opposite of the one fixed in the record above: large against medium, or
  // showServiceType false against true. If any of them got through, the comparisons below would
  // fail.
  const char* html_keys = R"({"inlineImages": true, "imageSize": "large", "showServiceType": false,
      "includeContactNames": true, "showDeletedMarkers": false, "includeMessageIndexAppendix": true,
      "printerFriendly": true, "includeHeaderSection": true})";
  EXPECT_EQ(options_of(Kind::Json, changed(Kind::Json, html_keys)), data);
  EXPECT_EQ(options_of(Kind::Xlsx, changed(Kind::Xlsx, html_keys)), data);
  // The fixed values owe nothing to the request's own flags.
  const CommonExportOptions cleared = options_of(Kind::Xlsx, changed(Kind::Xlsx, R"({"includeMedia": false,
      "includeTechnicalAppendix": false, "includeAttachmentAppendix": false, "createZipPackage": false})"));
  // With the request's own flags turned off, the two appendix flags follow the request, while
  // service type, deleted markers and image size keep their fixed values. So the fixed ones are
  // not derived from the others.
  EXPECT_TRUE(cleared.show_service_type);
  EXPECT_TRUE(cleared.show_deleted_markers);
  EXPECT_FALSE(cleared.include_technical_appendix);
  EXPECT_FALSE(cleared.include_attachment_appendix);
  EXPECT_EQ(cleared.image_size, HtmlExportImageSize::Medium);
}

// Both texts are trimmed, but letter case is treated differently: "PL " becomes Polish, while
// "europe/warsaw" is no known zone and becomes UTC. A language with a region, such as "de-DE",
// gives English rather than German. Zone and language fall back independently of each other.
TEST(ExportOptions, NormalizesTheZoneAndLanguageOnly) {
  struct Case {
    const char* time_zone;
    const char* app_language;
    std::string expected_zone;
    ExportLanguage expected_language;
    std::string render_code;
  };
  const std::vector<Case> cases = {
      {" Europe/Warsaw ", "PL ", "Europe/Warsaw", ExportLanguage::Pl, "pl"},
      {"Mars/Olympus", "pt", "UTC", ExportLanguage::En, "en"},
      {"", "", "UTC", ExportLanguage::En, "en"},
      {" \t ", " es\t", "UTC", ExportLanguage::Es, "es"},
      {"europe/warsaw", "en", "UTC", ExportLanguage::En, "en"},
      {"UTC", "de-DE", "UTC", ExportLanguage::En, "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.time_zone) + " / " + c.app_language);
    Json request = base_request(Kind::Html);
    request["timeZone"] = c.time_zone;
    request["appLanguage"] = c.app_language;
    // The label has blanks on both sides to show that trimming stops at the two normalized fields.
    request["ownerLabel"] = "  Me  ";
    const CommonExportOptions options = options_of(Kind::Html, request);
    EXPECT_EQ(options.time_zone, c.expected_zone);
    EXPECT_EQ(options.language, c.expected_language);
    EXPECT_EQ(options.owner_label, "  Me  ");
    // The way back to a request writes the language as its lower-case code, so a sent "PL " comes
    // out as "pl", and the zone is the normalized one, not the text sent.
    const StartHtmlExportRequest render = options.render_request();
    EXPECT_EQ(render.app_language, c.render_code);
    EXPECT_EQ(render.time_zone, c.expected_zone);
  }
  // Absent keys give UTC and English.
  const CommonExportOptions defaults = options_of(Kind::Json, changed(Kind::Json, "{}", {"timeZone", "appLanguage"}));
  EXPECT_EQ(defaults.time_zone, "UTC");
  EXPECT_EQ(defaults.language, ExportLanguage::En);
}

// The render request has the form of an HTML request for each format, so rendering code can take
// one type. It is built from the common options, and the fixed values must therefore show up in it
// in place of what the request said.
TEST(ExportOptions, RenderRequestCarriesEachFormatsFixedValues) {
  // An HTML request already in normalized form comes back unchanged.
  const StartHtmlExportRequest html = read_start_html_export_request(base_request(Kind::Html)).value();
  EXPECT_EQ(into_common(html).render_request(), html);

  const StartHtmlExportRequest data{.import_id = "import-3",
                                    .chat_id = 9,
                                    .owner_label = "Ja",
                                    .owner_phone_number = "+31 6 1234 5678",
                                    .date_from_utc_ms = 1500000000000,
                                    .date_to_utc_ms = 1550000000000,
                                    .output_root = "/srv/data",
                                    .time_zone = "Europe/Warsaw",
                                    .app_language = "nl",
                                    .order = HtmlExportOrder::NewestFirst,
                                    .include_media = true,
                                    .inline_images = false,
                                    .image_size = HtmlExportImageSize::Medium,
                                    .show_service_type = true,
                                    .include_contact_names = false,
                                    .show_deleted_markers = true,
                                    .include_technical_appendix = true,
                                    .include_message_index_appendix = false,
                                    .include_attachment_appendix = true,
                                    .create_zip_package = true,
                                    .zip_password = "zz"};
  // These keys are not in the JSON or XLSX tables, and each value differs from the expected
  // record: small against medium, for example. The same input serves both kinds.
  const Json sent = changed(Kind::Json, R"({"inlineImages": true, "imageSize": "small", "showServiceType": false,
      "includeContactNames": true, "showDeletedMarkers": false})");
  EXPECT_EQ(options_of(Kind::Json, sent).render_request(), data);
  EXPECT_EQ(options_of(Kind::Xlsx, sent).render_request(), data);

  const StartHtmlExportRequest pdf = options_of(Kind::Pdf, base_request(Kind::Pdf)).render_request();
  // The base PDF request sends true for the service type and false for contact names, so these two
  // results come from the fixed values. The deleted markers, inline images and image size below
  // follow the request.
  EXPECT_FALSE(pdf.show_service_type);
  EXPECT_TRUE(pdf.include_contact_names);
  EXPECT_FALSE(pdf.include_technical_appendix);
  EXPECT_FALSE(pdf.show_deleted_markers);
  EXPECT_TRUE(pdf.inline_images);
  EXPECT_EQ(pdf.image_size, HtmlExportImageSize::Small);
  EXPECT_EQ(pdf.app_language, "fr");
  EXPECT_EQ(pdf.time_zone, "America/New_York");
}

// A password that is blank throughout counts as no protection, and white space here includes
// Unicode characters such as U+00A0, U+2003, U+3000 and U+0085. The test looks at a trimmed
// reading only; the stored password is never changed, because its blanks belong to it.
TEST(ExportOptions, ZipPasswordProtectionIgnoresSurroundingWhiteSpace) {
  struct Case {
    const char* name;
    Json password;  // null stands for null; a missing key is the "absent" case
    bool absent;
    bool protected_;
  };
  const std::vector<Case> cases = {
      {"absent", nullptr, true, false},
      {"null", nullptr, false, false},
      {"empty", "", false, false},
      {"ASCII blanks", " \t\r\n ", false, false},
      {"Unicode white space", "\u00a0\u2003\u3000\u0085", false, false},
      {"a word", "x", false, true},
      {"with surrounding blanks", "  secret\u00a0", false, true},
      {"inner blank", "a b", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = base_request(Kind::Json);
    // An absent key and a null are different inputs with the same result, so the absent case needs
    // the key erased and not set to null.
    if (c.absent) {
      request.erase("zipPassword");
    } else {
      request["zipPassword"] = c.password;
    }
    const CommonExportOptions options = options_of(Kind::Json, request);
    EXPECT_EQ(options.zip_password_protected(), c.protected_);
    // The password itself stays as sent.
    if (c.password.is_string()) {
      // Checked even for passwords that are nothing but blanks: they are stored and passed on as
      // sent, although they give no protection. The string test comes first because
      // get<std::string> throws on a null.
      EXPECT_EQ(options.zip_password, c.password.get<std::string>());
      EXPECT_EQ(options.render_request().zip_password, c.password.get<std::string>());
    } else {
      EXPECT_EQ(options.zip_password, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace corvane::exports
