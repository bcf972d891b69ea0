// Contact names and pictures from the backup's own address book, for the import's handles and its
// owner. Extracted before the library transaction opens, applied right after the handles.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/error.hpp"
#include "corvane/sms_ingest/import_folders.hpp"
#include "corvane/sms_ingest/opened_source.hpp"

namespace corvane::sms_ingest {

// Held in memory from extraction until the handles are done; never stored. Empty (no owner name,
// nothing to look up) for a backup without an address book.
struct ContactEnrichment {
  std::optional<std::string> owner_display_name;
};

IngestResult<ContactEnrichment> extract_contact_enrichment(OpenedSource& source,
                                                           const std::filesystem::path& backup_path,
                                                           const std::optional<std::string>& owner_phone_number,
                                                           const std::optional<std::string>& owner_apple_id);

// Sets the import's handle names and pictures; pictures go into the contact-avatars folder, made
// through `folders`.
IngestResult<void> apply_contact_enrichment_to_handles(corvane::sqlite::Connection& library, std::string_view import_id,
                                                       const ContactEnrichment& enrichment, ImportFolders& folders,
                                                       const std::optional<std::string>& owner_phone_number,
                                                       const std::optional<std::string>& owner_apple_id);

}  // namespace corvane::sms_ingest
