/*
 * Reads minisign public keys and signatures from text and checks content against them with
 * libsodium. The parsers turn text into fixed-size binary fields; a verify function then compares
 * key ids, checks the signature over the content, and last checks the trusted comment. One verify
 * function takes bytes in memory, the other an open descriptor, and both end in the same helpers.
 * Failures come back as text in std::expected.
 */
#include "corvane/updater/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace corvane::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init is safe to call from several threads and more than once.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The views point into the caller's text, so that text must outlive them. A final newline adds no
// empty line, but blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Exactly `size` bytes of standard base64, or nothing.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t size) {
  // With three spare bytes, a text that is slightly too long still decodes and is then refused by
  // the length test; a longer one makes the decoder itself fail.
  std::vector<std::uint8_t> bytes(size + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, the decoder stops at the first foreign character and still
  // reports success. Comparing end with the end of the text is what refuses trailing characters.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  std::string_view encoded;
  int key_lines = 0;
  for (std::string_view line : lines_of(text)) {
    line = trim_blanks(line);
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    encoded = line;
    ++key_lines;
  }
  // No key line and several key lines are both refused, so a text holding two keys does not have
  // one picked silently.
  if (key_lines != 1) return std::unexpected(std::string("expected one line of base64 key text"));
  // Two algorithm bytes, eight bytes of key id and 32 bytes of key make 42; the copies below start
  // at offsets 2 and 10 accordingly.
  const auto bytes = decode_base64(encoded, 2 + 8 + 32);
  if (!bytes) return std::unexpected(std::string("the key text is not 42 bytes of base64"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("the key is not an Ed25519 key"));
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  // Trimming the whole text first keeps blank lines around the four from being counted.
  std::vector<std::string_view> lines = lines_of(trim_blanks(text));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string("the signature text does not have the four lines of a signature file"));
  }
  const auto main = decode_base64(trim_blanks(lines[1]), 2 + 8 + 64);
  if (!main) return std::unexpected(std::string("the signature line is not 74 bytes of base64"));
  MinisignSignature signature;
  // Lower-case 'd' means the file itself was signed, upper-case 'D' that its BLAKE2b-512 hash was.
  // The verify functions choose what to feed the check by this flag.
  if ((*main)[0] == 'E' && (*main)[1] == 'd') {
    signature.prehashed = false;
  } else if ((*main)[0] == 'E' && (*main)[1] == 'D') {
    signature.prehashed = true;
  } else {
    return std::unexpected(std::string("the signature algorithm is unknown"));
  }
  std::copy_n(main->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(main->begin() + 10, 64, signature.signature.begin());
  // Kept byte for byte after the 17-character prefix, without trimming, because these bytes are
  // part of what the global signature covers.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = decode_base64(trim_blanks(lines[3]), 64);
  if (!global) return std::unexpected(std::string("the trusted comment's signature is not 64 bytes of base64"));
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

namespace {

// The file's signature over `message` (the file itself, or its BLAKE2b-512 hash when prehashed).
std::expected<void, std::string> verify_signed_message(const MinisignPublicKey& key,
                                                       const MinisignSignature& signature, const unsigned char* message,
                                                       std::size_t size) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) != 0) {
    return std::unexpected(std::string("the signature does not match the file"));
  }
  return {};
}

// The trusted comment is signed together with the file's signature, so neither can be swapped.
std::expected<void, std::string> verify_trusted_comment(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature) {
  // The signed bytes are the 64 signature bytes followed directly by the comment: with a
  // 19-character comment, 83 bytes.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  }
  return {};
}

// Comparing ids first gives a clearer error than a failed signature would. The id is only a label
// and proves nothing; the Ed25519 check does.
std::expected<void, std::string> check_key(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  if (key.key_id != signature.key_id) {
    return std::unexpected(std::string("the signature was made with a different key"));
  }
  return {};
}

std::string read_failure(int error) { return "the downloaded file could not be read: " + std::string(std::strerror(error)); }

}  // namespace

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::string_view message) {
  if (auto usable = check_key(key, signature); !usable) return usable;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  // A default std::expected<void> means success, so both branches must assign it.
  std::expected<void, std::string> verified;
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, message.size(), nullptr, 0);
    verified = verify_signed_message(key, signature, hash.data(), hash.size());
  } else {
    verified = verify_signed_message(key, signature, bytes, message.size());
  }
  if (!verified) return verified;
  return verify_trusted_comment(key, signature);
}

std::expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                      int fd) {
  if (auto usable = check_key(key, signature); !usable) return usable;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(read_failure(errno));
  const auto size = static_cast<std::size_t>(status.st_size);
  std::expected<void, std::string> verified;
  if (signature.prehashed) {
    // Hashing in 64 KiB pieces keeps memory use constant whatever the file size. pread takes its
    // own offset, so it does not matter where earlier writes left the descriptor's position.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(64 * 1024);
    off_t offset = 0;
    for (;;) {
      const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(read_failure(errno));
      if (got == 0) break;
      crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
      offset += got;
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    verified = verify_signed_message(key, signature, hash.data(), hash.size());
  } else if (size == 0) {
    // mmap refuses a length of zero, so an empty file is checked without a mapping.
    verified = verify_signed_message(key, signature, nullptr, 0);
  } else {
    // The form that is not prehashed needs the whole message in one stretch of memory, which a
    // mapping gives without copying the file to the heap. It is released before the result is
    // looked at, so both outcomes free it.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return std::unexpected(read_failure(errno));
    verified = verify_signed_message(key, signature, static_cast<const unsigned char*>(mapped), size);
    ::munmap(mapped, size);
  }
  if (!verified) return verified;
  return verify_trusted_comment(key, signature);
}

// Version "1.27.0" and platform "p" give "corvane 1.27.0 p". Updater::download compares this with
// the signature's comment exactly, so a change in wording or spacing makes it refuse packages
// signed with the previous form.
std::string release_trusted_comment(std::string_view version, std::string_view platform) {
  std::string comment = "corvane ";
  comment += version;
  comment += ' ';
  comment += platform;
  return comment;
}

}  // namespace corvane::updater
