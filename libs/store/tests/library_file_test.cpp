/*
 * Checks what happens on disk when a library is opened: which keys are accepted, how a plaintext
 * SQLite file is told from an encrypted one, and how a plaintext library is turned into an
 * encrypted one. Each test works in its own temporary folder, so none depends on another. The
 * conversion tests write a plaintext library through a bare connection, take a snapshot of its
 * content, open it with a key and compare a second snapshot. Raw file bytes and folder listings
 * then show what the open left behind. Several tests open the database in an inner block, so that
 * it is closed before the file is read or reopened.
 */
#include "corvane/store/library_file.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <set>

#include "corvane/common/sealed_temp_files.hpp"
#include "corvane/store/schema.hpp"
#include "store_test_support.hpp"

namespace fs = std::filesystem;
using corvane::TempDir;
using corvane::sqlite::Connection;
using namespace corvane::store;
using namespace corvane::store::testing;

namespace {

// The length is given because the 16th byte is a zero: built from the literal alone, the string
// would stop after 15 characters and the header comparisons would miss that byte.
const std::string kHeader("SQLite format 3\0", 16);

// A set, because directory iteration has no fixed order and the listings are compared as a whole.
// Only names are kept, so a changed file of the same name does not show here.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A plaintext library as an earlier version left it: schema, one import with messages indexed for
// search, and the newest rows still sitting in its -wal file.
void write_plaintext_library(const fs::path& path) {
  // The ASSERT macros return from this helper only, which is why it returns void; the calling test
  // carries on after a failure here.
  auto db = Connection::open_read_write(path).value();
  ASSERT_TRUE(apply_connection_pragmas(db).has_value());
  ASSERT_TRUE(initialize_schema(db).has_value());
  ASSERT_TRUE(db.exec("INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
                      "imported_at_ms) VALUES ('imp-1', '/b', '/b/sms.db', 'modern', 'ready', 1);"
                      "INSERT INTO messages (import_id, source_message_id, text, timestamp_utc_ms, created_at_ms) "
                      "VALUES ('imp-1', 1, 'first checkpointed', 10, 10);")
                  .has_value());
  // Moves the schema, the import and message 1 into the main file and empties the -wal, so the
  // rows added later are cleanly separated from these.
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE);").has_value());
  // Keep the rows below in the -wal only: no automatic checkpoint, none on close.
  ASSERT_TRUE(db.exec("PRAGMA wal_autocheckpoint = 0;").has_value());
  ASSERT_EQ(sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  // Message 3 has no text, only a fallback body, so the snapshot also covers rows whose searchable
  // words come from the other column.
  ASSERT_TRUE(db.exec("INSERT INTO messages (import_id, source_message_id, text, timestamp_utc_ms, created_at_ms) "
                      "VALUES ('imp-1', 2, 'second only in the wal', 20, 20);"
                      "INSERT INTO messages (import_id, source_message_id, body_fallback_text, timestamp_utc_ms, "
                      "created_at_ms) VALUES ('imp-1', 3, 'fallback words', 30, 30);")
                  .has_value());
}

// Flattens a library into rows that can be compared with ==: the messages in id order, then one
// row per search hit, then the import. Ids and rowids are part of it, so a copy that renumbered
// messages would not compare equal.
std::vector<std::vector<std::string>> library_content(Connection& db) {
  auto all = rows(db, "SELECT id, import_id, source_message_id, text, body_fallback_text FROM messages ORDER BY id");
  // Each of the three words occurs in just one message (checkpointed in 1, wal in 2, fallback in
  // 3), so a message missing from the index shows up as a missing hit.
  for (const auto& r : rows(db, "SELECT rowid FROM message_search WHERE message_search MATCH 'wal OR fallback OR "
                                "checkpointed' ORDER BY rowid")) {
    all.push_back({"search", r[0]});
  }
  all.push_back({scalar(db, "SELECT id || backup_path FROM imports")});
  return all;
}

}  // namespace

TEST(LibraryKey, IsTrimmedAndMustBe64HexDigits) {
  const std::string key = kKey;
  std::string upper = key;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  };
  // The last three inputs are all exactly 64 characters long (1 + 63, 32 + 1 + 31, 60 + 4), so the
  // length alone cannot reject them; the digits have to be checked too. The two before them are 63
  // and 65 digits long.
  const Case cases[] = {
      {key, ""},
      {"  \n" + key + "\t\r\n", ""},
      {upper, ""},  // the same 32 bytes
      {"", "filesystem error: SQLCipher key is empty"},
      {" \n\t ", "filesystem error: SQLCipher key is empty"},
      {key.substr(1), "filesystem error: SQLCipher key must be 64 hexadecimal digits"},
      {key + "0", "filesystem error: SQLCipher key must be 64 hexadecimal digits"},
      {"g" + key.substr(1), "filesystem error: SQLCipher key must be 64 hexadecimal digits"},
      {key.substr(0, 32) + " " + key.substr(33), "filesystem error: SQLCipher key must be 64 hexadecimal digits"},
      {key.substr(0, 60) + "'\";-", "filesystem error: SQLCipher key must be 64 hexadecimal digits"},
  };
  // One library path serves all cases. The first case creates the file, so the padded and the
  // upper-case key must open that same file, which shows they stand for the same key.
  auto dir = TempDir::create().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto checked = checked_raw_key(c.input);
    // Opening must report the same key error as the check itself, even though an encrypted library
    // already exists at this path by the time the bad keys are tried.
    auto opened = open_library_encrypted(dir / "library.sqlite3", c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(checked->size(), 64u);
      EXPECT_TRUE(opened.has_value()) << opened.error().display();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().display(), c.error);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().display(), c.error);
    }
  }
}

TEST(LibraryFile, PlaintextHeaderDetection) {
  struct Case {
    const char* name;
    std::string bytes;
    bool plaintext;
  };
  // Detection needs all 16 header bytes. The "no zero byte" case has a space as its 16th byte and
  // 19 bytes in all, so it is long enough and differs only there.
  const Case cases[] = {
      {"empty", "", false},
      {"short header", kHeader.substr(0, 10), false},
      {"header only", kHeader, true},
      {"header and more", kHeader + std::string(100, 'x'), true},
      {"no zero byte", std::string("SQLite format 3 ") + "abc", false},
      {"random", std::string(4096, '\x5a'), false},
  };
  auto dir = TempDir::create().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / "f", c.bytes);
    auto result = is_plaintext_sqlite_file(dir / "f");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.plaintext);
  }
  // A file that cannot be read is an error, not "false": a caller can tell an absent file from an
  // encrypted one.
  auto missing = is_plaintext_sqlite_file(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "filesystem error: No such file or directory");
}

TEST(LibraryFile, PathHelpers) {
  EXPECT_EQ(sqlite_sidecar_path("/a/library.sqlite3", "wal"), fs::path("/a/library.sqlite3-wal"));
  EXPECT_EQ(encrypted_copy_path("/a/library.sqlite3"), fs::path("/a/library.sqlcipher-encrypted.sqlite3"));
  EXPECT_EQ(plaintext_backup_path("/a/library.sqlite3"), fs::path("/a/library.plaintext-backup.sqlite3"));
  // Only the file name's last extension is replaced: the dot in the folder a.b does not count, and
  // lib.old.db keeps its ".old". The sidecar name above is different, as it is appended to the
  // full file name.
  EXPECT_EQ(plaintext_backup_path("/a.b/library"), fs::path("/a.b/library.plaintext-backup.sqlite3"));
  EXPECT_EQ(encrypted_copy_path("/a/lib.old.db"), fs::path("/a/lib.old.sqlcipher-encrypted.sqlite3"));

  auto dir = TempDir::create().value();
  EXPECT_TRUE(remove_if_exists(dir / "absent").has_value());
  EXPECT_TRUE(ensure_parent_dir(dir / "x" / "y" / "file").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
  // A bare file name has no parent folder, so there is nothing to create and the call succeeds.
  EXPECT_TRUE(ensure_parent_dir("file-without-parent").has_value());
  // A regular file standing where a folder is needed makes the creation fail.
  write_bytes(dir / "blocker", "");
  auto blocked = ensure_parent_dir(dir / "blocker" / "sub" / "file");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, StoreError::Kind::Filesystem);
}

TEST(LibraryFile, OpenExistingOnAbsentPathCreatesNothing) {
  auto dir = TempDir::create().value();
  const fs::path path = dir / "missing" / "library.sqlite3";
  auto opened = open_existing_library_encrypted(path, kKey);
  // Absence is not an error: the outer result holds a value, and the optional inside it is empty.
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_FALSE(opened->has_value());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(LibraryFile, NewLibraryIsEncryptedAndReopensWithTheKey) {
  auto dir = TempDir::create().value();
  const fs::path path = dir / "deep" / "er" / "library.sqlite3";
  {
    auto db = open_library_encrypted(path, kKey);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(scalar(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), "1");
    // Sorts and temporary tables stay in memory unless the connection asks for temporary files, which
    // its file back end then encrypts.
    EXPECT_EQ(scalar(*db, "PRAGMA temp_store"), "2");
    // SQLite reports the full path it opened, so the expected path is made canonical too; the
    // temporary folder may be reached through a symbolic link.
    EXPECT_EQ(std::string(sqlite3_db_filename(db->handle(), "main")), fs::weakly_canonical(path).string());
    // Asks SQLite which file back end the main database really uses, rather than relying on what
    // was requested at open.
    sqlite3_vfs* vfs = nullptr;
    ASSERT_EQ(sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
    EXPECT_STREQ(vfs->zName, corvane::sqlite::sealed_temp_files_vfs());
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'messages'"), "1");
  }
  // The connection above is closed by now, so this reads the file as it rests on disk.
  EXPECT_NE(read_bytes(path).substr(0, 16), kHeader);
  auto again = open_existing_library_encrypted(path, std::string("\n ") + kKey + " \n");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  ASSERT_TRUE(again->has_value());
}

TEST(LibraryFile, EmptyOrShortFileIsOpenedAsEncrypted) {
  auto dir = TempDir::create().value();
  const fs::path path = dir / "library.sqlite3";
  // An empty file has no header and so is not plaintext; SQLite treats it as a new database, and
  // the open then puts the schema into it.
  write_bytes(path, "");
  auto db = open_existing_library_encrypted(path, kKey);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  ASSERT_TRUE(db->has_value());
  EXPECT_EQ(scalar(**db, "SELECT count(*) FROM sqlite_master WHERE name = 'imports'"), "1");

  // Fewer than 16 bytes, even if they start like the header, are not taken for plaintext.
  const fs::path short_path = dir / "short.sqlite3";
  write_bytes(short_path, kHeader.substr(0, 12));
  auto refused = open_library_encrypted(short_path, kKey);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreError::Kind::Sqlite);
  // The refused open must not have overwritten the file or set it up as a new library.
  EXPECT_EQ(read_bytes(short_path), kHeader.substr(0, 12));
}

TEST(LibraryFile, WrongKeyFailsAndLeavesTheFileUntouched) {
  auto dir = TempDir::create().value();
  const fs::path path = dir / "library.sqlite3";
  { ASSERT_TRUE(open_library_encrypted(path, kKey).has_value()); }
  const std::string before = read_bytes(path);
  // Taken after the first connection has closed. Comparing names as well as bytes catches sidecars
  // or copies that a failed open would leave next to the library.
  const auto names_before = names_in(dir.path());

  auto wrong = open_library_encrypted(path, kOtherKey);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "sqlite error: file is not a database");
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(names_in(dir.path()), names_before);
}

TEST(LibraryFile, EmptyKeyLeavesAPlaintextLibraryInPlace) {
  auto dir = TempDir::create().value();
  const fs::path path = dir / "library.sqlite3";
  write_plaintext_library(path);
  const std::string before = read_bytes(path);
  // Blanks only, which trimming reduces to an empty key. The key has to be rejected before any
  // conversion starts, so the library keeps its bytes and no encrypted copy appears.
  auto opened = open_library_encrypted(path, "   ");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "filesystem error: SQLCipher key is empty");
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_FALSE(fs::exists(encrypted_copy_path(path)));
}

TEST(LibraryConversion, PlaintextLibraryConvertsWithEveryRowAndNoLeftovers) {
  auto dir = TempDir::create().value();
  // The folder name has spaces and both kinds of quotes, so a path put into an SQL statement
  // without escaping would break the conversion.
  const fs::path folder = dir / "Bob's \"library\" 'folder'";
  fs::create_directories(folder);
  const fs::path path = folder / "library.sqlite3";
  write_plaintext_library(path);
  ASSERT_GT(fs::file_size(sqlite_sidecar_path(path, "wal")), 0u) << "the fixture must keep rows in its -wal";

  std::vector<std::vector<std::string>> expected;
  {
    auto plain = Connection::open_read_write(path).value();
    expected = library_content(plain);
  }
  // Three messages, three search hits and one import row; this guards against comparing two
  // snapshots that are both empty.
  ASSERT_EQ(expected.size(), 3u + 3u + 1u);
  // A leftover of an interrupted conversion must be replaced, not reused.
  write_bytes(encrypted_copy_path(path), "garbage from an earlier attempt");
  write_bytes(sqlite_sidecar_path(encrypted_copy_path(path), "wal"), "more garbage");

  {
    auto db = open_library_encrypted(path, kKey);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(library_content(*db), expected);
  }
  EXPECT_NE(read_bytes(path).substr(0, 16), kHeader);
  // The exact set rules out the encrypted copy, the plaintext backup and any -wal or -shm file,
  // including the garbage planted above.
  EXPECT_EQ(names_in(folder), std::set<std::string>{"library.sqlite3"});

  // The second open meets a file that is already encrypted and must give back the same content.
  auto again = open_existing_library_encrypted(path, kKey);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(library_content(**again), expected);
}

TEST(LibraryConversion, InterruptedSwapIsRestoredFromThePlaintextBackup) {
  // A swap whose rename back failed leaves only library.plaintext-backup.sqlite3: the next open
  // must bring that data back rather than start an empty library.
  auto dir = TempDir::create().value();
  const fs::path path = dir / "library.sqlite3";
  write_plaintext_library(path);
  std::vector<std::vector<std::string>> expected;
  {
    auto plain = Connection::open_read_write(path).value();
    expected = library_content(plain);
    // Folds the -wal into the main file. SQLite finds a -wal by the database's name, so after the
    // rename of the main file alone, rows still in the -wal would be lost to it.
    ASSERT_TRUE(plain.exec("PRAGMA wal_checkpoint(TRUNCATE);").has_value());
  }
  fs::rename(path, plaintext_backup_path(path));

  // Nothing exists at the path itself now, yet the result must not be the empty optional an absent
  // library gives: the backup counts as the library.
  auto db = open_existing_library_encrypted(path, kKey);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  ASSERT_TRUE(db->has_value());
  EXPECT_EQ(library_content(**db), expected);
  // The plaintext backup must be gone and the restored library encrypted, so the same open both
  // restores and converts.
  EXPECT_FALSE(fs::exists(plaintext_backup_path(path)));
  EXPECT_NE(read_bytes(path).substr(0, 16), kHeader);
}

TEST(LibraryFile, PlaintextOpenLibraryHasTheSchema) {
  auto dir = TempDir::create().value();
  auto db = open_library(dir / "sub" / "plain.sqlite3");
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_EQ(scalar(*db, "PRAGMA journal_mode"), "wal");
  // Closed first, so that the bytes are read from a file no connection still has open. The full
  // header shows that this way of opening does not encrypt.
  db->close();
  EXPECT_EQ(read_bytes(dir / "sub" / "plain.sqlite3").substr(0, 16), kHeader);
}

#ifdef CORVANE_SQLCIPHER_SHELL
// Built only when the path of a SQLCipher shell is defined at compile time. It shows that the file
// can be read by SQLCipher itself, not just by this library.
TEST(LibraryFile, OpensInTheSqlcipherShellWithTheSameRawKey) {
  auto dir = TempDir::create().value();
  const fs::path path = dir / "library.sqlite3";
  {
    auto db = open_library_encrypted(path, kKey).value();
    ASSERT_TRUE(db.exec("INSERT INTO app_settings (key, value_json) VALUES ('probe', '42')").has_value());
  }
  const fs::path script = dir / "script.sql";
  // The x'...' form hands SQLCipher the 64 hex digits as the raw key; a plain string would be
  // treated as a passphrase and run through key derivation, giving a different key.
  write_bytes(script, std::string("PRAGMA key = \"x'") + kKey + "'\";\nSELECT value_json FROM app_settings;\n");
  // Single quotes protect blanks in the paths from the command shell, and 2>&1 adds error messages
  // to the output that a failed check prints.
  const std::string command =
      std::string(CORVANE_SQLCIPHER_SHELL) + " '" + path.string() + "' < '" + script.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  // The output is read to its end before pclose, so the shell cannot block on a full pipe or be
  // cut off while writing.
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_NE(output.find("42"), std::string::npos) << output;
}
#endif
