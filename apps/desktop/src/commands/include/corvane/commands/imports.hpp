// The imports kept in the library: the list of finished imports (after pointing imports whose
// device snapshot is kept under managed-backups/<import id> at that snapshot) and the deletion of
// one import with its folders, refused while one of its exports is queued or running. A deletion
// keeps the import's export history, and its device snapshot unless deleteDeviceSnapshot is true.
#pragma once

#include <string_view>

#include "corvane/core/dispatcher.hpp"
#include "corvane/store/imports.hpp"

namespace corvane::commands {

// A stored backup id that does not name the backup: absent, blank, "pending-..." (a snapshot still
// being made when the import ran) or the import's own id.
bool is_stale_backup_id(const std::optional<std::string>& backup_id, std::string_view import_id);

// The refusal of delete_indexed_import while an export of the import is queued or running.
inline constexpr std::string_view kImportExportingText =
    "This import cannot be deleted while one of its exports is still running.";

Json ready_import_row(const store::ReadyImportSummary& import);

// The rows of list_ready_imports: ready_import_row with what deleting the import would leave,
// shown before the deletion is asked for: exportCount (its export history, which stays) and
// deviceSnapshot (a device snapshot of it is kept under managed-backups/).
app::CommandResult list_ready_imports_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult delete_indexed_import_command(app::AppHandle& app, const app::CommandArgs& args);

}  // namespace corvane::commands
