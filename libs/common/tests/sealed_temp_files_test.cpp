/*
 * Tests a VFS that keeps SQLite's temporary files unreadable on disk. One test drives a single
 * file directly through the VFS methods, compares it with an in-memory model and then searches the
 * raw bytes for known text. The other runs a real database through the VFS, forces a large sort
 * out of memory, and reopens the database without the VFS. A counter of opened sealed files shows
 * in both that the sealed path was really taken.
 */
#include "corvane/common/sealed_temp_files.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "corvane/common/sqlite.hpp"
#include "corvane/common/temp_dir.hpp"

namespace fs = std::filesystem;
using corvane::TempDir;
using corvane::sqlite::Connection;

namespace {

std::string read_raw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Null when no name is available or no VFS is registered under it; the caller checks before use.
sqlite3_vfs* sealed_vfs() {
  const char* name = corvane::sqlite::sealed_temp_files_vfs();
  return name != nullptr ? sqlite3_vfs_find(name) : nullptr;
}

// One file opened through the back end as the engine opens a spilled temporary journal, but under a
// name that stays on disk so that its raw bytes can be read.
struct OpenFile {
  // SQLite leaves the memory of a file object to the caller: szOsFile bytes, of which sqlite3_file
  // is only the beginning. It is zeroed here and, as a member, freed only after the destructor has
  // closed the file.
  std::unique_ptr<unsigned char[]> memory;
  sqlite3_file* file = nullptr;

  OpenFile(sqlite3_vfs* vfs, const fs::path& path) : memory(new unsigned char[vfs->szOsFile]()) {
    file = reinterpret_cast<sqlite3_file*>(memory.get());
    int out = 0;
    const int rc = vfs->xOpen(vfs, path.c_str(), file,
                              SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &out);
    // A null file tells the test that opening failed and keeps the destructor from closing it.
    if (rc != SQLITE_OK) file = nullptr;
  }
  ~OpenFile() {
    if (file != nullptr) file->pMethods->xClose(file);
  }
  int write(const std::string& bytes, sqlite3_int64 at) {
    return file->pMethods->xWrite(file, bytes.data(), static_cast<int>(bytes.size()), at);
  }
  std::pair<int, std::string> read(sqlite3_int64 at, int n) {
    // The filler differs from zero, so a short read that leaves its tail untouched is noticed.
    std::string bytes(static_cast<std::size_t>(n), '\x55');
    const int rc = file->pMethods->xRead(file, bytes.data(), n, at);
    return {rc, bytes};
  }
};

}  // namespace

// Random writes (within, across and far past the end), truncations and reads, each checked against
// a plain model of the file; the bytes on disk never hold what was written, and never the plain
// zeros of a gap.
TEST(SealedTempFiles, TemporaryFileReadsBackWhatWasWrittenAndKeepsItSealedOnDisk) {
  sqlite3_vfs* vfs = sealed_vfs();
  ASSERT_NE(vfs, nullptr);
  auto dir = TempDir::create().value();
  const fs::path path = dir / "spill";
  const std::uint64_t opened_before = corvane::sqlite::sealed_temp_files_opened();
  OpenFile spill(vfs, path);
  ASSERT_NE(spill.file, nullptr);
  EXPECT_EQ(corvane::sqlite::sealed_temp_files_opened(), opened_before + 1);

  // The fixed seed repeats the same sequence of steps on each run, so a failing step number can be
  // reproduced.
  std::mt19937 random(20261217);
  std::string model;
  const std::string marker = "Meet me at the usual place at 7";
  for (int step = 0; step < 400; ++step) {
    const int action = static_cast<int>(random() % 10);
    if (action < 6) {
      // The offset may lie up to 8999 bytes past the end, which leaves gaps of more than two
      // 4096-byte stretches.
      const auto at = static_cast<sqlite3_int64>(random() % (model.size() + 9000));
      std::string bytes = marker.substr(0, 1 + random() % marker.size());
      bytes += std::to_string(step);
      ASSERT_EQ(spill.write(bytes, at), SQLITE_OK);
      // A write past the end leaves a gap that must read back as zeros, so the model is padded
      // before the bytes go in.
      if (model.size() < at + bytes.size()) model.resize(static_cast<std::size_t>(at) + bytes.size(), '\0');
      model.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
    } else if (action < 7) {
      const auto size = static_cast<sqlite3_int64>(random() % (model.size() + 1));
      ASSERT_EQ(spill.file->pMethods->xTruncate(spill.file, size), SQLITE_OK);
      model.resize(static_cast<std::size_t>(size));
    } else {
      const auto at = static_cast<sqlite3_int64>(random() % (model.size() + 100));
      const int n = 1 + static_cast<int>(random() % 5000);
      const auto [rc, bytes] = spill.read(at, n);
      std::string expected(static_cast<std::size_t>(n), '\0');
      if (static_cast<std::size_t>(at) < model.size()) {
        const std::string present = model.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
        expected.replace(0, present.size(), present);
      }
      // With 5000 bytes in the file, reading 20 at 4990 yields 10 real bytes, 10 zeros and the
      // short-read code. SQLite relies on that zero fill.
      EXPECT_EQ(rc, static_cast<std::size_t>(at) + n <= model.size() ? SQLITE_OK : SQLITE_IOERR_SHORT_READ);
      ASSERT_EQ(bytes, expected) << "step " << step << " at " << at;
    }
  }
  ASSERT_GT(model.size(), 4096U);
  const std::string raw = read_raw(path);
  ASSERT_GE(raw.size(), model.size());
  // Each write starts with a piece of the marker, so its first eight characters would turn up if
  // data reached the disk as it is.
  EXPECT_EQ(raw.find(marker.substr(0, 8)), std::string::npos);
  EXPECT_EQ(raw.find(std::string(64, '\0')), std::string::npos);
}

// The database under the back end is the default back end's own file (readable without it); a
// sort too large for its memory spills through sealed files and still comes out in order.
TEST(SealedTempFiles, DatabasePassesThroughAndLargeSortsSpillSealed) {
  const char* vfs = corvane::sqlite::sealed_temp_files_vfs();
  ASSERT_NE(vfs, nullptr);
  auto dir = TempDir::create().value();
  const fs::path path = dir / "plain.db";
  const std::uint64_t opened_before = corvane::sqlite::sealed_temp_files_opened();
  {
    auto db = Connection::open_with_flags(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0, vfs).value();
    // Temporary data is sent to files and the page cache kept at 20 pages, so that the sort does
    // not fit in memory. 7919 shares no factor with 60000, so the products modulo 60000 hit each
    // number once, in scattered order: 1 gives 7919 and 8 gives 3352.
    ASSERT_TRUE(db.exec("PRAGMA temp_store = FILE;PRAGMA threads = 2;PRAGMA cache_size = 20;"
                        "CREATE TABLE t (k TEXT);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
                        "INSERT INTO t SELECT printf('%08d-%s', (i * 7919) % 60000, hex(randomblob(20))) FROM n;"
                        "CREATE INDEX t_k ON t(k);")
                    .has_value());
    // Sorting by k || '' is an expression that the index on k cannot serve, which forces a real
    // sort. Each row counts 1 when it is not below the one before; the default '' lets the first
    // row count as well, so a perfect order sums to 60000.
    auto check = db.prepare("SELECT count(*), sum(ordered) FROM (SELECT k >= lag(k, 1, '') OVER () AS ordered "
                            "FROM (SELECT k FROM t ORDER BY k || ''))")
                     .value();
    ASSERT_TRUE(check.step().value());
    EXPECT_EQ(check.column_int64(0), 60000);
    EXPECT_EQ(check.column_int64(1), 60000);
  }
  EXPECT_GT(corvane::sqlite::sealed_temp_files_opened(), opened_before);
  auto plain = Connection::open_read_write(path).value();
  auto integrity = plain.prepare("PRAGMA integrity_check").value();
  ASSERT_TRUE(integrity.step().value());
  EXPECT_EQ(integrity.column_text(0), "ok");
}
