// The archived attributed body of a message whose text is empty: the string it holds becomes the
// message's body. Whatever the blob, the body is valid UTF-8 without U+FFFC or U+FFFD, not blank,
// and a string found in the blob lies inside it; one read only in part (its length runs past the
// end) is not empty and stops before the end of its object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/messages.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ingest = corvane::sms_ingest;
  const std::span<const std::uint8_t> blob(data, size);
  const std::string_view whole = corvane::fuzz::as_text(blob);

  if (const auto run = ingest::attributed_body_string(blob)) {
    const std::string_view bytes = run->bytes;
    CORVANE_FUZZ_CHECK(bytes.empty() ||
                       (bytes.data() >= whole.data() && bytes.data() + bytes.size() <= whole.data() + whole.size()));
    if (run->partly_read) {
      CORVANE_FUZZ_CHECK(!bytes.empty() && bytes.find("\x86\x84") == std::string_view::npos);
    }
  }
  const auto fallback = ingest::derive_message_body_fallback(std::nullopt, std::string_view(" subject "), blob);
  CORVANE_FUZZ_CHECK(fallback.text.has_value());
  const std::string& text = *fallback.text;
  CORVANE_FUZZ_CHECK(corvane::is_valid_utf8(text));
  if (fallback.source == ingest::kBodySourceSubject) {
    CORVANE_FUZZ_CHECK(text == "subject");
    return 0;
  }
  CORVANE_FUZZ_CHECK(fallback.source == ingest::kBodySourceAttributedBody);
  CORVANE_FUZZ_CHECK(!corvane::trim(text).empty());
  CORVANE_FUZZ_CHECK(text.find("\xEF\xBF\xBC") == std::string::npos && text.find("\xEF\xBF\xBD") == std::string::npos);
  return 0;
}
