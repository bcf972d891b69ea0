// The archived file record (the `file` column of Manifest.db's Files table) and the fileID beside
// it, as the lookup of an encrypted backup's files reads them. The first byte is the length of the
// fileID (up to 63 bytes), the fileID follows, the rest is the record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/encrypted_backup/files.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::sms_ingest::encrypted_backup::DecryptError;

constexpr std::string_view kRelativePath = "Library/SMS/sms.db";
constexpr std::string_view kDomain = "HomeDomain";

bool is_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

corvane::sqlite::Connection& manifest() {
  static corvane::sqlite::Connection db = [] {
    auto opened = corvane::sqlite::Connection::open_read_write(":memory:");
    CORVANE_FUZZ_CHECK(opened.has_value());
    CORVANE_FUZZ_CHECK(opened
                           ->exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
                                  "flags INTEGER, file BLOB)")
                           .has_value());
    return std::move(*opened);
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = corvane::fuzz::select_first_byte(data, size);
  const std::size_t id_length = std::min<std::size_t>(input.selector & 0x3f, input.rest.size());
  const std::string_view file_id = corvane::fuzz::as_text(input.rest.first(id_length));
  const auto record = input.rest.subspan(id_length);

  auto& db = manifest();
  CORVANE_FUZZ_CHECK(db.exec("DELETE FROM Files").has_value());
  auto insert = db.prepare("INSERT INTO Files VALUES (?1, ?2, ?3, 1, ?4)");
  CORVANE_FUZZ_CHECK(insert.has_value());
  insert->bind(1, file_id).bind(2, kDomain).bind(3, kRelativePath).bind_blob(4, record);
  CORVANE_FUZZ_CHECK(insert->run().has_value());

  const fs::path backup_dir = "/backup";
  auto metadata = corvane::sms_ingest::encrypted_backup::query_backup_file_metadata_with_connection(
      db, backup_dir, kRelativePath, kDomain);
  if (!metadata) {
    const auto kind = metadata.error().kind;
    // Sqlite: an empty record is stored as NULL, which the lookup refuses as "file is not a blob".
    CORVANE_FUZZ_CHECK(kind == DecryptError::Kind::Plist || kind == DecryptError::Kind::InvalidFileMetadata ||
                       kind == DecryptError::Kind::MissingEncryptionKey ||
                       (kind == DecryptError::Kind::Sqlite && record.empty()));
    return 0;
  }
  // A fileID becomes a path inside the backup folder only as 40 hexadecimal digits.
  CORVANE_FUZZ_CHECK(file_id.size() == 40 && is_hex(file_id));
  CORVANE_FUZZ_CHECK(metadata->path == backup_dir / file_id.substr(0, 2) / file_id);
  CORVANE_FUZZ_CHECK(!metadata->encryption_key.empty());
  return 0;
}
