// What a finished import answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane::sms_ingest {

struct IngestSummary {
  std::string import_id;
  std::filesystem::path library_db_path;
  // The sms.db file inside the backup folder (for an encrypted backup the encrypted file, never a
  // temporary copy) and its size on disk.
  std::string source_sms_db_path;
  std::uint64_t source_sms_db_size_bytes = 0;
  std::string source_schema_variant;  // ios_16_plus, ios_14_15 or ios_13_or_older
  std::uint64_t message_count = 0;
  std::uint64_t chat_count = 0;
  std::uint64_t handle_count = 0;
  // Messages that no conversation of the source holds (in message_count, but shown in no chat).
  std::uint64_t chatless_message_count = 0;
  std::int64_t imported_at_ms = 0;
  // Attachments that media retention meant to keep but could not (missing from the backup,
  // unreadable, failed to copy); the import succeeds without them. Worth a line in the import log.
  std::uint64_t attachments_not_retained = 0;
};

}  // namespace corvane::sms_ingest
