/*
 * Checks the steps that turn a device path into a file in a hashed backup folder: the path is
 * normalized, looked up in Manifest.db for its fileID, and the fileID gives a two-character folder
 * and a file name. Plain tests run the normalizing and path-building functions over tables of
 * inputs. ManifestLookup shares one open connection between the lookups of a test, while
 * SmsDbLookup calls the entry points that take only folders and paths. Both fixtures need
 * generate() before at(), because at() joins onto the temporary folder that generate() creates.
 */
#include "corvane/backup_probe/manifest_lookup.hpp"

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane/common/hash.hpp"
#include "corvane/common/sqlite.hpp"
#include "probe_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::backup_probe::build_hashed_backup_path;
using corvane::backup_probe::normalize_backup_relative_path;
using corvane::backup_probe::ProbeError;
using corvane::backup_probe::resolve_backup_file_with_connection;
using corvane::backup_probe::resolve_sms_db;
using corvane::backup_probe::resolve_sms_db_from_manifest;
using Kind = ProbeError::Kind;

// SHA-1 hex of "HomeDomain-Library/SMS/sms.db", the name every backup gives the Messages database.
constexpr const char* kSmsDbFileId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";

// Every entry below `root` with its kind and, for files, a hash of its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by relative name in a sorted map, so two snapshots compare equal whatever order the
  // directory iterator returns entries in.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // The link test has to come first: is_directory() follows links, so a link to a folder would
    // be recorded as a plain folder and its target lost.
    if (entry.is_symlink()) {
      entries[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else {
      // A file that can't be hashed gets a fixed word instead of ending the walk. Timestamps and
      // permissions are left out, so only names, kinds, link targets and contents count as
      // changes.
      entries[name] = corvane::sha256_file_hex(entry.path()).value_or("unreadable");
    }
  }
  return entries;
}

TEST(NormalizeRelativePath, OnePrefixThenLeadingSeparators) {
  struct Case {
    std::string in, out;
  };
  // The expected order is trim, then one prefix, then leading slashes. For "~//Library/x" the
  // prefix goes first and the remaining slash after it, leaving "Library/x". "/private/var/mobile"
  // matches no prefix, so it loses just its first slash.
  const Case cases[] = {
      {"~/Library/SMS/Attachments/0a/10/IMG.jpg", "Library/SMS/Attachments/0a/10/IMG.jpg"},
      {"/private/var/mobile/Library/SMS/sms.db", "Library/SMS/sms.db"},
      {"private/var/mobile/Library/SMS/sms.db", "Library/SMS/sms.db"},
      {"/var/mobile/Library/SMS/sms.db", "Library/SMS/sms.db"},
      {"var/mobile/Library/SMS/sms.db", "Library/SMS/sms.db"},
      {"/Library/SMS/sms.db", "Library/SMS/sms.db"},
      {"///Library/x", "Library/x"},
      {"~//Library/x", "Library/x"},                                    // the prefix, then the separators left over
      {"~Library/x", "Library/x"},                                      // a lone tilde is a prefix too
      {"~~/x", "~/x"},                                                  // only one prefix is removed
      {"/private/var/mobile", "private/var/mobile"},                    // no prefix without its final separator
      {"/Private/var/mobile/x", "Private/var/mobile/x"},                // case-sensitive
      {"~/ Library", " Library"},                                       // no second trim
      {" \t~/Library/SMS/sms.db\xE2\x80\x83\n", "Library/SMS/sms.db"},  // EM SPACE is white space too
      {"Library/./a/../b//c", "Library/./a/../b//c"},                   // nothing else is rewritten
      {"~", ""},
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_backup_relative_path(c.in), c.out) << c.in;
}

TEST(HashedBackupPath, OnlyASha1InHexNamesAFile) {
  const fs::path backup = "/backups/one";
  const std::string sha1 = kSmsDbFileId;
  auto ok = build_hashed_backup_path(backup, sha1);
  ASSERT_TRUE(ok);
  // The first two characters of the id name the folder and the whole id is repeated as the file
  // name, here 3d/3d0d7e….
  EXPECT_EQ(*ok, backup / "3d" / sha1);
  std::string upper = sha1;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF, which a signed char can hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(build_hashed_backup_path(backup, upper));

  // Several of these are exactly 40 bytes long, so a length check alone would let them through:
  // the "../" id, the forty g's, the one with a slash at index 20, the one starting with a
  // two-byte accented letter and the one ending in a newline. The 64 zeros are the reverse case,
  // all hex digits but the wrong length.
  const std::string refused[] = {
      "",
      "a",
      "ab",
      "../../x",
      "../" + sha1.substr(3),
      sha1.substr(0, 39),
      sha1 + "0",
      std::string(40, 'g'),
      sha1.substr(0, 20) + "/" + sha1.substr(21),
      "\xC3\xA9" + sha1.substr(2),
      std::string(64, '0'),
      sha1.substr(0, 39) + "\n",
  };
  for (const auto& id : refused) {
    auto bad = build_hashed_backup_path(backup, id);
    // Fatal, because the next line reads error(), which is meaningful only when the call was
    // refused.
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().kind, Kind::InvalidFileId);
  }
  EXPECT_EQ(build_hashed_backup_path(backup, "../../x").error().display(), "invalid fileID in Manifest.db: ../../x");
}

class ManifestLookup : public probe_test::ScenarioTest {
 protected:
  // The order matters: generate() replaces dir_, so the paths must be computed after it, and the
  // connection opened after that.
  void SetUp() override {
    generate("lookup");
    backup_ = at("backup");
    manifest_ = backup_ / "Manifest.db";
    auto db = corvane::sqlite::Connection::open_read_only_immutable(manifest_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }

  fs::path backup_;
  fs::path manifest_;
  // Being a member of the derived class, the connection is destroyed before dir_ in the base
  // class, so it is closed before the temporary folder object goes away.
  corvane::sqlite::Connection db_;
};

TEST_F(ManifestLookup, DomainHitFallbackOrderAndIgnoredRows) {
  struct Case {
    std::string relative_path;
    std::optional<std::string> domain;
    std::string want_domain;
    std::string want_file_id;  // empty: the real fileID of (want_domain, normalized path)
    std::string want_relative;
  };
  // Library/shared.txt shows the whole choice. Asked for in ZDomain it comes from ZDomain; with no
  // domain, or with one that matches nothing such as "" or " ZDomain", the answer is ADomain, the
  // first by name. A caller therefore has to read the returned domain rather than assume the one
  // it asked for.
  const Case cases[] = {
      {" ~/Library/SMS/sms.db ", "HomeDomain", "HomeDomain", kSmsDbFileId, "Library/SMS/sms.db"},
      {"Library/SMS/sms.db", std::nullopt, "HomeDomain", kSmsDbFileId, "Library/SMS/sms.db"},
      // Only in another domain: the fallback finds it and reports that domain.
      {"/var/mobile/Library/SMS/Attachments/0a/10/IMG.jpg", "HomeDomain", "MediaDomain", "",
       "Library/SMS/Attachments/0a/10/IMG.jpg"},
      {"Library/shared.txt", "ZDomain", "ZDomain", "", "Library/shared.txt"},
      {"Library/shared.txt", std::nullopt, "ADomain", "", "Library/shared.txt"},
      {"Library/shared.txt", "", "ADomain", "", "Library/shared.txt"},          // "" is a domain, used as given
      {"Library/shared.txt", " ZDomain", "ADomain", "", "Library/shared.txt"},  // the domain is not trimmed
      {"Library/twice.txt", std::nullopt, "DupDomain", std::string(40, 'a'), "Library/twice.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative_path + " in " + c.domain.value_or("(none)"));
    // The view points into the string held by `cases`, which outlives the call. Leaving it unset
    // for nullopt keeps "no domain" distinct from the empty domain.
    std::optional<std::string_view> domain;
    if (c.domain) domain = *c.domain;
    auto got = resolve_backup_file_with_connection(db_, backup_, manifest_, c.relative_path, domain);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->domain, c.want_domain);
    EXPECT_EQ(got->relative_path, c.want_relative);
    if (!c.want_file_id.empty()) {
      EXPECT_EQ(got->file_id, c.want_file_id);
    }
    // Rebuilds the path from the returned id, so rows without a fixed fileID are still checked for
    // agreement between id and location.
    EXPECT_EQ(got->resolved_path, backup_ / got->file_id.substr(0, 2) / got->file_id);
    EXPECT_EQ(got->backup_dir, backup_);
    EXPECT_EQ(got->manifest_db_path, manifest_);
    EXPECT_TRUE(fs::is_regular_file(got->resolved_path));
  }
  // The connection stays the caller's, still usable.
  auto again = resolve_backup_file_with_connection(db_, backup_, manifest_, "Library/upper.txt", "HomeDomain");
  ASSERT_TRUE(again) << again.error().display();
  // The folder name must equal the first two characters of the id as returned, letter case
  // included.
  EXPECT_EQ(again->file_id.substr(0, 2), again->resolved_path.parent_path().filename().string());
}

TEST_F(ManifestLookup, MissingEntriesMissingFilesAndHostileRows) {
  struct Case {
    std::string relative_path;
    Kind kind;
    std::string text;  // empty: only the kind is checked
  };
  const std::string at_manifest = " was not found in Manifest.db at " + manifest_.string();
  // The third row differs from the real path only in case and is still not found. " ~ " trims to
  // "~", which normalizes to an empty path, so its message has two spaces in a row where the path
  // would stand. Rows with an unusable fileID fail as InvalidFileId before any file is reported,
  // and those with a null id or a blob domain as Sqlite.
  const Case cases[] = {
      {"Library/SMS", Kind::BackupFileMappingMissing, "backup file mapping for Library/SMS" + at_manifest},
      {"Library/link.txt", Kind::BackupFileMappingMissing, ""},  // flags 4: a link, not a file
      {"library/sms/sms.db", Kind::BackupFileMappingMissing, ""},
      {" ~ ", Kind::BackupFileMappingMissing, "backup file mapping for " + at_manifest},
      {"Library/gone.txt", Kind::ResolvedBackupFileMissing, ""},
      {"Library/dir.txt", Kind::ResolvedBackupFileNotRegular, ""},
      {"hostile/dotdot", Kind::InvalidFileId, "invalid fileID in Manifest.db: ../../x"},
      {"hostile/short", Kind::InvalidFileId, "invalid fileID in Manifest.db: a"},
      {"hostile/ab", Kind::InvalidFileId, "invalid fileID in Manifest.db: ab"},
      {"hostile/accented", Kind::InvalidFileId, ""},
      {"hostile/slash", Kind::InvalidFileId, ""},
      {"hostile/sha256", Kind::InvalidFileId, ""},
      {"hostile/null-id", Kind::Sqlite, ""},
      {"hostile/blob-domain", Kind::Sqlite, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative_path);
    auto got = resolve_backup_file_with_connection(db_, backup_, manifest_, c.relative_path, "HomeDomain");
    // The streamed value is evaluated only if the assertion fails, which is exactly when `got`
    // holds a result to print.
    ASSERT_FALSE(got) << got->resolved_path;
    EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().display(), c.text);
    }
    // Absent covers three kinds: no mapping, no file at the resolved path, and something there
    // that is not a regular file. A bad fileID or an SQLite error must not count as absent, or a
    // caller would take a broken manifest for a missing file.
    EXPECT_EQ(got.error().is_file_absent(), c.kind == Kind::BackupFileMappingMissing ||
                                                c.kind == Kind::ResolvedBackupFileMissing ||
                                                c.kind == Kind::ResolvedBackupFileNotRegular);
  }
  auto folder = resolve_backup_file_with_connection(db_, backup_, manifest_, "Library/dir.txt", std::nullopt);
  ASSERT_FALSE(folder);
  // The message opens with the last part of the requested path. The compared prefix stops after
  // the backup folder, so the hashed location isn't fixed here.
  EXPECT_TRUE(folder.error().display().starts_with("dir.txt is not a regular file: " + backup_.string() + "/"))
      << folder.error().display();
  auto gone = resolve_backup_file_with_connection(db_, backup_, manifest_, "Library/gone.txt", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().display().starts_with("resolved backup file does not exist at " + backup_.string() + "/"))
      << gone.error().display();
}

// Has no SetUp, so each test picks its own scenario and must call generate() before using at() or
// dir_.
class SmsDbLookup : public probe_test::ScenarioTest {};

TEST_F(SmsDbLookup, FindsTheMessagesDatabaseAndWritesNothingIntoTheBackup) {
  // Each pass calls generate() again, which replaces dir_ with a new folder, so nothing carries
  // over from one scenario to the next.
  for (const std::string scenario : {"lookup", "lookup-wal"}) {
    SCOPED_TRACE(scenario);
    generate(scenario);
    const fs::path backup = at("backup");
    // Taken over the whole temporary folder before the first lookup, so files left beside the
    // backup would show up as well as files inside it.
    const auto before = snapshot(dir_.path());

    auto sms = resolve_sms_db(backup);
    ASSERT_TRUE(sms) << sms.error().display();
    EXPECT_EQ(sms->file_id, kSmsDbFileId);
    EXPECT_EQ(sms->sms_db_path, backup / "3d" / kSmsDbFileId);
    EXPECT_EQ(sms->manifest_db_path, backup / "Manifest.db");
    EXPECT_EQ(sms->backup_dir, backup);

    // A Manifest.db kept elsewhere: files still resolve under the folder given.
    const fs::path copy = at("copy");
    // The copy gets the database file but no Manifest.db, so the lookup below can succeed only by
    // using the manifest path it is given.
    fs::create_directories(copy / "3d");
    fs::copy_file(backup / "3d" / kSmsDbFileId, copy / "3d" / kSmsDbFileId);
    auto elsewhere = resolve_sms_db_from_manifest(copy, backup / "Manifest.db");
    ASSERT_TRUE(elsewhere) << elsewhere.error().display();
    EXPECT_EQ(elsewhere->sms_db_path, copy / "3d" / kSmsDbFileId);
    // The copy lies inside the folder being compared, so it has to go before the second snapshot
    // or the two would differ by the test's own files.
    fs::remove_all(copy);

    EXPECT_EQ(snapshot(dir_.path()), before) << "no -wal, -shm or journal beside Manifest.db";
  }
}

TEST_F(SmsDbLookup, AFolderWithoutAUsableManifestDb) {
  generate("discovery");  // any tree; the folders below are made here
  const fs::path empty = at("empty");
  fs::create_directories(empty);
  auto missing = resolve_sms_db(empty);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Manifest.db not found in backup directory " + empty.string());
  EXPECT_TRUE(fs::is_empty(empty)) << "the lookup never creates Manifest.db";

  const fs::path folder_db = at("folder-db");
  // Here Manifest.db exists but is a folder. That counts as a missing manifest, not as an SQLite
  // error.
  fs::create_directories(folder_db / "Manifest.db");
  ASSERT_FALSE(resolve_sms_db(folder_db));
  EXPECT_EQ(resolve_sms_db(folder_db).error().kind, Kind::ManifestDbMissing);

  // The enciphered Manifest.db of an encrypted backup reads as no database at all.
  const fs::path garbage = at("garbage");
  fs::create_directories(garbage);
  { std::ofstream(garbage / "Manifest.db", std::ios::binary) << std::string(4096, '\x5a'); }
  // The temporary stream was destroyed at the end of its statement, so all 4096 bytes are written
  // before the lookup opens the file.
  auto unreadable = resolve_sms_db(garbage);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, Kind::Sqlite);
  EXPECT_TRUE(unreadable.error().display().starts_with("sqlite error: ")) << unreadable.error().display();

  // A database without the entry: the mapping error names the path and the Manifest.db searched.
  auto no_entry = resolve_sms_db(at("sorted") / "bee");
  // Unlike the folders above, sorted/bee comes from the generated "discovery" tree, so this last
  // check depends on that scenario holding a readable Manifest.db without the entry.
  ASSERT_FALSE(no_entry);
  EXPECT_EQ(no_entry.error().display(), "backup file mapping for Library/SMS/sms.db was not found in Manifest.db at " +
                                            (at("sorted") / "bee" / "Manifest.db").string());
}

}  // namespace
