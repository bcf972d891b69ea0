/*
 * Packs a small export folder into a ZIP and checks the result by other means: read_archive goes
 * through libzip, central_directory_times decodes the raw bytes, and seven_zip_accepts asks 7z
 * where it can be run. The fixture writes four files and keeps their hashes in artifacts_, whose
 * order is the order expected in the archive, so tests compare entry i with artifact i. Further
 * tests cover names, passwords, UTC times, failures that must leave an earlier archive alone, and
 * who can read the archive while it is being written.
 */
#include "corvane/export_package/zip_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "corvane/common/file_write.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/test_support/files.hpp"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using test_support::folder_entries;
using ::testing::ElementsAre;

// What an archive holds, read back with libzip.
struct Entry {
  std::string name;
  std::string content;
  zip_uint16_t compression = 0;
  zip_uint16_t encryption = 0;
  zip_uint8_t opsys = 0;
  // With a Unix opsys the upper 16 bits hold the file's mode, type bits included.
  zip_uint32_t attributes = 0;
};

// Problems do not end the test here: an archive that does not open gives an empty list, and an
// entry that cannot be opened or read to its end, for example with the wrong password, keeps empty
// or short content. Callers notice by comparing counts and hashes.
std::vector<Entry> read_archive(const fs::path& path, const char* password = nullptr) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << "libzip error " << error;
  if (archive == nullptr) return {};
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    Entry entry;
    zip_stat_t st;
    zip_stat_index(archive, index, 0, &st);
    // A copy, since st.name points into memory that belongs to the archive and goes away with
    // zip_discard.
    entry.name = st.name;
    entry.compression = st.comp_method;
    entry.encryption = st.encryption_method;
    zip_file_get_external_attributes(archive, index, 0, &entry.opsys, &entry.attributes);
    if (zip_file_t* file = zip_fopen_index_encrypted(archive, index, 0, password)) {
      char buffer[65536];
      zip_int64_t got;
      while ((got = zip_fread(file, buffer, sizeof buffer)) > 0)
        entry.content.append(buffer, static_cast<std::size_t>(got));
      zip_fclose(file);
    }
    entries.push_back(std::move(entry));
  }
  zip_discard(archive);
  return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// The MS-DOS times of the central directory, as UTC seconds if they were written in UTC.
std::vector<std::time_t> central_directory_times(const fs::path& path) {
  const std::string bytes = read_file(path);
  // Little-endian, and each char goes through unsigned char first, or a byte of 0x80 and above
  // could be sign-extended and spoil the result.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // The record that ends an archive is 22 bytes long when there is no comment. Its offset 10 gives
  // the number of entries and offset 16 where the central directory starts.
  const std::size_t end = bytes.size() - 22;  // no archive comment
  EXPECT_EQ(u32(end), 0x06054b50u);
  std::size_t at = u32(end + 16);
  std::vector<std::time_t> times;
  for (unsigned i = 0; i < u16(end + 10); ++i) {
    EXPECT_EQ(u32(at), 0x02014b50u);
    const unsigned time = u16(at + 12), date = u16(at + 14);
    std::tm tm{};
    // The date packs 7 bits of years since 1980, 4 of month and 5 of day, while tm counts years
    // from 1900 and months from 0. For 0x5C21 the shifts give 46, 1 and 1, so tm_year is 126 and
    // tm_mon 0: 1 January 2026.
    tm.tm_year = static_cast<int>((date >> 9) + 80);
    tm.tm_mon = static_cast<int>(((date >> 5) & 0xF) - 1);
    tm.tm_mday = static_cast<int>(date & 0x1F);
    tm.tm_hour = static_cast<int>(time >> 11);
    tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
    // Seconds are stored halved: 59 is kept as 29 and comes back as 58.
    tm.tm_sec = static_cast<int>((time & 0x1F) * 2);
    times.push_back(::timegm(&tm));
    // A header has 46 fixed bytes, followed by name, extra field and comment, whose lengths stand
    // at offsets 28, 30 and 32.
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  return times;
}

// `7z t` of the archive with the password; nothing when 7z cannot be run here.
std::optional<bool> seven_zip_accepts(const fs::path& archive, const std::string& password) {
  auto outcome = run_process({"7z", "t", "-p" + password, archive.string()});
  if (!outcome) return std::nullopt;
  return outcome->succeeded();
}

class ZipPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TempDir::create().value();
    export_dir_ = root_ / "export-1767225600000";
    archive_ = root_ / "export-1767225600000.zip";
    std::string photo;
    // The text repeats every 97 rows, which makes the 300,000 bytes compress far below the 100,000
    // that one test allows.
    for (int i = 0; photo.size() < 300'000; ++i) photo += "pixel row " + std::to_string(i % 97) + "\n";
    add("media", "media/000001-a.jpg", photo);
    add("media", "media/000001-a.preview.jpg", "preview bytes");
    add("json_document", "report.json", "{\n  \"format\": \"json\"\n}\n");
    add("manifest", "manifest.json", "{}\n");
  }

  // The file has to be on disk before it is hashed. The calls in SetUp fix the indexes that tests
  // rely on: 0 photo, 1 preview, 2 report, 3 manifest.
  void add(const std::string& type, const std::string& relative, const std::string& content) {
    write_file(export_dir_ / relative, content);
    artifacts_.push_back(hash_existing_artifact(type, export_dir_, export_dir_ / relative).value());
  }

  TempDir root_;
  fs::path export_dir_;
  fs::path archive_;
  std::vector<ArtifactFile> artifacts_;
};

TEST_F(ZipPackage, PacksEveryFileInOrderCompressedWithMode0644) {
  auto packed = create_zip_package(root_.path(), archive_, artifacts_, std::nullopt);
  ASSERT_TRUE(packed) << packed.error().display();
  EXPECT_EQ(packed->artifact_type, "zip_package");
  EXPECT_EQ(packed->path, archive_);
  EXPECT_EQ(packed->relative_path, "export-1767225600000.zip");
  EXPECT_EQ(packed->total_bytes, fs::file_size(archive_));
  EXPECT_EQ(packed->sha256, sha256_hex(read_file(archive_)));
  EXPECT_THAT(folder_entries(root_.path()), ElementsAre("export-1767225600000", "export-1767225600000.zip"));

  const auto entries = read_archive(archive_);
  EXPECT_THAT(names_of(entries),
              ElementsAre("media/000001-a.jpg", "media/000001-a.preview.jpg", "report.json", "manifest.json"));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(sha256_hex(entries[i].content), artifacts_[i].sha256) << entries[i].name;
    EXPECT_EQ(entries[i].compression, ZIP_CM_DEFLATE) << entries[i].name;
    EXPECT_EQ(entries[i].encryption, ZIP_EM_NONE) << entries[i].name;
    EXPECT_EQ(entries[i].opsys, ZIP_OPSYS_UNIX) << entries[i].name;
    EXPECT_EQ(entries[i].attributes >> 16, static_cast<zip_uint32_t>(S_IFREG | 0644)) << entries[i].name;
  }
  EXPECT_LT(fs::file_size(archive_), 100'000u);  // the repetitive photo was really deflated
  if (auto tested = seven_zip_accepts(archive_, "anything")) {
    EXPECT_TRUE(*tested);
  }
}

TEST_F(ZipPackage, SkipsBlankAndRepeatedNamesAndTurnsBackslashesIntoSlashes) {
  write_file(export_dir_ / "other.json", "a different file");
  std::vector<ArtifactFile> artifacts = {artifacts_[2]};
  ArtifactFile same_name = artifacts_[2];
  // Only the path changes and the old hash stays, so the hash of the packed content shows which of
  // the two files went in.
  same_name.path = export_dir_ / "other.json";
  artifacts.push_back(same_name);  // same relative path: the first one wins
  ArtifactFile backslash = artifacts_[0];
  backslash.relative_path = "media\\000001-a.jpg";
  artifacts.push_back(backslash);
  ArtifactFile slash_twin = artifacts_[1];
  slash_twin.relative_path = "media/000001-a.jpg";  // the same entry name once the backslash is a slash
  artifacts.push_back(slash_twin);
  for (const char* blank : {"", "  \t"}) {
    ArtifactFile skipped = artifacts_[3];
    skipped.relative_path = blank;
    artifacts.push_back(skipped);
  }
  // Six artifacts go in and two entries come out: the second report and the slash twin repeat a
  // name, and the two blank names are skipped.
  ASSERT_TRUE(create_zip_package(root_.path(), archive_, artifacts, std::nullopt));
  const auto entries = read_archive(archive_);
  ASSERT_THAT(names_of(entries), ElementsAre("report.json", "media/000001-a.jpg"));
  EXPECT_EQ(sha256_hex(entries[0].content), artifacts_[2].sha256);
  EXPECT_EQ(sha256_hex(entries[1].content), artifacts_[0].sha256);
}

TEST_F(ZipPackage, PasswordsAreTrimmedAndBlankMeansNoEncryption) {
  struct Case {
    std::optional<std::string> password;
    std::optional<std::string> effective;  // the password that opens it; none when not encrypted
  };
  // The bytes C2 A0 are a no-break space in UTF-8, so trimming has to reach beyond ASCII white
  // space.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},        {" \t\xC2\xA0 ", std::nullopt},
      {"s3cret", "s3cret"},         {"  s3cret \t", "s3cret"},
  };
  for (const auto& c : cases) {
    const std::string label = c.password ? "\"" + *c.password + "\"" : "none";
    ASSERT_TRUE(create_zip_package(root_.path(), archive_, artifacts_, c.password)) << label;
    const auto entries = read_archive(archive_, c.effective ? c.effective->c_str() : nullptr);
    ASSERT_EQ(entries.size(), 4u) << label;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].encryption, c.effective ? ZIP_EM_AES_256 : ZIP_EM_NONE) << label;
      EXPECT_EQ(sha256_hex(entries[i].content), artifacts_[i].sha256) << label;
    }
    if (!c.effective) continue;
    const auto right = seven_zip_accepts(archive_, *c.effective);
    // GTEST_SKIP returns from the whole test, not just this row; the libzip checks above have
    // already run for it by then.
    if (!right) GTEST_SKIP() << "7z is not installed";
    EXPECT_TRUE(*right) << label;
    EXPECT_EQ(seven_zip_accepts(archive_, "wrong"), false) << label;
    // The password as typed opens the archive only if trimming left it unchanged: true for
    // "s3cret", false for the padded form.
    EXPECT_EQ(seven_zip_accepts(archive_, *c.password), *c.password == *c.effective) << label;
  }
}

// The entry times are UTC whatever the process's zone: under UTC+14 a local-time writer would be
// fourteen hours off.
TEST_F(ZipPackage, EntryTimesAreTheMomentOfPackingInUtc) {
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv runs, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  const std::time_t before = std::time(nullptr);
  auto packed = create_zip_package(root_.path(), archive_, artifacts_, std::string("pw"));
  const std::time_t after = std::time(nullptr);
  // The zone is restored before any assertion, since a failing ASSERT returns at once and would
  // leave later tests in this process under UTC+14.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(packed);
  const auto times = central_directory_times(archive_);
  ASSERT_EQ(times.size(), 4u);
  for (const std::time_t t : times) {
    EXPECT_GE(t, before - 2);  // two-second steps, rounded down
    EXPECT_LE(t, after);
  }
}

TEST_F(ZipPackage, AFileGoneBeforePackingFailsAndLeavesThePreviousArchiveAlone) {
  write_file(archive_, "an archive from before");
  fs::remove(export_dir_ / "media/000001-a.preview.jpg");
  auto packed = create_zip_package(root_.path(), archive_, artifacts_, std::string("pw"));
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().display(), "filesystem error: No such file or directory");
  EXPECT_EQ(read_file(archive_), "an archive from before");
  EXPECT_THAT(folder_entries(root_.path()), ElementsAre("export-1767225600000", "export-1767225600000.zip"));

  fs::remove(archive_);
  ASSERT_FALSE(create_zip_package(root_.path(), archive_, artifacts_, std::nullopt));
  EXPECT_THAT(folder_entries(root_.path()), ElementsAre("export-1767225600000"));
}

TEST_F(ZipPackage, MissingFoldersAreCreatedAndNothingToPackIsAnEmptyArchive) {
  const fs::path nested = root_ / "new" / "root" / "export-1.zip";
  auto packed = create_zip_package(root_ / "new" / "root", nested, {}, std::nullopt);
  ASSERT_TRUE(packed) << packed.error().display();
  EXPECT_EQ(packed->relative_path, "export-1.zip");
  // The end record alone, which is the whole of an archive without entries.
  EXPECT_EQ(packed->total_bytes, 22u);
  EXPECT_TRUE(read_archive(nested).empty());

  // A folder that cannot be made: its parent is a file.
  write_file(root_ / "plain-file", "x");
  auto refused = create_zip_package(root_.path(), root_ / "plain-file" / "export-1.zip", artifacts_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ExportError::Kind::Filesystem);
}

// While libzip writes (it reads the packed files only then), the archive's temporary stands in a
// folder no other account may enter, and nothing named after the archive is readable by one.
TEST_F(ZipPackage, NothingOfTheArchiveIsReadableByAnotherAccountWhileItIsWritten) {
  // An output folder others can enter, as a shared case folder or /tmp is.
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  // The last file to pack is a pipe: packing waits on it until this test has looked around.
  const fs::path held = export_dir_ / "manifest.json";
  // The pipe later delivers the same three bytes that were hashed in SetUp, so the artifact list
  // still describes it.
  fs::remove(held);
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);

  struct Seen {
    std::vector<unsigned> folder_modes;  // of the folders holding files named after the archive
    std::string read_by_other;  // what another account could open
  } seen;
  // Has to be a second thread, because create_zip_package blocks on the pipe until someone writes
  // to it and closes it.
  std::thread writer([&] {
    // Opens once libzip opens the pipe to read it (a minute at most, should packing fail first).
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 6000; ++tries) {
      // With O_NONBLOCK, opening a pipe for writing fails until a reader has it open. A blocking
      // open would wait for ever if packing failed early, and the join below with it.
      fd = ::open(held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      const std::string name = entry.path().filename().string();
      // A search for the name anywhere in the file name also finds a temporary with a prefix or
      // suffix. The export folder itself lacks ".zip" and is not matched.
      if (name.find("export-1767225600000.zip") == std::string::npos) continue;
      if (entry.is_regular_file()) {
        struct stat parent {};
        ::stat(entry.path().parent_path().c_str(), &parent);
        seen.folder_modes.push_back(parent.st_mode & 07777);
      }
    }
    // Switching to another account takes root; for other users read_by_other keeps its empty
    // initial value.
    if (::geteuid() == 0) {
      // The output folder itself is open to it: what it cannot read is kept from it by our modes.
      const std::string script = "cd '" + root_.path().string() +
                                 "' || { echo cannot-enter; exit 0; }; for f in *zip* */*zip* */*/*zip*; do cat \"$f\" "
                                 ">/dev/null 2>&1 && echo \"$f\"; done; true";
      // Prints the names that the other account could read, down to two folders below the root.
      // Failing to enter the folder, or to start the process, also gives text, so neither passes
      // for an empty result.
      auto outcome = run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script});
      seen.read_by_other = outcome ? outcome->stdout_text : "setpriv failed";
    }
    (void)write_all(fd, "{}\n");
    ::close(fd);
  });
  auto packed = create_zip_package(root_.path(), archive_, artifacts_, std::nullopt);
  // Joined before any ASSERT: returning with a joinable thread would terminate the process, and
  // seen may be read only once the thread is done.
  writer.join();
  ASSERT_TRUE(packed) << packed.error().display();

  ASSERT_FALSE(seen.folder_modes.empty()) << "the archive's temporary was not found while it was written";
  for (const unsigned mode : seen.folder_modes) EXPECT_EQ(mode, 0700u);
  EXPECT_EQ(seen.read_by_other, "");
  // Afterwards: the archive alone, the user's alone.
  EXPECT_THAT(folder_entries(root_.path()), ElementsAre("export-1767225600000", "export-1767225600000.zip"));
  EXPECT_EQ(fs::status(archive_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(names_of(read_archive(archive_)), ElementsAre("media/000001-a.jpg", "media/000001-a.preview.jpg",
                                                            "report.json", "manifest.json"));
}

}  // namespace
}  // namespace corvane::exports
