// The backup keybag kept in Manifest.plist: the password-derivation parameters and the class keys
// that, once unlocked with the backup password, unwrap the key of Manifest.db and of every file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/sms_ingest/encrypted_backup/crypto.hpp"
#include "corvane/sms_ingest/encrypted_backup/error.hpp"

namespace corvane::sms_ingest::encrypted_backup {

// A class key's WRAP bit that marks it as wrapped with the password-derived key.
inline constexpr std::uint32_t kWrapPasscode = 2;

// The largest iteration count (DPIC or ITER) a keybag may ask for: ten times what devices use
// (10,000,000). The counts come from the backup; a count of 2^32 - 1 would keep an unlock busy for
// half an hour, with every other import refused meanwhile.
inline constexpr std::uint32_t kMaxKeybagIterations = 100'000'000;

// The most records a keybag may hold. A phone's holds a few dozen (its own, then five or so for
// each of about a dozen classes); thousands more are damage, and would otherwise be taken for
// class keys that the password fails to unwrap: a wrong password, as it would read.
inline constexpr std::size_t kMaxKeybagRecords = 1000;

struct ClassKey {
  std::uint32_t wrap = 0;                 // flags of the class key's WRAP record
  std::vector<std::uint8_t> wrapped_key;  // its WPKY record (the last one)
  std::optional<SecretBytes> key;         // set once unlocked
};

struct Keybag {
  // Keybag-level records by their 4-byte tag (byte order); a later record replaces an earlier one.
  std::map<std::string, std::vector<std::uint8_t>> attributes;
  // Class keys by protection class, ascending; a later class key of the same class replaces the
  // earlier one.
  std::map<std::uint32_t, ClassKey> class_keys;

  // Reads the record stream: 4-byte tag, 4-byte big-endian length, value; back to back, ending
  // exactly at the last record. The first UUID belongs to the keybag, every later UUID opens a
  // class key. InvalidKeybag for a broken stream, more than kMaxKeybagRecords records, a class key
  // without CLAS, or a CLAS or class WRAP that is not 4 bytes.
  static DecryptResult<Keybag> parse(std::span<const std::uint8_t> stream);

  // Derives the password key (PBKDF2-HMAC-SHA256 over DPSL/DPIC, then PBKDF2-HMAC-SHA1 over
  // SALT/ITER) and unwraps every class key marked kWrapPasscode that has a wrapped key.
  // InvalidKeybag, before any derivation, when DPIC or ITER is not 4 bytes or asks for more than
  // kMaxKeybagIterations; IncorrectPassword when a class key does not unwrap. The derived keys are
  // wiped before return.
  DecryptResult<void> unlock_with_passphrase(std::span<const std::uint8_t> passphrase);

  // Unwraps a key (the Manifest.db key or a per-file key) with the key of `protection_class`:
  // MissingClassKey when the keybag has no such class, IncorrectPassword when it is still locked,
  // KeyUnwrapFailed when the wrapped key does not unwrap.
  DecryptResult<SecretBytes> unwrap_key_for_class(std::uint32_t protection_class,
                                                  std::span<const std::uint8_t> wrapped_key) const;
};

}  // namespace corvane::sms_ingest::encrypted_backup
