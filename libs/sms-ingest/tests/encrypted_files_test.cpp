// Unlocking generated encrypted backups and decrypting their files, checked against what the
// independent generator wrote (its keys, plaintexts and SHA-256 hashes).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "corvane/common/sqlite.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/encrypted_backup/files.hpp"
#include "corvane/sms_ingest/encrypted_backup/unlock.hpp"
#include "encrypted_test_support.hpp"

// While set, every read() of this program returns at most that many bytes, as reads from pipes,
// network shares and some FUSE file systems do. Off, it passes straight through.
namespace {
// Zero means no cap. It is atomic because the override below runs on whichever thread calls
// read(), and it holds for the whole process, so a test that sets it has to set it back to zero.
std::atomic<std::size_t> g_read_cap{0};
}
// C linkage and libc's exact signature let this definition take the place of libc's read() for the
// code under test as well, not only for calls made in this file.
extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  using ReadFn = ssize_t (*)(int, void*, size_t);
  // RTLD_NEXT finds the next definition after this one, which is the real read(); calling read()
  // by name here would recurse without end. The lookup is done once, on the first call.
  static const auto real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
  // Loaded once, so that the comparison and the count passed on use the same value even if a test
  // changes the cap in between.
  const std::size_t cap = g_read_cap.load();
  // With a cap of 1000, a request for 4096 bytes becomes one for 1000, while a request for 16
  // stays at 16.
  return real(fd, buffer, cap != 0 && count > cap ? cap : count);
}

namespace corvane::sms_ingest::encrypted_backup {
namespace {

namespace fs = std::filesystem;
using testing::EncryptedBackupTest;
using testing::sha256_of;

// The blanks at both ends and the non-ASCII letter belong to the password: it has to reach the key
// derivation byte for byte, and the same text without the blanks is refused below.
constexpr const char* kPassword = " Pässwort 1 ";

// ---------------------------------------------------------------------------------------------
// Unlocking

using EncryptedUnlock = EncryptedBackupTest;

// Each row unlocks one folder with one password and checks two things: the stages announced on the
// way, which show how far unlocking got, and then either the error text or the decrypted
// Manifest.db.
TEST_F(EncryptedUnlock, CasesOfManifestPlistAndManifestDb) {
  const fs::path cases = generate_unlock_cases();
  // The three possible depths: refused before the keybag stage is announced, stopped during that
  // stage, or arrived at decrypting Manifest.db. A row that unlocks must have announced both
  // stages.
  const std::vector<std::string> none{}, first{"unlocking_keybag"}, both{"unlocking_keybag", "decrypting_manifest"};
  struct Case {
    std::string folder;
    std::string password;
    std::string error;  // empty: unlocks; ending in ": ": only the beginning is fixed
    std::vector<std::string> stages;
  };
  // The stages pin where a check sits as well as its message. A ManifestKey of 4 bytes is refused
  // before any stage, one with a bad class only after the keybag stage has begun, and a 40-byte
  // key only when it is put to use on Manifest.db. Moving a check earlier or later breaks its row
  // even if the text stays the same.
  const Case table[] = {
      {"sound", kPassword, "", both},
      {"manifest-db-padded", kPassword, "", both},
      {"manifest-db-empty", kPassword, "", both},
      {"sound", "wrong", "incorrect backup password", first},
      {"sound", "Pässwort 1", "incorrect backup password", first},  // the password is not trimmed
      {"manifest-key-4-bytes", kPassword, "manifest.plist contains an invalid ManifestKey", none},
      {"manifest-key-top-bit", kPassword, "manifest.plist contains an invalid ManifestKey", first},
      {"manifest-key-missing-class", kPassword, "backup keybag is missing class key 12", first},
      {"manifest-key-locked-class", kPassword, "incorrect backup password", first},
      {"manifest-key-unwrap-fails", kPassword, "wrapped backup key could not be unwrapped", first},
      {"manifest-key-40-byte-key", kPassword, "unsupported AES key length: 40 bytes", both},
      {"keybag-string", kPassword, "manifest.plist is missing required field BackupKeyBag", none},
      {"no-keybag", kPassword, "manifest.plist is missing required field BackupKeyBag", none},
      {"no-manifest-key", kPassword, "manifest.plist is missing required field ManifestKey", none},
      {"empty-keybag", kPassword, "manifest.plist is missing required field BackupKeyBag.DPSL", first},
      {"keybag-no-iter", kPassword, "manifest.plist is missing required field BackupKeyBag.ITER", first},
      {"keybag-overrun", kPassword, "manifest.plist contains an invalid backup keybag", none},
      {"manifest-plist-array", kPassword, "manifest.plist contains an invalid backup keybag", none},
      {"manifest-plist-garbage", kPassword, "plist error: ", none},
      {"no-manifest-plist", kPassword, "plist error: ", none},
      {"manifest-db-1000-bytes", kPassword, "encrypted backup data length is not aligned to AES blocks", both},
  };
  for (const auto& c : table) {
    // The folder alone would not identify the row, since "sound" is tried with three passwords.
    SCOPED_TRACE(c.folder + " with '" + c.password + "'");
    // The recorder adds to this list across calls, so without clearing it a row would also see the
    // stages of the rows before it.
    records_.clear();
    const fs::path backup = cases / c.folder;
    auto unlocked = unlock_backup(backup, c.password, recorder());
    // Compared before the outcome is looked at, so that rows expected to fail are held to their
    // stages too.
    EXPECT_EQ(stages(), c.stages);
    if (!c.error.empty()) {
      ASSERT_FALSE(unlocked.has_value());
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(unlocked.error().display().starts_with(c.error)) << unlocked.error().display();
      } else {
        EXPECT_EQ(unlocked.error().display(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
    EXPECT_EQ(unlocked->backup_dir, backup);
    // The plaintext keeps the encrypted file's length (padding included), privately, and without
    // a name in TMPDIR.
    const fs::path plain = unlocked->manifest_db.path();
    // Checked while the unlocked backup is still alive, so an empty folder means the copy has no
    // name there, not that it was already cleaned up.
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_EQ(testing::mode_of(plain), 0600u);
    EXPECT_EQ(fs::file_size(plain), fs::file_size(backup / "Manifest.db"));
    // An empty Manifest.db decrypts to an empty plaintext, which has no Files table to query.
    if (fs::file_size(plain) > 0) {
      auto db = unlocked->manifest_db.open_database();
      ASSERT_TRUE(db.has_value()) << db.error().message;
      // Reading a real table shows that the right key was used: a wrong one would yield bytes that
      // SQLite does not accept as a database.
      auto count = db->prepare("SELECT count(*) FROM Files");
      ASSERT_TRUE(count.has_value()) << count.error().message;
      // Both an error and a missing row become false here, and either ends the test before a
      // column is read from a row that is not there.
      ASSERT_TRUE(count->step().value_or(false));
      EXPECT_EQ(count->column_int64(0), 1);
    }
  }
}

// The real iteration count of the first derivation (10,000,000): a few seconds.
TEST_F(EncryptedUnlock, RealIterationCount) {
  // Only --dpic gets the large count. --iter stays at 1000, and the backup is limited to the
  // Messages database, so that the time goes into the derivation under test.
  const auto expected = generate_twin("slow", {"--dpic", "10000000", "--iter", "1000", "--only-sms", "--no-plain"});
  // Passing no progress callback, here and in the next call, also covers callers that do not want
  // any reports.
  auto unlocked = unlock_backup(root_ / "slow" / "encrypted", kPassword, nullptr);
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
  auto sms = decrypt_sms_db_to_temp_from_unlocked(*unlocked, nullptr);
  ASSERT_TRUE(sms.has_value()) << sms.error().display();
  // The hash can match only if the whole chain worked: password to class keys, class keys to
  // Manifest.db, and its record to the key of sms.db.
  EXPECT_EQ(sha256_of(sms->temp_file.path()), expected["files"]["sms.db"]["sha256"]);
}

using EncryptedTempFile = EncryptedBackupTest;

// The copy never has a name in TMPDIR: it is reached through its descriptor only, by name for
// plain reads and through open_database() for the engine, and is gone with the record.
TEST_F(EncryptedTempFile, TheCopyHasNoNameAndGoesWithItsRecord) {
  auto temp = TempFile::create();
  ASSERT_TRUE(temp.has_value()) << temp.error().display();
  EXPECT_EQ(testing::mode_of(temp->path()), 0600u);
  // Written first so that the second write is shorter than what it replaces. If write_all() did
  // not drop the old content, 15 of these 24 bytes would remain after "plaintext" and the hash
  // below would differ.
  ASSERT_TRUE(temp->write_all("an older, longer content", 24).has_value());
  ASSERT_TRUE(temp->write_all("plaintext", 9).has_value());
  EXPECT_TRUE(fs::is_empty(tmp_));
  TempFile moved = std::move(*temp);
  // The moved-from record has to give up its descriptor, seen here as an empty path; with two
  // owners it would be closed twice.
  EXPECT_TRUE(temp->path().empty());
  // Kept apart from the record, because the name is checked once more after the record has been
  // replaced.
  const fs::path name = moved.path();
  EXPECT_EQ(sha256_of(name), corvane::sha256_hex(std::string_view("plaintext")));

  // A database: the engine reads it by descriptor, and the connection outlives the record.
  auto source = corvane::sqlite::Connection::open_read_write(root_ / "source.db");
  ASSERT_TRUE(source.has_value());
  ASSERT_TRUE(source->exec("CREATE TABLE t (x); INSERT INTO t VALUES ('decrypted');").has_value());
  // Closed before its bytes are read back, so that the file on disk is complete.
  source->close();
  std::ifstream in(root_ / "source.db", std::ios::binary);
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(moved.write_all(bytes.data(), bytes.size()).has_value());
  auto db = moved.open_database();
  ASSERT_TRUE(db.has_value()) << db.error().message;
  // Assigning an empty record releases the copy while the connection stays open. The query that
  // follows therefore succeeds only if the connection holds on to the file by itself.
  moved = TempFile();
  EXPECT_FALSE(fs::exists(name));
  auto row = db->prepare("SELECT x FROM t");
  ASSERT_TRUE(row.has_value()) << row.error().message;
  ASSERT_TRUE(row->step().value_or(false));
  EXPECT_EQ(row->column_text(0), "decrypted");
  // Read-only: nothing is written, not even beside it.
  EXPECT_FALSE(db->exec("INSERT INTO t VALUES ('more')").has_value());
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// ---------------------------------------------------------------------------------------------
// Files

class EncryptedFiles : public EncryptedBackupTest {
 protected:
  // The base class goes first, since root_ and generate_twin() come from it. Every test then
  // starts with a freshly generated backup, already unlocked.
  void SetUp() override {
    EncryptedBackupTest::SetUp();
    expected_ = generate_twin("twin");
    backup_ = root_ / "twin" / "encrypted";
    auto unlocked = unlock_backup(backup_, kPassword, nullptr);
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests may
    // dereference unlocked_ without checking it.
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
    unlocked_.emplace(std::move(*unlocked));
  }
  void TearDown() override {
    // Released in the reverse order of SetUp, so that the decrypted manifest is let go before the
    // base class tears down.
    unlocked_.reset();
    EncryptedBackupTest::TearDown();
  }

  // The name must be one the generator wrote: on a const JSON object, operator[] does not insert a
  // missing key, it requires the key to exist.
  const nlohmann::json& file(const std::string& name) const { return expected_["files"][name]; }
  // A JSON null stands for a file that is looked up without naming a domain, and becomes nullopt.
  static std::optional<std::string> domain_of(const nlohmann::json& f) {
    return f["domain"].is_string() ? std::optional(f["domain"].get<std::string>()) : std::nullopt;
  }
  // Decrypts by the one-call route. The last two arguments place its progress: it starts at 0.5
  // and spans 0.25, so a finished file stands at 0.75, which the progress test relies on.
  DecryptResult<DecryptedBackupFile> to_temp(const std::string& name) {
    const auto& f = file(name);
    const auto domain = domain_of(f);
    return decrypt_backup_file_to_temp_from_unlocked(*unlocked_, f["relative_path"].get<std::string>(), domain,
                                                     recorder(), "test_stage", "Testing", 0.5, 0.25);
  }

  nlohmann::json expected_;
  fs::path backup_;
  // Optional because it can be filled only once SetUp has generated a backup. It holds the keybag
  // and the decrypted Manifest.db that the lookups go through.
  std::optional<UnlockedBackup> unlocked_;
};

// Takes every file by two routes, the one-call decryption to a temporary copy and the
// prepare-then-decrypt pair writing to a given path, and expects the same plaintext, source file
// and warnings from both.
TEST_F(EncryptedFiles, EveryFileDecryptsToTheGeneratorsPlaintext) {
  auto manifest = unlocked_->manifest_db.open_database();
  ASSERT_TRUE(manifest.has_value());
  for (const auto& [name, f] : expected_["files"].items()) {
    // Entries without a hash have no plaintext to compare with.
    if (!f.contains("sha256")) continue;
    SCOPED_TRACE(name);
    const std::string relative = f["relative_path"];
    const auto domain = domain_of(f);

    ::testing::internal::CaptureStderr();
    auto temp = to_temp(name);
    // The capture ends before an assertion can leave the test, since gtest allows only one capture
    // of stderr at a time.
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(temp.has_value()) << temp.error().display();
    EXPECT_EQ(sha256_of(temp->temp_file.path()), f["sha256"]);
    EXPECT_TRUE(fs::is_empty(tmp_));  // no name in the temporary folder
    EXPECT_EQ(testing::mode_of(temp->temp_file.path()), 0600u);
    // The source size is that of the encrypted file, which is not the length of the plaintext.
    EXPECT_EQ(temp->source_size, fs::file_size(temp->source_path));
    // Stored files lie one folder below the backup, so two steps up from the file lead back to it.
    EXPECT_EQ(temp->source_path.parent_path().parent_path(), backup_);

    // Through a kept-open connection, into a destination of the caller's.
    auto prepared = prepare_backup_file_from_unlocked(*unlocked_, &*manifest, relative, domain);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
    EXPECT_EQ(prepared->source_path, temp->source_path);
    // This size is what the record claims; the bytes really written are compared with f["size"]
    // further down, and the two may differ.
    EXPECT_EQ(prepared->expected_size, f["record_size"].get<std::uint64_t>());
    const fs::path destination = root_ / "out" / name;
    fs::create_directories(destination.parent_path());
    ::testing::internal::CaptureStderr();
    auto copy = decrypt_prepared_file_to_path(*prepared, destination);
    const std::string copy_warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(copy.has_value()) << copy.error().display();
    // The digest returned by the call and the hash of the file on disk are checked separately: the
    // first could be right although the wrong bytes were written.
    EXPECT_EQ(copy->sha256_hex, f["sha256"]);
    EXPECT_EQ(sha256_of(destination), f["sha256"]);
    EXPECT_EQ(copy->written_bytes, f["size"].get<std::uint64_t>());
    EXPECT_EQ(copy->encrypted_size, fs::file_size(prepared->source_path));

    // A plaintext whose size differs from its record's is written all the same, with a warning.
    const std::string warning =
        f["size"] == f["record_size"]
            ? ""
            : fmt::format("warning: decrypted file size mismatch for {}: expected {} bytes, wrote {} bytes\n",
                          display_path(prepared->source_path), f["record_size"].get<std::uint64_t>(),
                          f["size"].get<std::uint64_t>());
    // An exact comparison, so for matching sizes the empty string also demands that nothing else
    // was printed.
    EXPECT_EQ(warnings, warning);
    EXPECT_EQ(copy_warnings, warning);
  }
}

// Which record the lookup chose is told by content: the metadata's key is unwrapped, the file
// decrypted and its hash compared with the expected entry. An unknown domain is no error; like a
// missing one, it falls back to the smallest domain, here "shared-a".
TEST_F(EncryptedFiles, LookupPrefersTheDomainThenTheSmallestDomain) {
  struct Case {
    const char* relative_path;
    std::optional<std::string_view> domain;
    const char* expected_file;
  };
  const Case cases[] = {
      {"Library/Fixture/shared.txt", std::nullopt, "shared-a"},
      {"Library/Fixture/shared.txt", "ZDomain", "shared-z"},
      {"Library/Fixture/shared.txt", "NoSuchDomain", "shared-a"},
      {"Library/Fixture/media.jpg", "HomeDomain", "media-only"},
      {"  ~/Library/Fixture/aligned.bin ", "HomeDomain", "aligned"},  // normalized like the plain lookup
  };
  auto manifest = unlocked_->manifest_db.open_database();
  ASSERT_TRUE(manifest.has_value());
  for (const auto& c : cases) {
    auto metadata = query_backup_file_metadata_with_connection(*manifest, backup_, c.relative_path, c.domain);
    ASSERT_TRUE(metadata.has_value()) << c.relative_path << ": " << metadata.error().display();
    auto key = unlocked_->keybag.unwrap_key_for_class(metadata->protection_class, metadata->encryption_key);
    ASSERT_TRUE(key.has_value());
    const PreparedEncryptedBackupFile prepared{metadata->path, std::move(*key), 0, metadata->size};
    // Every round writes to the same path, so this also replaces the copy left by the round
    // before.
    auto copy = decrypt_prepared_file_to_path(prepared, root_ / "copy");
    ASSERT_TRUE(copy.has_value()) << copy.error().display();
    EXPECT_EQ(copy->sha256_hex, file(c.expected_file)["sha256"]) << c.relative_path;
  }
}

TEST_F(EncryptedFiles, BrokenRecordsAndFilesAreRefused) {
  // Errors about a missing record or key name the logical path below the backup folder, not the
  // name the file is stored under.
  const std::string fixture = display_path(backup_ / "Library/Fixture");
  struct Case {
    const char* name;
    std::string error;  // ending in ": ": only the beginning is fixed
  };
  // The rows fail at different depths: finding the record, reading its plist, unwrapping the key,
  // opening the stored file, and checking the length and padding of its data.
  const Case cases[] = {
      // The fileID would lead out of the backup folder: refused before it becomes a path.
      {"hostile-file-id", "Manifest.db file metadata plist is invalid"},
      {"null-file", "sqlite error: "},
      {"not-a-plist", "plist error: "},
      {"no-encryption-key", "Manifest.db file metadata for " + fixture + "/no-encryption-key is missing EncryptionKey"},
      {"size-negative", "Manifest.db file metadata plist is invalid"},
      {"class-too-big", "Manifest.db file metadata plist is invalid"},
      {"key-data-4-bytes", "Manifest.db file metadata plist is invalid"},
      {"padding-zero", "encrypted backup data has invalid padding"},
      {"padding-17", "encrypted backup data has invalid padding"},
      {"padding-mismatch", "encrypted backup data has invalid padding"},
      {"unaligned", "encrypted backup data length is not aligned to AES blocks"},
      {"locked-class", "incorrect backup password"},
      {"missing-class", "backup keybag is missing class key 12"},
      {"unwrap-fails", "wrapped backup key could not be unwrapped"},
      {"missing-on-disk", "filesystem error: "},
      {"folder-row", "Manifest.db does not contain metadata for " + fixture + "/folder-row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(file(c.name).is_object());
    auto temp = to_temp(c.name);
    ASSERT_FALSE(temp.has_value());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(temp.error().display().starts_with(c.error)) << temp.error().display();
    } else {
      EXPECT_EQ(temp.error().display(), c.error);
    }
  }
  auto manifest = unlocked_->manifest_db.open_database();
  ASSERT_TRUE(manifest.has_value());
  auto absent = query_backup_file_metadata_with_connection(*manifest, backup_, "Library/nothing", std::nullopt);
  ASSERT_FALSE(absent.has_value());
  // A file the backup simply does not have can be told from a damaged record without comparing
  // message texts.
  EXPECT_TRUE(absent.error().is_file_absent());
}

TEST_F(EncryptedFiles, ProgressPerChunk) {
  // 3 MiB + 5 bytes of plaintext: three whole 1 MiB chunks and a last one of 16 bytes.
  auto big = to_temp("big");
  ASSERT_TRUE(big.has_value()) << big.error().display();
  // Progress is measured in encrypted bytes. The 5 bytes after the third MiB are padded with 11
  // more to one AES block, which makes 3145728 + 16 = 3145744.
  const double length = 3.0 * 1024 * 1024 + 16;
  ASSERT_EQ(records_.size(), 4u);
  // The last two texts are equal because 16 more bytes do not show at one decimal place.
  const char* details[] = {"1.0 MB of 3.0 MB", "2.0 MB of 3.0 MB", "3.0 MB of 3.0 MB", "3.0 MB of 3.0 MB"};
  const double positions[] = {1 << 20, 2 << 20, 3 << 20, length};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records_[i].stage, "test_stage");
    EXPECT_EQ(records_[i].label, "Testing");
    EXPECT_EQ(records_[i].detail, details[i]) << i;
    // The first report is 0.5 + 0.25 * 1048576 / 3145744, about 0.5833; the last has position
    // equal to length and lands on 0.75.
    EXPECT_DOUBLE_EQ(records_[i].fraction, 0.5 + 0.25 * positions[i] / length) << i;
  }

  // An empty file reports nothing; the Messages database announces itself first, at 0.22.
  records_.clear();
  ASSERT_TRUE(to_temp("zero-length").has_value());
  EXPECT_TRUE(records_.empty());
  auto sms = decrypt_sms_db_to_temp_from_unlocked(*unlocked_, recorder());
  ASSERT_TRUE(sms.has_value()) << sms.error().display();
  EXPECT_EQ(sha256_of(sms->temp_file.path()), file("sms.db")["sha256"]);
  ASSERT_EQ(records_.size(), 2u);  // the database is smaller than one chunk
  EXPECT_EQ(records_[0].stage, "decrypting_sms_db");
  EXPECT_EQ(records_[0].label, "Decrypting sms.db");
  EXPECT_EQ(records_[0].detail, std::nullopt);
  EXPECT_DOUBLE_EQ(records_[0].fraction, 0.22);
  // With a single chunk the position equals the length at once, so this is the end of the stage's
  // range.
  EXPECT_DOUBLE_EQ(records_[1].fraction, 0.55);
}

// A read of 1000 bytes is 62 AES blocks and 8 bytes over. The decryption has to gather such pieces
// into whole blocks and must not take a short read for the end of the file.
TEST_F(EncryptedFiles, ShortReadsAreNotUnalignedCiphertext) {
  // Prepared before the cap is set, so that only the decryption sees short reads. Without a
  // manifest connection passed in, the call has to manage the lookup from the unlocked backup
  // alone.
  auto prepared = prepare_backup_file_from_unlocked(*unlocked_, nullptr,
                                                    file("big")["relative_path"].get<std::string>(), std::nullopt);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
  g_read_cap = 1000;  // never a multiple of 16
  {
    // The short reads are really in effect.
    std::vector<char> probe(4096);
    const int fd = ::open(prepared->source_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Without this check the test would pass without testing anything if the override were not the
    // read() being called.
    EXPECT_EQ(::read(fd, probe.data(), probe.size()), 1000);
    ::close(fd);
  }
  auto copy = decrypt_prepared_file_to_path(*prepared, root_ / "big.copy");
  // Switched off before the next assertion can leave the test, or the cap would stay on for the
  // tests that follow.
  g_read_cap = 0;
  ASSERT_TRUE(copy.has_value()) << copy.error().display();
  EXPECT_EQ(copy->sha256_hex, file("big")["sha256"]);
}

TEST_F(EncryptedFiles, NothingIsWrittenIntoTheBackupFolder) {
  const auto before = testing::tree_snapshot(backup_);
  for (const auto& [name, f] : expected_["files"].items()) {
    ::testing::internal::CaptureStderr();
    // The outcome is ignored on purpose: entries that are refused are included, since a failing
    // decryption must leave the backup untouched too.
    auto temp = to_temp(name);
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(testing::tree_snapshot(backup_), before);
}

}  // namespace
}  // namespace corvane::sms_ingest::encrypted_backup
