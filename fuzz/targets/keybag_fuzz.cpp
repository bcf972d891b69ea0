// The keybag record stream of Manifest.plist. A keybag that parses is also unlocked with the
// password of the encrypted test fixtures when its iteration counts are small enough for a fuzzer
// (the seed from those fixtures unlocks, so its mutations reach the key unwrapping), and every
// class key is then asked to unwrap a key taken from the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvane/sms_ingest/encrypted_backup/keybag.hpp"
#include "fuzz_support.hpp"

namespace {

using corvane::sms_ingest::encrypted_backup::DecryptError;
using corvane::sms_ingest::encrypted_backup::Keybag;

// The password of tests/fixtures/encrypted_backup.py.
constexpr std::string_view kFixturePassword = " P\xC3\xA4sswort 1 ";
// Counts above this would make one input take seconds; the cap itself is checked by the tests.
constexpr std::uint32_t kLargestCountTried = 200;

std::uint32_t count_of(const Keybag& keybag, const char* tag) {
  auto it = keybag.attributes.find(tag);
  if (it == keybag.attributes.end() || it->second.size() != 4) return 0;
  const auto& b = it->second;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  auto keybag = Keybag::parse(stream);
  if (!keybag) {
    CORVANE_FUZZ_CHECK(keybag.error().kind == DecryptError::Kind::InvalidKeybag);
    return 0;
  }
  // A locked class key never unwraps anything.
  const auto probe = stream.subspan(size / 2);
  for (const auto& [protection_class, class_key] : keybag->class_keys) {
    CORVANE_FUZZ_CHECK(!class_key.key);
    CORVANE_FUZZ_CHECK(!keybag->unwrap_key_for_class(protection_class, probe));
  }
  if (count_of(*keybag, "DPIC") > kLargestCountTried || count_of(*keybag, "ITER") > kLargestCountTried) return 0;
  const auto password = std::span(reinterpret_cast<const std::uint8_t*>(kFixturePassword.data()), kFixturePassword.size());
  if (!keybag->unlock_with_passphrase(password)) return 0;
  for (const auto& [protection_class, class_key] : keybag->class_keys) {
    if (auto key = keybag->unwrap_key_for_class(protection_class, probe)) {
      CORVANE_FUZZ_CHECK(probe.size() >= 16 && key->bytes().size() + 8 == probe.size());
    }
  }
  return 0;
}
