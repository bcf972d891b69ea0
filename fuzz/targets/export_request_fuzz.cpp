// The `request` argument of the four export commands. The first byte picks the reader (HTML, PDF,
// JSON, XLSX), the rest is the JSON text the bridge received. A request that reads is turned into
// the options an export runs on and the request every writer receives.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/export_model/language.hpp"
#include "corvane/export_model/requests.hpp"
#include "fuzz_support.hpp"

namespace {

namespace exports = corvane::exports;

template <class Request>
void check(const std::expected<Request, std::string>& request) {
  if (!request) {
    CORVANE_FUZZ_CHECK(!request.error().empty());
    return;
  }
  const exports::CommonExportOptions options = exports::into_common(*request);
  // The zone is one the database knows, or UTC; the language one of the report languages.
  CORVANE_FUZZ_CHECK(!options.time_zone.empty());
  const exports::StartHtmlExportRequest rendered = options.render_request();
  CORVANE_FUZZ_CHECK(rendered.time_zone == options.time_zone);
  CORVANE_FUZZ_CHECK(exports::export_language_from_value(rendered.app_language) == options.language);
  (void)options.zip_password_protected();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = corvane::fuzz::select_first_byte(data, size);
  const auto text = corvane::fuzz::as_text(input.rest);
  const auto value = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return 0;
  switch (input.selector % 4) {
    case 0:
      check(exports::read_start_html_export_request(value));
      break;
    case 1:
      check(exports::read_start_pdf_export_request(value));
      break;
    case 2:
      check(exports::read_start_json_export_request(value));
      break;
    default:
      check(exports::read_start_xlsx_export_request(value));
      break;
  }
  return 0;
}
