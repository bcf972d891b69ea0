// The keybag record stream: how records are split, where each tag goes, and which streams and
// attribute sets are refused. The password derivation itself is checked end to end against the
// generated backups (encrypted_files_test.cpp).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "corvane/sms_ingest/encrypted_backup/keybag.hpp"

namespace corvane::sms_ingest::encrypted_backup {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

struct Record {
  std::string_view tag;
  Bytes value;
};

Bytes stream(std::initializer_list<Record> records) {
  Bytes out;
  for (const auto& r : records) {
    out.insert(out.end(), r.tag.begin(), r.tag.end());
    const Bytes length = be32(static_cast<std::uint32_t>(r.value.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), r.value.begin(), r.value.end());
  }
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Keybag level, then class keys 3 and 1 (descending, as phones list them).
Bytes sound_keybag() {
  return stream({{"VERS", be32(3)},
                 {"UUID", text("keybag-uuid-0001")},
                 {"WRAP", be32(0)},
                 {"SALT", text("salt")},
                 {"ITER", be32(10)},
                 {"DPIC", be32(20)},
                 {"DPSL", text("dpsl")},
                 {"UUID", text("class-uuid-00003")},
                 {"CLAS", be32(3)},
                 {"WRAP", be32(2)},
                 {"KTYP", be32(0)},
                 {"WPKY", text("wrapped key three")},
                 {"UUID", text("class-uuid-00001")},
                 {"CLAS", be32(1)},
                 {"WRAP", be32(3)},
                 {"WPKY", text("wrapped key one")}});
}

TEST(EncryptedKeybag, ParsesKeybagLevelAndClassKeys) {
  auto keybag = Keybag::parse(sound_keybag());
  ASSERT_TRUE(keybag.has_value()) << keybag.error().display();
  EXPECT_EQ(keybag->attributes.at("UUID"), text("keybag-uuid-0001"));
  EXPECT_EQ(keybag->attributes.at("WRAP"), be32(0));
  EXPECT_EQ(keybag->attributes.at("DPIC"), be32(20));
  // KTYP stood inside a class key; unknown tags always go to the keybag level.
  EXPECT_EQ(keybag->attributes.at("KTYP"), be32(0));
  ASSERT_EQ(keybag->class_keys.size(), 2u);
  const auto& one = keybag->class_keys.begin()->second;  // ascending by class
  EXPECT_EQ(keybag->class_keys.begin()->first, 1u);
  EXPECT_EQ(one.wrap, 3u);
  EXPECT_EQ(one.wrapped_key, text("wrapped key one"));
  EXPECT_FALSE(one.key.has_value());
  EXPECT_EQ(keybag->class_keys.at(3).wrapped_key, text("wrapped key three"));
  EXPECT_EQ(keybag->class_keys.at(3).wrap, 2u);
}

TEST(EncryptedKeybag, RecordPlacementRules) {
  // Class numbers are big-endian; a later class key of the same class replaces the earlier one,
  // a later WPKY the earlier WPKY, and the last occurrence of a keybag-level tag wins.
  auto keybag = Keybag::parse(stream({{"UUID", text("k")},
                                      {"WRAP", be32(0)},
                                      {"CLAS", be32(9)},  // before any class key: an attribute
                                      {"WPKY", text("outside")},
                                      {"UUID", text("a")},
                                      {"CLAS", be32(0x0102)},
                                      {"WPKY", text("first")},
                                      {"WPKY", text("second")},
                                      {"TAG1", text("inside a")},
                                      {"UUID", text("b")},
                                      {"CLAS", be32(0x0102)},
                                      {"WRAP", be32(2)},
                                      {"WPKY", text("replacement")},
                                      {"TAG1", text("inside b")}}));
  ASSERT_TRUE(keybag.has_value()) << keybag.error().display();
  ASSERT_EQ(keybag->class_keys.size(), 1u);
  EXPECT_EQ(keybag->class_keys.at(258).wrapped_key, text("replacement"));
  EXPECT_EQ(keybag->class_keys.at(258).wrap, 2u);
  EXPECT_EQ(keybag->attributes.at("CLAS"), be32(9));
  EXPECT_EQ(keybag->attributes.at("WPKY"), text("outside"));
  EXPECT_EQ(keybag->attributes.at("TAG1"), text("inside b"));
}

TEST(EncryptedKeybag, FirstWrapBelongsToTheKeybagEvenInsideAClassKey) {
  auto keybag = Keybag::parse(stream({{"UUID", text("k")},
                                      {"SALT", text("s")},
                                      {"UUID", text("a")},
                                      {"CLAS", be32(4)},
                                      {"WRAP", be32(2)},
                                      {"WPKY", text("wrapped")},
                                      {"UUID", text("b")},
                                      {"CLAS", be32(5)},
                                      {"WRAP", be32(2)}}));
  ASSERT_TRUE(keybag.has_value()) << keybag.error().display();
  EXPECT_EQ(keybag->attributes.at("WRAP"), be32(2));
  EXPECT_EQ(keybag->class_keys.at(4).wrap, 0u);  // stays locked: asking for class 4 is refused
  EXPECT_EQ(keybag->class_keys.at(5).wrap, 2u);
  auto refused = keybag->unwrap_key_for_class(4, Bytes(40, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "incorrect backup password");
}

// Thousands of records are a damaged keybag, not class keys that a right password fails to unwrap.
TEST(EncryptedKeybag, AKeybagOfTooManyRecordsIsDamaged) {
  Bytes many = sound_keybag();
  for (std::size_t i = 0; i < 200'000; ++i) many = cat(std::move(many), stream({{"PAD!", Bytes{}}}));
  auto refused = Keybag::parse(many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "manifest.plist contains an invalid backup keybag: the backup's keybag is damaged: it holds more than "
            "1000 records");
  // A keybag at the limit reads.
  Bytes at_limit = sound_keybag();
  for (std::size_t i = 16; i < kMaxKeybagRecords; ++i) at_limit = cat(std::move(at_limit), stream({{"PAD!", Bytes{}}}));
  EXPECT_TRUE(Keybag::parse(at_limit).has_value());
}

TEST(EncryptedKeybag, EmptyStreamIsAnEmptyKeybag) {
  auto keybag = Keybag::parse({});
  ASSERT_TRUE(keybag.has_value());
  EXPECT_TRUE(keybag->attributes.empty());
  EXPECT_TRUE(keybag->class_keys.empty());
  auto unlocked = keybag->unlock_with_passphrase(text("anything"));
  ASSERT_FALSE(unlocked.has_value());
  EXPECT_EQ(unlocked.error().display(), "manifest.plist is missing required field BackupKeyBag.DPSL");
}

TEST(EncryptedKeybag, BrokenStreamsAreRefused) {
  const Bytes sound = sound_keybag();
  Bytes overrun = sound;
  overrun.resize(overrun.size() - 1);  // the last record's length now runs past the end
  struct Case {
    const char* what;
    Bytes stream;
  };
  const Case cases[] = {
      {"length past the end", overrun},
      {"one trailing byte", cat(sound, {'W'})},
      {"seven trailing bytes", cat(sound, {'W', 'P', 'K', 'Y', 0, 0, 0})},
      {"class key without CLAS, closed by UUID",
       stream({{"UUID", text("k")}, {"UUID", text("a")}, {"WPKY", text("w")}, {"UUID", text("b")}, {"CLAS", be32(1)}})},
      {"class key without CLAS at the end", stream({{"UUID", text("k")}, {"UUID", text("a")}, {"WPKY", text("w")}})},
      {"CLAS of 3 bytes", stream({{"UUID", text("k")}, {"UUID", text("a")}, {"CLAS", {0, 0, 1}}})},
      {"class WRAP of 5 bytes", stream({{"UUID", text("k")},
                                        {"WRAP", be32(0)},
                                        {"UUID", text("a")},
                                        {"CLAS", be32(1)},
                                        {"WRAP", {0, 0, 0, 0, 2}}})},
  };
  for (const auto& c : cases) {
    auto keybag = Keybag::parse(c.stream);
    ASSERT_FALSE(keybag.has_value()) << c.what;
    EXPECT_EQ(keybag.error().display(), "manifest.plist contains an invalid backup keybag") << c.what;
  }
}

TEST(EncryptedKeybag, DerivationAttributesAreCheckedInOrder) {
  const Record dpsl{"DPSL", text("dpsl")}, dpic{"DPIC", be32(1)}, salt{"SALT", text("salt")}, iter{"ITER", be32(1)};
  struct Case {
    const char* what;
    Bytes stream;
    std::string error;
  };
  const Case cases[] = {
      {"no DPSL", stream({dpic, salt, iter}), "manifest.plist is missing required field BackupKeyBag.DPSL"},
      {"no DPIC", stream({dpsl, salt, iter}), "manifest.plist is missing required field BackupKeyBag.DPIC"},
      {"no SALT", stream({dpsl, dpic, iter}), "manifest.plist is missing required field BackupKeyBag.SALT"},
      // The look-ups come before the length checks.
      {"no ITER, short DPIC", stream({dpsl, {"DPIC", {0, 1}}, salt}),
       "manifest.plist is missing required field BackupKeyBag.ITER"},
      {"DPIC of 2 bytes", stream({dpsl, {"DPIC", {0, 1}}, salt, iter}),
       "manifest.plist contains an invalid backup keybag"},
      {"ITER of 5 bytes", stream({dpsl, dpic, salt, {"ITER", {0, 0, 0, 0, 1}}}),
       "manifest.plist contains an invalid backup keybag"},
  };
  for (const auto& c : cases) {
    auto keybag = Keybag::parse(c.stream);
    ASSERT_TRUE(keybag.has_value()) << c.what;
    auto unlocked = keybag->unlock_with_passphrase(text("pw"));
    ASSERT_FALSE(unlocked.has_value()) << c.what;
    EXPECT_EQ(unlocked.error().display(), c.error) << c.what;
  }
}

// The counts come from the backup. One beyond kMaxKeybagIterations is a damaged keybag, refused
// before any derivation: a count of 2^32 - 1 would derive for half an hour, and an acceptable DPIC
// must not be derived before an absurd ITER is seen. (Unfixed, each case runs for that long.)
TEST(EncryptedKeybag, IterationCountsBeyondTheLimitAreRefusedBeforeAnyDerivation) {
  const Record dpsl{"DPSL", text("dpsl")}, salt{"SALT", text("salt")};
  struct Case {
    const char* what;
    std::uint32_t dpic;
    std::uint32_t iter;
  };
  const Case cases[] = {
      {"DPIC of 2^32 - 1", 0xFFFFFFFF, 1},
      {"ITER of 2^32 - 1", 1, 0xFFFFFFFF},
      {"DPIC one over the limit", kMaxKeybagIterations + 1, 1},
      {"ITER one over the limit", 1, kMaxKeybagIterations + 1},
      {"DPIC at the limit, ITER of 2^32 - 1", kMaxKeybagIterations, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    auto keybag = Keybag::parse(stream({dpsl, {"DPIC", be32(c.dpic)}, salt, {"ITER", be32(c.iter)}}));
    ASSERT_TRUE(keybag.has_value()) << c.what;
    auto unlocked = keybag->unlock_with_passphrase(text("pw"));
    ASSERT_FALSE(unlocked.has_value()) << c.what;
    EXPECT_EQ(unlocked.error().display(), "manifest.plist contains an invalid backup keybag") << c.what;
  }
}

// Without a password-wrapped class key any password "unlocks"; the wrong one shows only when a
// locked class is asked for.
TEST(EncryptedKeybag, KeybagWithoutPasswordWrappedClassesUnlocksWithAnyPassword) {
  auto keybag = Keybag::parse(stream({{"UUID", text("k")},
                                      {"WRAP", be32(0)},
                                      {"DPSL", text("dpsl")},
                                      {"DPIC", be32(1)},
                                      {"SALT", text("salt")},
                                      {"ITER", be32(1)},
                                      {"UUID", text("a")},
                                      {"CLAS", be32(3)},
                                      {"WRAP", be32(1)},
                                      {"WPKY", Bytes(40, 1)}}));
  ASSERT_TRUE(keybag.has_value());
  ASSERT_TRUE(keybag->unlock_with_passphrase(text("whatever it is")).has_value());
  EXPECT_FALSE(keybag->class_keys.at(3).key.has_value());

  auto locked = keybag->unwrap_key_for_class(3, Bytes(40, 0));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().display(), "incorrect backup password");
  auto absent = keybag->unwrap_key_for_class(4, Bytes(40, 0));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().display(), "backup keybag is missing class key 4");
}

}  // namespace
}  // namespace corvane::sms_ingest::encrypted_backup
