// Small helpers shared by the library's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/common/sqlite.hpp"
#include "corvane/common/temp_dir.hpp"

namespace corvane::store::testing {

// Sixty-four hex digits, which is 32 bytes. SeededLibrary opens its library with this key.
inline constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr const char* kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  // Replaces any earlier content. The temporary stream closes at the end of the statement, so the
  // bytes are written out before a caller reads the file back.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every row of a query as text cells ("NULL" for NULL), for comparing whole results.
inline std::vector<std::vector<std::string>> rows(corvane::sqlite::Connection& db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto stmt = db.prepare(sql);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. The
  // explicit return below does the stopping.
  EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().message;
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message;
    // Ends on the last row or on an error. After an error the rows read so far are still returned,
    // with the test already marked as failed.
    if (!row || !*row) break;
    std::vector<std::string> cells;
    for (int i = 0; i < stmt->column_count(); ++i) {
      cells.push_back(stmt->column_is_null(i) ? "NULL" : stmt->column_text(i));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

inline std::string scalar(corvane::sqlite::Connection& db, const std::string& sql) {
  auto result = rows(db, sql);
  // No rows gives "", while a NULL cell gives "NULL", so the two stay distinct. Extra rows and
  // columns are ignored.
  return result.empty() || result[0].empty() ? "" : result[0][0];
}

}  // namespace corvane::store::testing
