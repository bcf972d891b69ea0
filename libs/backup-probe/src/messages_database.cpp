#include "corvane/backup_probe/messages_database.hpp"

#include "corvane/backup_probe/backup_files.hpp"

namespace corvane::backup_probe {

ProbeResult<std::vector<std::string>> missing_conversation_tables(corvane::sqlite::Connection& sms_db) {
  auto lookup = sms_db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!lookup) return std::unexpected(ProbeError::sqlite(lookup.error()));
  std::vector<std::string> missing;
  for (const std::string_view table : kConversationTables) {
    lookup->reset();
    lookup->bind(1, table);
    auto found = lookup->step();
    if (!found) return std::unexpected(ProbeError::sqlite(found.error()));
    if (!*found) missing.emplace_back(table);
  }
  return missing;
}

ProbeResult<std::vector<std::string>> missing_conversation_tables(const std::filesystem::path& backup_dir,
                                                                  const std::filesystem::path& sms_db_path) {
  auto sms_db = open_backup_database(backup_dir, sms_db_path);
  if (!sms_db) return std::unexpected(ProbeError::sqlite(sms_db.error()));
  return missing_conversation_tables(*sms_db);
}

}  // namespace corvane::backup_probe
