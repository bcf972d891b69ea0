// The AES building blocks of encrypted backups: single-block decryption, the RFC 3394 key unwrap,
// CBC decryption that carries its chaining value from one chunk to the next, and PKCS#7 padding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvane/sms_ingest/encrypted_backup/error.hpp"

namespace corvane::sms_ingest::encrypted_backup {

inline constexpr std::size_t kAesBlockSize = 16;
using AesBlock = std::array<std::uint8_t, kAesBlockSize>;

// Key material: overwritten with zeros (OPENSSL_cleanse) before its memory is released, so an
// unwrapped key does not linger in freed memory.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::span<std::uint8_t> bytes() { return bytes_; }
  bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// Decrypts one block in place with AES-128, -192 or -256 (chosen by the key's length of 16, 24 or
// 32 bytes); any other length fails with UnsupportedKeyLength.
DecryptResult<void> decrypt_ecb_block(std::span<const std::uint8_t> key, AesBlock& block);

// RFC 3394 key unwrap with the default initial value. Nothing when the wrapped key is shorter than
// 16 bytes or not a multiple of 8, when the key-encryption key is not an AES key, or when the
// integrity check fails.
std::optional<SecretBytes> aes_key_unwrap(std::span<const std::uint8_t> kek, std::span<const std::uint8_t> wrapped);

// AES-CBC decryption of every whole block of `buffer`, in place. `chaining` is the previous
// ciphertext block (the IV for the first chunk) and is left at this chunk's last ciphertext block,
// so consecutive chunks decrypt to exactly the bytes of one whole-buffer decryption. A trailing
// partial block is left untouched.
DecryptResult<void> decrypt_cbc_chunk(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> key,
                                      AesBlock& chaining);

enum class Pbkdf2Digest { Sha1, Sha256 };

// PBKDF2 (RFC 8018) with HMAC over `digest`, filling `out`. The whole 32-bit iteration range is
// accepted, 0 counting as 1 like in the original derivation; salts of any length are accepted.
DecryptResult<void> pbkdf2_hmac(Pbkdf2Digest digest, std::span<const std::uint8_t> password,
                                std::span<const std::uint8_t> salt, std::uint32_t iterations,
                                std::span<std::uint8_t> out);

// The length of `buffer` without its PKCS#7 padding (1 to 16 bytes, all equal to their count).
DecryptResult<std::size_t> strip_pkcs7_padding(std::span<const std::uint8_t> buffer);

}  // namespace corvane::sms_ingest::encrypted_backup
