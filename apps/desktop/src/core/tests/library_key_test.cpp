/*
 * Checks how the library's encryption key is derived from an install identifier kept in a small
 * JSON record, and how an existing library is opened with it. local_store_key_hex_in reads the
 * record, or creates or completes it, and the key must equal library_key_for_install_id of the
 * identifier then on disk. The tests therefore prepare the file, derive, and read it back to
 * compare. The last tests take the same path through an application handle. Each fixture test
 * works in a temporary folder of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "corvane/common/temp_dir.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/test_support/fake_app.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// Binary mode keeps the bytes as they are, which the exact comparisons of the record rely on. A
// file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content, and the temporary stream is closed at the end of the statement, so a
// following read sees it all. It does not create folders, which is why tests call
// create_directories first.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The fixed 4 is the version digit, and [89ab] holds the variant bits of a random UUID. Upper-case
// digits do not match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

class LibraryKeyTest : public ::testing::Test {
 protected:
  // Must stay the first member, since the paths below are built from it in order of declaration.
  TempDir temp = *TempDir::create("library-key-");
  // Only a path: the folder does not exist until a test or the derivation creates it.
  fs::path app_data = temp.path() / "com.corvane.desktop";
  fs::path install_file = app_data / "app-install.json";
};

// The digest is written out as a constant so that a change to the prefix, suffix or hash fails
// here. Such a change would give every install a different key, and libraries already encrypted
// could no longer be opened.
TEST(LibraryKey, DerivesFromTheInstallIdAsDocumented) {
  // sha256("corvane-desktop-library-key:123e4567-e89b-42d3-a456-426614174000:sqlcipher-raw-key-v1"),
  // computed with sha256sum.
  EXPECT_EQ(library_key_for_install_id("123e4567-e89b-42d3-a456-426614174000"),
            "c5a048c32bcc59da48886b18c074fbcded67540043c439186be9d3399a29ca56");
}

TEST(LibraryKey, RandomIdsAreVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = random_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    seen.insert(id);
  }
  // A repeated id would leave the set smaller than 64. With 122 random bits in each, a chance
  // repeat is out of the question in practice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(LibraryKeyTest, FirstDerivationCreatesTheIdentifierAndLaterOnesReuseIt) {
  auto first = local_store_key_hex_in(app_data);
  ASSERT_TRUE(first.has_value()) << first.error();
  std::string text = read_file(install_file);
  Json record = Json::parse(text);
  ASSERT_EQ(record.size(), 1u);
  std::string id = record["appInstallId"];
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
  // Pretty-printed with two spaces and no line break at the end.
  EXPECT_EQ(text, "{\n  \"appInstallId\": \"" + id + "\"\n}");
  // Ties the returned key to the identifier on disk, not to one that was generated but never
  // stored.
  EXPECT_EQ(*first, library_key_for_install_id(id));
  EXPECT_TRUE(std::regex_match(*first, std::regex("^[0-9a-f]{64}$")));

  auto second = local_store_key_hex_in(app_data);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  // The second derivation leaves the record byte for byte as it was.
  EXPECT_EQ(read_file(install_file), text);
  // The identifier is as good as the key: the file is the owner's alone.
  struct stat info {};
  ASSERT_EQ(::stat(install_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LibraryKeyTest, MissingOrBlankIdentifierIsReplacedAndOtherMembersKept) {
  fs::create_directories(app_data);
  // An absent, blank or null identifier counts as not yet assigned and gets a new one. `note`
  // stands for a member this code does not know, which has to survive the rewrite.
  for (const char* stored : {R"({"note":"x"})", R"({"note":"x","appInstallId":""})",
                             R"({"note":"x","appInstallId":" \t "})", R"({"note":"x","appInstallId":null})"}) {
    SCOPED_TRACE(stored);
    // Written anew in each round, because the round before left a valid identifier behind.
    write_file(install_file, stored);
    auto key = local_store_key_hex_in(app_data);
    ASSERT_TRUE(key.has_value()) << key.error();
    Json record = Json::parse(read_file(install_file));
    EXPECT_EQ(record["note"], "x");
    std::string id = record["appInstallId"];
    EXPECT_TRUE(std::regex_match(id, kUuidV4));
    EXPECT_EQ(*key, library_key_for_install_id(id));
  }
}

// The key equals that of the unpadded identifier in the derivation test, so the spaces do not
// enter the hash, and the file keeps them.
TEST_F(LibraryKeyTest, PaddedIdentifierIsUsedTrimmedAndNotRewritten) {
  fs::create_directories(app_data);
  const std::string stored = R"({"appInstallId": "  123e4567-e89b-42d3-a456-426614174000 "})";
  write_file(install_file, stored);
  auto key = local_store_key_hex_in(app_data);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(*key, "c5a048c32bcc59da48886b18c074fbcded67540043c439186be9d3399a29ca56");
  EXPECT_EQ(read_file(install_file), stored);
}

// Unlike null, an identifier of the wrong type is an error and not a reason to assign a new one.
// Overwriting the record would change the key and cut the user off from an existing library.
TEST_F(LibraryKeyTest, UnreadableRecordIsAnErrorAndStaysUnchanged) {
  fs::create_directories(app_data);
  for (const char* stored : {"{not json", "[1,2]", R"({"appInstallId": 42})", ""}) {
    SCOPED_TRACE(stored);
    write_file(install_file, stored);
    auto key = local_store_key_hex_in(app_data);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().starts_with("Could not parse " + install_file.string() + ": ")) << key.error();
    EXPECT_EQ(read_file(install_file), stored);
  }
}

TEST_F(LibraryKeyTest, RacingDerivationsCreateOneIdentifier) {
  constexpr int kThreads = 16;
  // Sized in advance, so each thread writes only to its own element and no lock is needed.
  std::vector<std::string> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto key = local_store_key_hex_in(app_data);
      // An error is stored as text, so the comparison below fails and prints it.
      keys[i] = key ? *key : "error: " + key.error();
    });
  }
  for (auto& thread : threads) thread.join();
  std::string id = Json::parse(read_file(install_file))["appInstallId"];
  // It does not matter which thread created the record: all 16 keys must derive from the one
  // identifier that ended up on disk.
  for (const std::string& key : keys) EXPECT_EQ(key, library_key_for_install_id(id));
  // Nothing but the record is left behind (no temporary files).
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(app_data)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(LibraryKeyTest, OpenExistingLibrary) {
  FakeApp app(app_data);
  // No library: nothing, but the identifier now exists.
  auto none = open_existing_local_library(app);
  ASSERT_TRUE(none.has_value()) << none.error();
  // Two layers: the outer result says the call succeeded, the inner optional that there was no
  // library to open.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(fs::exists(install_file));
  EXPECT_FALSE(fs::exists(app_data / "library.sqlite3"));

  // A library made with the derived key opens.
  std::string key = *local_store_key_hex(app);
  ASSERT_TRUE(store::open_library_encrypted(app_data / "library.sqlite3", key).has_value());
  auto opened = open_existing_local_library(app);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->has_value());

  // With another identifier the library cannot be read; the error names neither key.
  write_file(install_file, R"({"appInstallId":"123e4567-e89b-42d3-a456-426614174000"})");
  auto refused = open_existing_local_library(app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("sqlite error: ")) << refused.error();
  EXPECT_EQ(refused.error().find(key), std::string::npos);
  // These are the first digits of the key belonging to the identifier just written, as given in
  // the derivation test.
  EXPECT_EQ(refused.error().find("c5a048c32bcc"), std::string::npos);
}

// The same failure is worded differently by the two calls: the key function puts its own sentence
// before the reason, while opening the library passes on the bare reason.
TEST(LibraryKeyErrors, UnresolvedFolderIsNamed) {
  FakeApp app;  // no application-data folder
  EXPECT_EQ(local_store_key_hex(app).error(), "Could not resolve the app data directory: no home folder");
  EXPECT_EQ(open_existing_local_library(app).error(), "no home folder");
}

}  // namespace
}  // namespace corvane::app
