// Verification against keys and signatures made by the minisign tool.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/common/temp_dir.hpp"
#include "corvane/updater/minisign.hpp"
#include "corvane/updater_test_support/signing.hpp"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKeys;

// The tests share two key pairs, made once for the suite, while each test has its own folder. The
// second pair serves to try a genuine signature under the wrong key.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new MinisignKeys();
    other_keys_ = new MinisignKeys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_keys_;
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Uses EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns a
  // value; after a failure the test goes on with a default key.
  static MinisignPublicKey key_of(const MinisignKeys& keys) {
    auto key = parse_minisign_public_key(keys.public_key());
    EXPECT_TRUE(key.has_value()) << (key ? "" : key.error());
    return key.value_or(MinisignPublicKey{});
  }

  // The "unreadable: " prefix keeps a parse failure from matching the exact verification messages
  // that the tests compare.
  static std::expected<void, std::string> verify(const MinisignKeys& keys, const std::string& signature_text,
                                                 const std::string& bytes) {
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return std::unexpected("unreadable: " + signature.error());
    return verify_minisign(key_of(keys), *signature, bytes);
  }

  static MinisignKeys* keys_;
  static MinisignKeys* other_keys_;
  TempDir folder = TempDir::create().value();
  // The zero byte is added as its own string because construction from a literal would end there.
  // With the 0xff byte it shows that content is treated as binary.
  const std::string package = std::string("#!/bin/sh\necho new\n") + std::string(1, '\0') + "\xff binary tail";
};

MinisignKeys* Minisign::keys_ = nullptr;
MinisignKeys* Minisign::other_keys_ = nullptr;

TEST_F(Minisign, PrehashedAndLegacySignaturesOfTheToolVerify) {
  const fs::path file = write("corvane", package);
  for (bool legacy : {false, true}) {
    const std::string text = keys_->sign(file, legacy);
    auto signature = parse_minisign_signature(text);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "corvane update test");
    EXPECT_TRUE(verify(*keys_, text, package).has_value()) << (legacy ? "legacy" : "prehashed");
  }
}

TEST_F(Minisign, TheKeyReadsAloneOrAsTheToolsPublicKeyFile) {
  auto from_file = parse_minisign_public_key(keys_->public_key_file_text());
  ASSERT_TRUE(from_file.has_value()) << from_file.error();
  EXPECT_EQ(from_file->key, key_of(*keys_).key);
  EXPECT_EQ(from_file->key_id, key_of(*keys_).key_id);

  // In turn: no key line, text that is not base64, a key without its first four characters (three
  // bytes, the algorithm among them), and two key lines.
  for (const std::string& text : {std::string(), std::string("not base64!"), keys_->public_key().substr(4),
                                  keys_->public_key() + "\n" + other_keys_->public_key()}) {
    EXPECT_FALSE(parse_minisign_public_key(text).has_value()) << text;
  }
}

TEST_F(Minisign, ChangedFilesOtherKeysAndChangedCommentsAreRefused) {
  const fs::path file = write("corvane", package);
  for (bool legacy : {false, true}) {
    const std::string text = keys_->sign(file, legacy);

    std::string changed = package;
    // One flipped bit leaves the length as it was; the next case changes the length instead.
    changed[changed.size() / 2] ^= 0x01;
    EXPECT_EQ(verify(*keys_, text, changed).error(), "the signature does not match the file");
    EXPECT_EQ(verify(*keys_, text, package + "x").error(), "the signature does not match the file");

    EXPECT_EQ(verify(*other_keys_, text, package).error(), "the signature was made with a different key");

    // The other key's signature, relabelled with this key's id, still fails on the key itself.
    auto foreign = parse_minisign_signature(other_keys_->sign(file, legacy)).value();
    // With the ids equal, check_key passes, so the refusal must come from the signature check.
    foreign.key_id = key_of(*keys_).key_id;
    EXPECT_FALSE(verify_minisign(key_of(*keys_), foreign, package).has_value());

    std::string comment_changed = text;
    // Same length, one letter different. The file's signature does not cover the comment and still
    // matches, so the error must come from the second check.
    comment_changed.replace(comment_changed.find("update test"), 11, "update best");
    EXPECT_EQ(verify(*keys_, comment_changed, package).error(), "the trusted comment's signature does not match");
  }
}

TEST_F(Minisign, TextsThatAreNotSignatureFilesAreRefused) {
  const std::string text = keys_->sign(write("corvane", package));
  const std::size_t second_line = text.find('\n') + 1;
  // Only two characters change, so the line still decodes to 74 bytes and reaches the algorithm
  // test.
  std::string unknown_algorithm = text;
  // "RU" starts base64 of "ED"; "RW" of "Ed"; "Rk" of "Fd".
  unknown_algorithm.replace(second_line, 2, "Rk");
  // rfind matters: "untrusted comment" also contains the phrase, and the last match is the trusted
  // line. The cases are an empty text, the first two lines alone, the text without its first line,
  // an unknown algorithm, and a foreign character inside the base64.
  for (const std::string& bad : {std::string(), text.substr(0, text.rfind("trusted comment")), text.substr(second_line),
                                 unknown_algorithm, std::string(text).insert(second_line + 10, "*")}) {
    EXPECT_FALSE(parse_minisign_signature(bad).has_value()) << bad;
  }
  // Windows line ends are still the same four lines.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify(*keys_, crlf, package).has_value());
}

}  // namespace
}  // namespace corvane::updater
