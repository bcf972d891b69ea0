/*
 * Computes SHA-256 digests through OpenSSL and renders them as lowercase hex. Bytes go in through
 * update, in as many pieces as the caller likes, and finish closes the digest; the one-shot
 * helpers and the file reader run that same sequence on a local hash. The context is initialised
 * only in the constructor, so one object yields one digest and takes no update after finish.
 */
#include "corvane/common/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace corvane {

// High nibble first, two characters per byte: 0x3f gives "3f" and 0x05 gives "05".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // If this throws, state_ is already built, so its destructor still frees the context.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defaulted here rather than inline because destroying state_ needs the complete State type. A
// moved-from hash has no state and may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &size);
  return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  Sha256 hash;
  constexpr size_t kChunk = 1 << 20;
  // Not zeroed: every byte used is read into it first.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::error_code(error, std::generic_category()));
    }
    if (got == 0) break;
    // A read may return less than a full chunk, so only the bytes it delivered are hashed.
    hash.update(std::span(buffer.get(), static_cast<size_t>(got)));
  }
  ::close(fd);
  return hash.finish_hex();
}

}  // namespace corvane
