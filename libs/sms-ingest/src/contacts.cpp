#include "corvane/sms_ingest/contacts.hpp"

namespace corvane::sms_ingest {

// Reading the backup's address book comes with contact enrichment; until then every backup reads
// as one without an address book: an empty enrichment, and nothing to apply.
IngestResult<ContactEnrichment> extract_contact_enrichment(OpenedSource&, const std::filesystem::path&,
                                                           const std::optional<std::string>&,
                                                           const std::optional<std::string>&) {
  return ContactEnrichment{};
}

IngestResult<void> apply_contact_enrichment_to_handles(corvane::sqlite::Connection&, std::string_view,
                                                       const ContactEnrichment&, ImportFolders&,
                                                       const std::optional<std::string>&,
                                                       const std::optional<std::string>&) {
  return {};
}

}  // namespace corvane::sms_ingest
