// Contact names and pictures from the backup's own address book, for the import's handles and its
// owner. Extracted before the library transaction opens, applied right after the handles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/encrypted_backup/temp_file.hpp"
#include "corvane/sms_ingest/error.hpp"
#include "corvane/sms_ingest/import_folders.hpp"
#include "corvane/sms_ingest/opened_source.hpp"

namespace corvane::sms_ingest {

// Tried in this order (HomeDomain); the first one the backup holds is used.
inline constexpr std::string_view kAddressBookPaths[] = {
    "Library/AddressBook/AddressBook.sqlitedb",
    "Library/AddressBook/backup/AddressBook.sqlitedb",
    "Library/AddressBook/AddressBook-v22.abcddb",
    "Library/AddressBook/backup/AddressBook-v22.abcddb",
};
inline constexpr std::string_view kAddressBookImagePaths[] = {
    "Library/AddressBook/AddressBookImages.sqlitedb",
    "Library/AddressBook/backup/AddressBookImages.sqlitedb",
};

// One database of the backup opened read-only; for an encrypted backup it reads a decrypted
// temporary copy, deleted after the connection closes.
struct OpenedBackupSqliteDb {
  std::optional<encrypted_backup::TempFile> decrypted_copy;  // declared first: outlives `db`
  corvane::sqlite::Connection db;
};

// One usable phone or e-mail entry of a person.
struct AddressBookContact {
  std::int64_t record_id = 0;  // ABPerson ROWID
  std::string display_name;
  std::vector<std::string> lookup_keys;  // never empty
};

// A picture with the file extension its first bytes show (jpg, png, gif, bmp, tiff or webp).
struct ContactImage {
  std::vector<std::uint8_t> bytes;
  std::string extension;
};
// Every entry of a person points to the one image.
using ContactImageRef = std::shared_ptr<const ContactImage>;
using ContactImageMap = std::map<std::int64_t, ContactImageRef>;  // by record id

struct ContactIdentity {
  std::string display_name;
  ContactImageRef avatar;  // may be null
};
using ContactLookup = std::unordered_map<std::string, ContactIdentity>;  // by lookup key

// Held in memory from extraction until the handles are done; never stored. Empty (no owner name,
// nothing to look up) for a backup without an address book.
struct ContactEnrichment {
  std::optional<std::string> owner_display_name;
  ContactLookup lookup;
};

// Image digest (SHA-256, lowercase hexadecimal) -> the stored path, for one import.
using AvatarCache = std::unordered_map<std::string, std::string>;

IngestResult<ContactEnrichment> extract_contact_enrichment(OpenedSource& source,
                                                           const std::filesystem::path& backup_path,
                                                           const std::optional<std::string>& owner_phone_number,
                                                           const std::optional<std::string>& owner_apple_id);

// Sets the import's handle names and pictures and the owner's picture; pictures go into the
// contact-avatars folder, made through `folders` when the first one is written. Does nothing at
// all when the enrichment has nothing to look up.
IngestResult<void> apply_contact_enrichment_to_handles(corvane::sqlite::Connection& library, std::string_view import_id,
                                                       const ContactEnrichment& enrichment, ImportFolders& folders,
                                                       const std::optional<std::string>& owner_phone_number,
                                                       const std::optional<std::string>& owner_apple_id);

// The first of the paths that the backup holds, opened read-only; absent when none is there (a
// file listed in Manifest.db but missing from the folder counts as not there, plain or encrypted,
// and so does a symbolic link in its place).
IngestResult<std::optional<OpenedBackupSqliteDb>> open_optional_backup_sqlite_db(
    OpenedSource& source, const std::filesystem::path& backup_path, std::span<const std::string_view> relative_paths);

// The phone (property 3), e-mail (4) and untyped entries of every named person, in ABPerson
// order. Empty when the tables or the record or value column are missing. Names and values are
// made valid UTF-8 (a blob read as its bytes); a number where text belongs is a database error.
IngestResult<std::vector<AddressBookContact>> extract_legacy_address_book_contacts(corvane::sqlite::Connection& db);

// ABThumbnailImage when it yields any image, else ABFullSizeImage; per record its largest image of
// a recognized format.
IngestResult<ContactImageMap> extract_address_book_contact_images(corvane::sqlite::Connection& db);
IngestResult<ContactImageMap> extract_address_book_contact_images_from_table(corvane::sqlite::Connection& db,
                                                                             std::string_view table);

// The extension for the image's first bytes, or absent for a format not kept.
std::optional<std::string_view> sniff_contact_image_extension(std::span<const std::uint8_t> bytes);

// First, middle and last name (trimmed, the non-empty ones joined by one space), else the
// trimmed organization.
std::optional<std::string> build_contact_display_name(std::optional<std::string_view> first,
                                                      std::optional<std::string_view> middle,
                                                      std::optional<std::string_view> last,
                                                      std::optional<std::string_view> organization);

// The trimmed, Unicode-lowercased value, then its ASCII digits when there are at least 6 and they
// differ from the first key. No key for a blank value.
std::vector<std::string> contact_lookup_keys(std::string_view value);

// Byte length of the trimmed name, plus 1000 when it holds a space: a full name beats a longer
// single word.
std::uint64_t contact_display_name_score(std::string_view name);

ContactLookup build_contact_identity_lookup(std::vector<AddressBookContact> contacts, const ContactImageMap& images);

// The entry of the first of the value's lookup keys that the map holds.
std::optional<ContactIdentity> find_contact_identity(const ContactLookup& lookup, std::string_view value);

// Writes the image once per import as <folder>/<sha256>.<extension> (made through `folders`) and
// answers its path as text; identical pictures share one file.
IngestResult<std::string> retain_contact_avatar_image(ImportFolders& folders, const ContactImage& image,
                                                      AvatarCache& cache);

}  // namespace corvane::sms_ingest
