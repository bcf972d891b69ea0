/*
 * Does the cryptographic steps of backup decryption on top of OpenSSL: deriving a key from a
 * password, unwrapping wrapped keys, decrypting CBC data chunk by chunk and checking the padding
 * at its end. The library's own padding is switched off throughout, so a caller strips it from the
 * final plaintext in a separate step. The only state that passes from one chunk to the next is the
 * chaining block, which the caller owns.
 */
#include "corvane/sms_ingest/encrypted_backup/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace corvane::sms_ingest::encrypted_backup {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Null means that AES has no variant for this key length; BlockDecryptor::create turns it into an
// error before the pointer is used.
const EVP_CIPHER* ecb_cipher_for(std::size_t key_length) {
  switch (key_length) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

const EVP_CIPHER* cbc_cipher_for(std::size_t key_length) {
  switch (key_length) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// Only allocation can make the cipher calls fail once the key length is right.
DecryptError cipher_failure() { return DecryptError::filesystem("the AES implementation failed to decrypt"); }

// Raw AES block decryption with one key schedule for many blocks (the key unwrap needs 6n).
class BlockDecryptor {
 public:
  static DecryptResult<BlockDecryptor> create(std::span<const std::uint8_t> key) {
    const EVP_CIPHER* cipher = ecb_cipher_for(key.size());
    if (cipher == nullptr) return std::unexpected(DecryptError::unsupported_key_length(key.size()));
    CipherContext ctx(EVP_CIPHER_CTX_new());
    // With padding on, the library would hold back the last block until finalisation, and decrypt
    // would see 0 bytes written instead of 16.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
      return std::unexpected(cipher_failure());
    }
    return BlockDecryptor(std::move(ctx));
  }

  // Works in place. ECB without padding carries nothing from one whole block to the next, so the
  // same context serves unrelated blocks.
  DecryptResult<void> decrypt(AesBlock& block) {
    int written = 0;
    if (EVP_DecryptUpdate(ctx_.get(), block.data(), &written, block.data(), static_cast<int>(block.size())) != 1 ||
        written != static_cast<int>(block.size())) {
      return std::unexpected(cipher_failure());
    }
    return {};
  }

 private:
  explicit BlockDecryptor(CipherContext ctx) : ctx_(std::move(ctx)) {}
  CipherContext ctx_;
};

// The RFC 3394 integrity value, which a correct unwrap leaves in its first register.
constexpr std::uint64_t kKeyWrapDefaultIv = 0xA6A6A6A6A6A6A6A6ULL;

// Most significant byte first: 00 00 00 00 00 00 01 02 gives 258.
std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
  return value;
}

void store_be64(std::uint8_t* p, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

}  // namespace

DecryptResult<void> pbkdf2_hmac(Pbkdf2Digest digest, std::span<const std::uint8_t> password,
                                std::span<const std::uint8_t> salt, std::uint32_t iterations,
                                std::span<std::uint8_t> out) {
  // The KDF interface rather than PKCS5_PBKDF2_HMAC: that one takes the iteration count as an int.
  // The pkcs5 switch turns off the SP 800-132 minimums (salt length, iterations), which keybags
  // need not meet.
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr));
  // A failed fetch leaves ctx null as well, so the single check below covers both failures.
  std::unique_ptr<EVP_KDF_CTX, KdfContextFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return std::unexpected(DecryptError::filesystem("the password key derivation is unavailable"));
  // A count of 0 is raised to 1, the least PBKDF2 can do. The parameter list stores the address of
  // this variable, so it must be 64 bits wide and live until the derivation returns.
  std::uint64_t rounds = std::max<std::uint32_t>(iterations, 1);
  int pkcs5 = 1;
  // Empty octet strings still need a valid pointer.
  static std::uint8_t none = 0;
  void* password_data = password.empty() ? &none : const_cast<std::uint8_t*>(password.data());
  void* salt_data = salt.empty() ? &none : const_cast<std::uint8_t*>(salt.data());
  char* digest_name =
      const_cast<char*>(digest == Pbkdf2Digest::Sha1 ? OSSL_DIGEST_NAME_SHA1 : OSSL_DIGEST_NAME_SHA2_256);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, password_data, password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_data, salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &rounds),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  // The size of out decides how many bytes are derived.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return std::unexpected(DecryptError::filesystem("the password key could not be derived"));
  }
  return {};
}

// The old bytes are wiped first because the assignment may release their storage without clearing
// it. The self check keeps an object assigned to itself from erasing its own key.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    // A moved-from container need not be empty by contract; clearing it gives the source a
    // definite state.
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  // OPENSSL_cleanse is not optimised away as a plain memset before a clear could be. It has to run
  // first, while size() still covers the secret.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// Sets up a new key schedule on each call, which suits a single block; for many blocks under one
// key, keep a BlockDecryptor as aes_key_unwrap does.
DecryptResult<void> decrypt_ecb_block(std::span<const std::uint8_t> key, AesBlock& block) {
  auto decryptor = BlockDecryptor::create(key);
  if (!decryptor) return std::unexpected(std::move(decryptor.error()));
  return decryptor->decrypt(block);
}

// Reverses RFC 3394 key wrapping. The first 8 bytes seed a, the rest become n registers of 8 bytes
// in r, and six passes undo the wrap steps from last to first. A bad length, an unusable kek and a
// failed integrity check all give nullopt, so the caller cannot tell them apart.
std::optional<SecretBytes> aes_key_unwrap(std::span<const std::uint8_t> kek, std::span<const std::uint8_t> wrapped) {
  if (wrapped.size() < 16 || wrapped.size() % 8 != 0) return std::nullopt;
  auto decryptor = BlockDecryptor::create(kek);
  if (!decryptor) return std::nullopt;

  // One 8-byte unit is the integrity register: 40 wrapped bytes give n = 4, a 32-byte key.
  const std::size_t n = wrapped.size() / 8 - 1;
  std::uint64_t a = load_be64(wrapped.data());
  SecretBytes r(wrapped.subspan(8));
  AesBlock b{};
  for (int j = 5; j >= 0; --j) {
    // Registers count from 1, so the unsigned counter stops at 0 without wrapping.
    for (std::size_t i = n; i >= 1; --i) {
      // The step number, counting down: with n = 4 it starts at 4 * 5 + 4 = 24 and ends at 4 * 0 +
      // 1 = 1.
      const std::uint64_t t = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(j) + i;
      store_be64(b.data(), a ^ t);
      std::memcpy(b.data() + 8, r.data() + (i - 1) * 8, 8);
      if (!decryptor->decrypt(b)) {
        OPENSSL_cleanse(b.data(), b.size());
        return std::nullopt;
      }
      a = load_be64(b.data());
      std::memcpy(r.data() + (i - 1) * 8, b.data() + 8, 8);
    }
  }
  // The second half of b still holds unwrapped key bytes, so it is wiped before either return.
  OPENSSL_cleanse(b.data(), b.size());
  // The only test that kek was right; r must not be handed out before it passes.
  if (a != kKeyWrapDefaultIv) return std::nullopt;
  return r;
}

// Decrypts in place. On entry chaining holds the IV or the last ciphertext block of the previous
// chunk, so chunks must come in order. Bytes after the last whole block stay as they are: of 40
// bytes, 32 are decrypted. After a failure chaining is unchanged, but part of the buffer may
// already be plaintext.
DecryptResult<void> decrypt_cbc_chunk(std::span<std::uint8_t> buffer, std::span<const std::uint8_t> key,
                                      AesBlock& chaining) {
  // No block, no block decryption: the key's length only matters once there is something to decrypt.
  const std::size_t whole = buffer.size() / kAesBlockSize * kAesBlockSize;
  if (whole == 0) return {};
  const EVP_CIPHER* cipher = cbc_cipher_for(key.size());
  if (cipher == nullptr) return std::unexpected(DecryptError::unsupported_key_length(key.size()));

  // The library's CBC mode gives the same bytes as block-by-block decryption and XOR, several
  // blocks at a time.
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), chaining.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(cipher_failure());
  }
  AesBlock next;
  // The next chunk needs this ciphertext block, and decrypting in place is about to overwrite it.
  std::memcpy(next.data(), buffer.data() + whole - kAesBlockSize, kAesBlockSize);
  // The cipher takes int lengths; feed very large buffers in whole-block pieces.
  constexpr std::size_t kMaxPiece = (INT_MAX / kAesBlockSize) * kAesBlockSize;
  // The context keeps the chaining value between pieces, so only the first one needs the IV.
  for (std::size_t offset = 0; offset < whole;) {
    const std::size_t piece = std::min(whole - offset, kMaxPiece);
    int written = 0;
    std::uint8_t* at = buffer.data() + offset;
    if (EVP_DecryptUpdate(ctx.get(), at, &written, at, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return std::unexpected(cipher_failure());
    }
    offset += piece;
  }
  chaining = next;
  return {};
}

// Answers the length to keep and leaves the buffer alone: 32 bytes ending in four bytes of value 4
// give 28.
DecryptResult<std::size_t> strip_pkcs7_padding(std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return std::unexpected(DecryptError::invalid_padding());
  const std::size_t pad = buffer.back();
  // Padding adds at least one byte, so 0 is invalid. The comparison with the buffer size keeps the
  // subtraction below from wrapping.
  if (pad < 1 || pad > kAesBlockSize || pad > buffer.size()) return std::unexpected(DecryptError::invalid_padding());
  for (std::size_t i = buffer.size() - pad; i < buffer.size(); ++i) {
    if (buffer[i] != pad) return std::unexpected(DecryptError::invalid_padding());
  }
  return buffer.size() - pad;
}

}  // namespace corvane::sms_ingest::encrypted_backup
