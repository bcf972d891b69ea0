/*
 * Reads a backup's keybag and uses it to unwrap file keys. Parsing splits a stream of tagged
 * records into attributes of the keybag itself and one entry per protection class. Unlocking
 * derives a key from the passphrase and the attributes, then stores the unwrapped key in each
 * class entry the passphrase protects. File keys can be unwrapped only after that, so the order is
 * parse, unlock, unwrap.
 */
#include "corvane/sms_ingest/encrypted_backup/keybag.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace corvane::sms_ingest::encrypted_backup {
namespace {

// Four bytes of tag followed by a four-byte big-endian length.
constexpr std::size_t kRecordHeader = 8;
constexpr std::size_t kDerivedKeyLength = 32;

// The caller must supply at least four bytes, as nothing is checked here. 00 00 27 10 reads as
// 10000.
std::uint32_t load_be32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// A class key while its records are being read; its class stays unset until CLAS.
struct ClassKeyDraft {
  std::optional<std::uint32_t> protection_class;
  ClassKey key;
};

// A 32-byte derived key, zeroed on every way out.
struct DerivedKey {
  std::array<std::uint8_t, kDerivedKeyLength> bytes{};
  ~DerivedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

// The first UUID belongs to the keybag, and each later one starts a new class key that runs until
// the next UUID or the end of the stream. An empty stream yields an empty keybag.
DecryptResult<Keybag> Keybag::parse(std::span<const std::uint8_t> stream) {
  Keybag keybag;
  bool uuid_seen = false;
  bool in_class_key = false;  // a class key is being built in `draft`
  ClassKeyDraft draft;

  // Runs at each new UUID and once after the loop, since nothing in the stream marks the end of a
  // class key. A draft without CLAS is refused, and a repeated class replaces the earlier entry.
  auto close_draft = [&]() -> DecryptResult<void> {
    if (!in_class_key) return {};
    if (!draft.protection_class) return std::unexpected(DecryptError::invalid_keybag());
    keybag.class_keys.insert_or_assign(*draft.protection_class, std::move(draft.key));
    // A fresh draft keeps one class key's fields from leaking into the next.
    draft = ClassKeyDraft{};
    in_class_key = false;
    return {};
  };

  std::size_t offset = 0;
  std::size_t records = 0;
  // `offset` never exceeds the stream's size, thanks to the length check below, so the unsigned
  // subtraction cannot wrap.
  while (stream.size() - offset >= kRecordHeader) {
    if (++records > kMaxKeybagRecords) {
      return std::unexpected(DecryptError::invalid_keybag(
          fmt::format("the backup's keybag is damaged: it holds more than {} records", kMaxKeybagRecords)));
    }
    const std::string tag(reinterpret_cast<const char*>(stream.data() + offset), 4);
    const std::uint64_t length = load_be32(stream.subspan(offset + 4, 4));
    const std::size_t value_at = offset + kRecordHeader;
    // Compared with what is left rather than added to the offset, which rules out overflow. In a
    // 20-byte stream a first record may hold 12 bytes, but not 13.
    if (length > stream.size() - value_at) return std::unexpected(DecryptError::invalid_keybag());
    const auto value = stream.subspan(value_at, static_cast<std::size_t>(length));
    offset = value_at + static_cast<std::size_t>(length);

    if (tag == "UUID") {
      if (!uuid_seen) {
        keybag.attributes.insert_or_assign(tag, std::vector<std::uint8_t>(value.begin(), value.end()));
        uuid_seen = true;
      } else {
        if (auto closed = close_draft(); !closed) return std::unexpected(closed.error());
        in_class_key = true;
      }
    } else if (tag == "WRAP" && (!keybag.attributes.contains("WRAP") || !in_class_key)) {
      // The keybag's own WRAP is the first one in the stream, even when it stands inside a class
      // key; only later WRAP records belong to class keys.
      keybag.attributes.insert_or_assign(tag, std::vector<std::uint8_t>(value.begin(), value.end()));
    } else if (tag == "WRAP") {
      if (value.size() != 4) return std::unexpected(DecryptError::invalid_keybag());
      draft.key.wrap = load_be32(value);
    } else if (in_class_key && tag == "CLAS") {
      if (value.size() != 4) return std::unexpected(DecryptError::invalid_keybag());
      draft.protection_class = load_be32(value);
    } else if (in_class_key && tag == "WPKY") {
      draft.key.wrapped_key.assign(value.begin(), value.end());
    } else {
      // Other tags land among the attributes even inside a class key, and a repeated one
      // overwrites the earlier value.
      keybag.attributes.insert_or_assign(tag, std::vector<std::uint8_t>(value.begin(), value.end()));
    }
  }
  // One to seven leftover bytes cannot form a header, so the stream is refused as damaged.
  if (offset != stream.size()) return std::unexpected(DecryptError::invalid_keybag());
  if (auto closed = close_draft(); !closed) return std::unexpected(closed.error());
  return keybag;
}

// The passphrase goes through two derivations: SHA-256 with DPSL and DPIC, whose output is the
// input of SHA-1 with SALT and ITER.
DecryptResult<void> Keybag::unlock_with_passphrase(std::span<const std::uint8_t> passphrase) {
  // Filled in the order of `kFields`; the references below rely on those positions.
  const std::vector<std::uint8_t>* found[4] = {};
  static constexpr const char* kFields[4] = {"DPSL", "DPIC", "SALT", "ITER"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = attributes.find(kFields[i]);
    if (it == attributes.end()) {
      return std::unexpected(DecryptError::missing_manifest_field(std::string("BackupKeyBag.") + kFields[i]));
    }
    found[i] = &it->second;
  }
  const auto& dpsl = *found[0];
  const auto& dpic = *found[1];
  const auto& salt = *found[2];
  const auto& iter = *found[3];

  // Both counts are checked before either derivation starts: a derivation cannot be interrupted.
  const std::pair<const char*, const std::vector<std::uint8_t>*> counts[] = {{"DPIC", &dpic}, {"ITER", &iter}};
  for (const auto& [name, count] : counts) {
    // The size is tested first because `load_be32` reads four bytes unconditionally.
    if (count->size() != 4) return std::unexpected(DecryptError::invalid_keybag());
    if (const std::uint32_t n = load_be32(*count); n > kMaxKeybagIterations) {
      std::fprintf(stderr, "warning: the backup keybag asks for %u %s iterations, more than %u: it is damaged\n", n,
                   name, kMaxKeybagIterations);
      return std::unexpected(DecryptError::invalid_keybag());
    }
  }
  DerivedKey first;
  if (auto derived = pbkdf2_hmac(Pbkdf2Digest::Sha256, passphrase, dpsl, load_be32(dpic), first.bytes); !derived) {
    return std::unexpected(std::move(derived.error()));
  }
  DerivedKey password_key;
  if (auto derived = pbkdf2_hmac(Pbkdf2Digest::Sha1, first.bytes, salt, load_be32(iter), password_key.bytes);
      !derived) {
    return std::unexpected(std::move(derived.error()));
  }

  for (auto& [protection_class, class_key] : class_keys) {
    // Entries not wrapped with the passcode, or lacking a wrapped key, are passed over and get no
    // key here.
    if ((class_key.wrap & kWrapPasscode) == 0 || class_key.wrapped_key.empty()) continue;
    auto unwrapped = aes_key_unwrap(password_key.bytes, class_key.wrapped_key);
    // AES key wrap has a built-in integrity check, so a wrong passphrase shows up as a failed
    // unwrap.
    if (!unwrapped) return std::unexpected(DecryptError::incorrect_password());
    class_key.key = std::move(*unwrapped);
  }
  return {};
}

DecryptResult<SecretBytes> Keybag::unwrap_key_for_class(std::uint32_t protection_class,
                                                        std::span<const std::uint8_t> wrapped_key) const {
  auto it = class_keys.find(protection_class);
  if (it == class_keys.end()) return std::unexpected(DecryptError::missing_class_key(protection_class));
  // The class exists but its key was never unwrapped.
  if (!it->second.key) return std::unexpected(DecryptError::incorrect_password());
  auto unwrapped = aes_key_unwrap(it->second.key->bytes(), wrapped_key);
  // The class key already passed its own check when it was unlocked, so this failure concerns the
  // file's key and gets a different error.
  if (!unwrapped) return std::unexpected(DecryptError::key_unwrap_failed());
  return std::move(*unwrapped);
}

}  // namespace corvane::sms_ingest::encrypted_backup
