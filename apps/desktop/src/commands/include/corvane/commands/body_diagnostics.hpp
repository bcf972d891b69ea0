// A support command: why messages of a backup's Messages database have no text. Runs message
// ingest's analysis of the backup (read only, no import, no import flag) and logs the run to
// logs/intake.log.
#pragma once

#include "corvane/core/dispatcher.hpp"
#include "corvane/sms_ingest/message_body_diagnostics.hpp"

namespace corvane::commands {

// The MessageBodyDiagnosticsRow of an analysis, every value as message ingest gave it.
Json message_body_diagnostics_row(const sms_ingest::MessageBodyDiagnostics& diagnostics);

app::CommandResult inspect_backup_message_bodies_command(app::AppHandle& app, const app::CommandArgs& args);

}  // namespace corvane::commands
