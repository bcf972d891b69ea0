// Helpers shared by the message-ingest tests: small databases made in place, whole query results
// as cells, the generated backups and their expected.json records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/hash.hpp"
#include "corvane/common/sqlite.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/test_support/fixtures.hpp"

namespace corvane::sms_ingest::testing {

namespace fs = std::filesystem;
using Cell = std::optional<std::string>;  // nullopt for NULL
using Row = std::vector<Cell>;

inline constexpr const char* kLibraryKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline corvane::TempDir make_temp_dir() {
  auto dir = corvane::TempDir::create("corvane-ingest-test-");
  EXPECT_TRUE(dir.has_value());
  return std::move(*dir);
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A read-write database at `path` with `sql` run on it (for sources made in place).
inline corvane::sqlite::Connection make_database(const fs::path& path, const std::string& sql) {
  auto db = corvane::sqlite::Connection::open_read_write(path);
  EXPECT_TRUE(db.has_value()) << db.error().message;
  auto done = db->exec(sql);
  EXPECT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
  return std::move(*db);
}

inline std::vector<Row> rows(corvane::sqlite::Connection& db, const std::string& sql) {
  std::vector<Row> out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().message;
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message;
    if (!row || !*row) break;
    Row cells;
    for (int i = 0; i < stmt->column_count(); ++i) cells.push_back(stmt->column_optional_text(i));
    out.push_back(std::move(cells));
  }
  return out;
}

inline Cell scalar(corvane::sqlite::Connection& db, const std::string& sql) {
  auto result = rows(db, sql);
  return result.empty() || result[0].empty() ? Cell{} : result[0][0];
}

// The chats of an import whose attachment, reaction or deletion flag disagrees with the flags of
// the messages it shows (its own and those linked to it; a deletion mark as it stands in the chat).
inline std::vector<Row> chats_with_wrong_flags(corvane::sqlite::Connection& db, const std::string& import_id) {
  const std::string shown =
      "(SELECT m.has_attachments, m.has_reactions, m.deleted_best_effort AS deleted FROM messages m "
      "WHERE m.chat_id = c.id UNION ALL SELECT m.has_attachments, m.has_reactions, l.deleted_best_effort "
      "FROM chat_message_links l JOIN messages m ON m.id = l.message_id WHERE l.chat_id = c.id)";
  return rows(db, "SELECT c.source_chat_id FROM chats c WHERE c.import_id = '" + import_id +
                      "' AND (c.has_attachments <> EXISTS (SELECT 1 FROM " + shown +
                      " WHERE has_attachments = 1) OR c.has_reactions <> EXISTS (SELECT 1 FROM " + shown +
                      " WHERE has_reactions = 1) OR c.has_deleted_best_effort <> EXISTS (SELECT 1 FROM " + shown +
                      " WHERE deleted = 1))");
}

// A JSON value as the library's text form of it.

inline Cell cell(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return value.dump();
}

inline std::string show(const Cell& c) { return c ? "'" + *c + "'" : "NULL"; }
inline std::string show(const Row& row) {
  std::string out = "(";
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + show(row[i]).substr(0, 80);
  return out + ")";
}

// The backup fixtures of tests/fixtures/make_ingest_fixtures.py, written into a folder of the test.
struct IngestFixture {
  fs::path backup;
  nlohmann::json expected;
};

inline IngestFixture generate_ingest_fixture(const fs::path& out, const std::string& name) {
  auto made = corvane::test_support::generate_fixture("make_ingest_fixtures.py", out, {name});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  std::ifstream in(out / name / "expected.json");
  IngestFixture fixture{out / name / "backup", nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false)};
  EXPECT_FALSE(fixture.expected.is_discarded()) << "expected.json of " << name;
  return fixture;
}

// Every entry below a folder with its kind and, for files, size and SHA-256: two snapshots are
// equal only when nothing was added, removed or changed.
inline std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_regular_file()) {
      auto hash = corvane::sha256_file_hex(entry.path());
      out[name] = std::to_string(entry.file_size()) + " " + (hash ? *hash : "?");
    } else {
      out[name] = entry.is_directory() ? "folder" : "other";
    }
  }
  return out;
}

}  // namespace corvane::sms_ingest::testing
