// Minisign signatures, verified with Ed25519 (libsodium).
//
// A public key is the base64 of "Ed", an 8-byte key id and the 32-byte key; it is accepted alone or
// as the two lines of a minisign .pub file. A signature is the four lines of a .minisig file: an
// untrusted comment, the base64 of the algorithm ("Ed": the file itself was signed; "ED": its
// BLAKE2b-512 hash was), the key id and the 64-byte signature, then "trusted comment: <text>" and
// the base64 of a second signature over the first signature followed by that text. Both
// signatures must hold, and the key ids must match.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Nothing when `message` carries a valid signature by `key`, else why not.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::string_view message);

// The same for the whole content of the open file `fd` (read from its start, whatever its offset).
// A prehashed signature is checked while the file is read piece by piece; a legacy one signs the
// bytes themselves, which are then mapped, not copied.
std::expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                      int fd);

// The trusted comment that binds a release's signature to what the feed offers it as:
// "corvane <version> <platform>", such as "corvane 1.27.0 linux-x86_64".
std::string release_trusted_comment(std::string_view version, std::string_view platform);

}  // namespace corvane::updater
