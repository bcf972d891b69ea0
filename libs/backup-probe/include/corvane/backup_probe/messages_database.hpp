// Whether a backup's Messages database (sms.db) can be read as conversations at all. Some cannot:
// an iOS 5 database, or a minimal backup that keeps only `message` and `handle`. The backups list
// calls such a backup not supported, and the import refuses it with the same reason, before either
// reads a message. Only the table list is read, from a database opened read-only and immutable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/backup_probe/error.hpp"
#include "corvane/common/sqlite.hpp"

namespace corvane::backup_probe {

// The tables a conversation is made of: the conversations, the people in them, and which
// conversation holds which message.
inline constexpr std::string_view kConversationTables[] = {"chat", "handle", "chat_message_join"};

// Why a backup whose Messages database lacks one of them is not supported; the backups list and
// the import's refusal say it alike.
inline constexpr std::string_view kNoConversationTableReason =
    "This backup's Messages database has no conversation table, so Corvane cannot read it";

// The conversation tables the database lacks, in kConversationTables order; empty when it has
// them all. Only tables count (not views), their names compared exactly. ProbeError::Sqlite when
// the table list cannot be read (a file that is no database, for one).
ProbeResult<std::vector<std::string>> missing_conversation_tables(corvane::sqlite::Connection& sms_db);

// The same for the sms.db file of a plain backup, opened where it stands below `backup_dir`
// (open_backup_database, backup_files.hpp).
ProbeResult<std::vector<std::string>> missing_conversation_tables(const std::filesystem::path& backup_dir,
                                                                  const std::filesystem::path& sms_db_path);

}  // namespace corvane::backup_probe
