// The primitives under the backup decryption, against published known-answer vectors: RFC 3394
// (key unwrap), RFC 6070 and RFC 7914 (PBKDF2), FIPS 197 (AES block) and SP 800-38A (AES-CBC).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/common/hash.hpp"
#include "corvane/sms_ingest/encrypted_backup/crypto.hpp"
#include "corvane/sms_ingest/encrypted_backup/files.hpp"

namespace corvane::sms_ingest::encrypted_backup {
namespace {

// Two digits make one byte, in either case, so "1F" gives 31. An odd digit at the end is dropped
// without notice, and a pair that does not start with a hex digit makes std::stoi throw.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// Built from the view's full length, so the zero bytes inside a password or salt are kept.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The three keys count upwards from 00 and each longer one begins with the shorter, giving the AES
// key sizes of 16, 24 and 32 bytes.
constexpr std::string_view kKek128 = "000102030405060708090A0B0C0D0E0F";
constexpr std::string_view kKek192 = "000102030405060708090A0B0C0D0E0F1011121314151617";
constexpr std::string_view kKek256 = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

// Wrapping adds 8 bytes, so a 16-byte key arrives as 24 bytes and a 32-byte key as 40. The cases
// pair each size of wrapping key with keys no longer than itself.
TEST(EncryptedCrypto, KeyUnwrapMatchesRfc3394) {
  struct Case {
    std::string_view kek, key, wrapped;
  };
  const Case cases[] = {
      {kKek128, "00112233445566778899AABBCCDDEEFF", "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
      {kKek192, "00112233445566778899AABBCCDDEEFF", "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
      {kKek256, "00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
      {kKek192, "00112233445566778899AABBCCDDEEFF0001020304050607",
       "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
      {kKek256, "00112233445566778899AABBCCDDEEFF0001020304050607",
       "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
      {kKek256, "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
       "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
  };
  for (const auto& c : cases) {
    auto key = aes_key_unwrap(hex(c.kek), hex(c.wrapped));
    ASSERT_TRUE(key.has_value()) << c.wrapped;
    EXPECT_EQ(std::vector<std::uint8_t>(key->bytes().begin(), key->bytes().end()), hex(c.key)) << c.wrapped;
  }
}

// RFC 3394 unwrapping ends in an integrity check, which is what tells a wrong key or altered data
// from a good result. The other cases break the length rules, where the input cannot be processed
// at all.
TEST(EncryptedCrypto, KeyUnwrapRefusesWhatCannotBeAWrappedKey) {
  const auto wrapped = hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5");
  auto tampered = wrapped;
  // Flipping a single bit is enough, since the change spreads through the unwrapping rounds into
  // the value that is checked.
  tampered[10] ^= 1;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> kek, wrapped;
  };
  // The wrong key differs from the right one only in its last byte. Wrapped data comes in units of
  // 8 bytes, which excludes 15 and 20, and 8 bytes alone would hold the check value and no key. A
  // 20-byte key is no AES size.
  const Case cases[] = {
      {"wrong key", hex("000102030405060708090A0B0C0D0E0E"), wrapped},
      {"tampered", hex(kKek128), tampered},
      {"15 bytes", hex(kKek128), std::vector<std::uint8_t>(wrapped.begin(), wrapped.begin() + 15)},
      {"20 bytes", hex(kKek128), std::vector<std::uint8_t>(wrapped.begin(), wrapped.begin() + 20)},
      {"8 bytes", hex(kKek128), std::vector<std::uint8_t>(wrapped.begin(), wrapped.begin() + 8)},
      {"kek of 20 bytes", std::vector<std::uint8_t>(20, 1), wrapped},
  };
  for (const auto& c : cases) EXPECT_FALSE(aes_key_unwrap(c.kek, c.wrapped).has_value()) << c.what;
}

TEST(EncryptedCrypto, Pbkdf2MatchesRfc6070AndRfc7914) {
  struct Case {
    Pbkdf2Digest digest;
    std::string password, salt;
    std::uint32_t iterations;
    std::string_view derived;
  };
  // The zero-byte case gives explicit lengths, 9 and 5, because a plain literal would stop at
  // "pass" and "sa".
  const Case cases[] = {
      {Pbkdf2Digest::Sha1, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {Pbkdf2Digest::Sha1, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {Pbkdf2Digest::Sha1, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {Pbkdf2Digest::Sha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {Pbkdf2Digest::Sha1, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      {Pbkdf2Digest::Sha256, "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e3"
       "0bd509112041d3a19783"},
      // 0 iterations derive what 1 does.
      {Pbkdf2Digest::Sha1, "password", "salt", 0, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
  };
  for (const auto& c : cases) {
    // The size of the buffer decides how much is derived, and the vectors vary it: 25 bytes need a
    // second SHA-1 block of 20, 64 bytes take two whole SHA-256 blocks, and 16 bytes use only part
    // of one block.
    std::vector<std::uint8_t> out(c.derived.size() / 2);
    ASSERT_TRUE(pbkdf2_hmac(c.digest, bytes(c.password), bytes(c.salt), c.iterations, out).has_value());
    EXPECT_EQ(to_hex(out), c.derived) << c.password << " x" << c.iterations;
  }
}

TEST(EncryptedCrypto, BlockDecryptionMatchesFips197) {
  const auto plaintext = hex("00112233445566778899aabbccddeeff");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {kKek128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {kKek192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {kKek256, "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& [key, ciphertext] : cases) {
    AesBlock block;
    // The block is decrypted in place, so it is filled with ciphertext first and holds the
    // plaintext after the call.
    std::ranges::copy(hex(ciphertext), block.begin());
    ASSERT_TRUE(decrypt_ecb_block(hex(key), block).has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.end()), plaintext) << key;
  }
  // The refusal is an error value that states the key's length in bytes, not in bits.
  AesBlock block{};
  auto refused = decrypt_ecb_block(std::vector<std::uint8_t>(40, 7), block);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "unsupported AES key length: 40 bytes");
}

// SP 800-38A F.2.6, cut into chunks at every possible block boundary: the chaining value carried
// from chunk to chunk gives the bytes of one whole decryption.
TEST(EncryptedCrypto, CbcChunksDecryptLikeOneBuffer) {
  const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = hex("000102030405060708090a0b0c0d0e0f");
  const auto ciphertext = hex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fc"
      "da6c19078c6a9d1b");
  const auto plaintext = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
      "ad2b417be66c3710");
  // The 64 bytes of ciphertext give five splits: 0, 16, 32, 48 and 64. The first and last pass an
  // empty chunk, which must succeed and leave the chaining value as it was.
  for (std::size_t first = 0; first <= ciphertext.size(); first += 16) {
    // Decryption overwrites the buffer, so each split needs a fresh copy of the ciphertext.
    auto buffer = ciphertext;
    AesBlock chaining;
    std::ranges::copy(iv, chaining.begin());
    ASSERT_TRUE(decrypt_cbc_chunk(std::span(buffer).first(first), key, chaining).has_value());
    ASSERT_TRUE(decrypt_cbc_chunk(std::span(buffer).subspan(first), key, chaining).has_value());
    EXPECT_EQ(buffer, plaintext) << "split at " << first;
    // After a call the chaining value is the last ciphertext block, ready for the next chunk. It
    // is compared with the untouched original because the buffer holds plaintext by now.
    EXPECT_TRUE(std::equal(chaining.begin(), chaining.end(), ciphertext.end() - 16));
  }

  // A trailing partial block stays as it is.
  auto buffer = ciphertext;
  // 40 bytes are two whole blocks and 8 bytes over: the first 32 must come out as plaintext and
  // the last 8 must still be ciphertext.
  buffer.resize(40);
  AesBlock chaining;
  std::ranges::copy(iv, chaining.begin());
  ASSERT_TRUE(decrypt_cbc_chunk(buffer, key, chaining).has_value());
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 32, plaintext.begin()));
  EXPECT_TRUE(std::equal(buffer.begin() + 32, buffer.end(), ciphertext.begin() + 32));

  // The 40 in the message is the key's length; the buffer merely happens to have the same size.
  auto refused = decrypt_cbc_chunk(buffer, std::vector<std::uint8_t>(40, 7), chaining);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "unsupported AES key length: 40 bytes");
}

TEST(EncryptedCrypto, Pkcs7Padding) {
  // Pads the tail in front with 0xAA to 32 bytes, so the length expected after stripping n bytes
  // is 32 - n: 31 for one byte, 29 for three. The tail must not be longer than 32 bytes, or the
  // subtraction wraps around.
  auto block_ending = [](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> out(32 - tail.size(), 0xAA);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> buffer;
    std::optional<std::size_t> length;
  };
  // A buffer of nothing but padding is valid and leaves 0 bytes, unlike an empty buffer, which is
  // refused. Seventeen bytes of 17 agree with each other but exceed the 16-byte block. In 2, 3, 3
  // the last byte asks for three equal bytes and the third from the end is a 2.
  const Case cases[] = {
      {"one byte", block_ending({1}), 31},
      {"three bytes", block_ending({3, 3, 3}), 29},
      {"a whole block", block_ending(std::vector<std::uint8_t>(16, 16)), 16},
      {"only padding", std::vector<std::uint8_t>(16, 16), 0},
      {"empty", {}, std::nullopt},
      {"last byte 0", block_ending({0}), std::nullopt},
      {"last byte 17", block_ending(std::vector<std::uint8_t>(17, 17)), std::nullopt},
      {"longer than the buffer", {2}, std::nullopt},
      {"bytes that differ", block_ending({2, 3, 3}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto length = strip_pkcs7_padding(c.buffer);
    if (c.length) {
      ASSERT_TRUE(length.has_value()) << c.what;
      EXPECT_EQ(*length, *c.length) << c.what;
    } else {
      ASSERT_FALSE(length.has_value()) << c.what;
      EXPECT_EQ(length.error().display(), "encrypted backup data has invalid padding") << c.what;
    }
  }
}

// The unit is picked before rounding, so 1048575 bytes are still KB and round up to 1024 KB, not
// 1.0 MB. Small amounts show one decimal, while 100 KB shows none. TB is the largest unit, so the
// highest 64-bit count, just under 2^64, is divided by 2^40 and rounds to 16777216 TB.
TEST(EncryptedCrypto, FormatBytes) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {102400, "100 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {3145720, "3.0 MB"},
      {1ULL << 40, "1.0 TB"},
      {1ULL << 50, "1024 TB"},
      {~0ULL, "16777216 TB"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(format_bytes(count), text) << count;
}

}  // namespace
}  // namespace corvane::sms_ingest::encrypted_backup
