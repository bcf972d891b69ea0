/*
 * Gives the handles of an import, and its owner, the names and pictures found in the backup's
 * address book. extract_contact_enrichment opens the contact and image databases, turns each phone
 * or email value into lookup keys and builds one map from key to identity.
 * apply_contact_enrichment_to_handles then matches the library's handles against that map and
 * stores names and avatar paths, so the handles must be in the library by then. Both sides derive
 * their keys with contact_lookup_keys, and a match depends on that. A backup without a usable
 * address book gives an empty enrichment and no error.
 */
#include "corvane/sms_ingest/contacts.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "column_read.hpp"
#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/backup_probe/manifest_lookup.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/encrypted_backup/files.hpp"
#include "corvane/sms_ingest/handles_chats.hpp"
#include "corvane/sms_ingest/schema_probe.hpp"
#include "encrypted_backup/fd_io.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using corvane::sqlite::Connection;

// Every look-up of an address book file, encrypted or plain, is made within this domain.
constexpr std::string_view kHomeDomain = "HomeDomain";
// Values of ABMultiValue.property that mark a row as a way to reach someone. Rows with another
// number are skipped; a null property is let through.
constexpr std::int64_t kPhoneProperty = 3;
constexpr std::int64_t kEmailProperty = 4;
// Shorter runs of digits get no key of their own, as they could too easily match an unrelated
// value: "12345" has only its normalized key, while "123456" qualifies for a digits key.
constexpr std::size_t kMinimumDigitsKey = 6;

// A name or value of the address book, made valid UTF-8 like every text of the backup: one
// damaged card must not fail the whole import (column_read.hpp).
IngestResult<std::optional<std::string>> read_utf8_text(const corvane::sqlite::Statement& statement, int index) {
  // The text read may be a view into this local buffer or into the statement, so it is copied into
  // a string before returning.
  std::string converted;
  auto text = detail::read_optional_source_text(statement, index, converted);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**text));
}

// Borrows from the string it is given, which must outlive the view.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The backup's own file at `path`, or the decrypted copy when there is one.
IngestResult<OpenedBackupSqliteDb> open_read_only(const fs::path& path,
                                                  std::optional<encrypted_backup::TempFile> copy) {
  // When there is a copy it opens its own database and `path` is not used.
  auto db = from_sqlite(copy ? copy->open_database() : Connection::open_read_only_immutable(path));
  if (!db) return std::unexpected(db.error());  // the copy, if any, goes with this frame
  // The copy travels with the connection that reads it, so the temporary file stays for as long as
  // the database is open.
  return OpenedBackupSqliteDb{std::move(copy), std::move(*db)};
}

// A file of an encrypted backup decrypted into a temporary copy; absent when the backup does not
// hold it: no record in Manifest.db, or a record whose file is missing from the folder (as a
// plain backup's look-up treats it).
IngestResult<std::optional<OpenedBackupSqliteDb>> open_encrypted_file(OpenedSource& source,
                                                                      std::string_view relative_path) {
  // Requires an unlocked source; open_optional_backup_sqlite_db checks this before calling.
  const auto& unlocked = *source.unlocked;
  auto metadata = encrypted_backup::query_backup_file_metadata_with_connection(source.manifest_db, unlocked.backup_dir,
                                                                               relative_path, kHomeDomain);
  if (!metadata) {
    // Only absence lets the caller try its next path. Any other failure means the backup could not
    // be read and ends the search.
    if (metadata.error().is_file_absent()) return std::nullopt;
    return std::unexpected(IngestError::unlock_failed(metadata.error().display()));
  }
  // A symbolic link in the file's place is no file of the backup (backup_files.hpp).
  if (!backup_probe::is_backup_file(unlocked.backup_dir, metadata->path)) return std::nullopt;

  auto prepared =
      encrypted_backup::prepare_backup_file_from_unlocked(unlocked, &source.manifest_db, relative_path, kHomeDomain);
  if (!prepared) return std::unexpected(IngestError::unlock_failed(prepared.error().display()));
  auto temp = encrypted_backup::TempFile::create();
  if (!temp) return std::unexpected(IngestError::unlock_failed(temp.error().display()));
  if (auto written = encrypted_backup::decrypt_prepared_file_to_path(*prepared, temp->path()); !written) {
    return std::unexpected(IngestError::unlock_failed(written.error().display()));
  }
  // Taken before the copy is moved into the call, after which `temp` no longer owns the file.
  const fs::path path = temp->path();
  auto opened = open_read_only(path, std::move(*temp));
  if (!opened) return std::unexpected(opened.error());
  return std::optional<OpenedBackupSqliteDb>(std::move(*opened));
}

// Stops at the first table that is missing. A failed query is an error, not a "no".
IngestResult<bool> tables_exist(Connection& db, std::initializer_list<std::string_view> tables) {
  for (const auto table : tables) {
    auto exists = table_exists(db, table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return false;
  }
  return true;
}

// The same for columns: true only when the table has all of them.
IngestResult<bool> table_has_columns(Connection& db, std::string_view table,
                                     std::initializer_list<std::string_view> columns) {
  for (const auto column : columns) {
    auto has = table_has_column(db, table, column);
    if (!has) return std::unexpected(has.error());
    if (!*has) return false;
  }
  return true;
}

// Empty both when there is no value to look up and when no contact matches it, so the caller can
// go on to another value.
std::optional<std::string> first_display_name(const ContactLookup& lookup, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto found = find_contact_identity(lookup, *value);
  if (!found) return std::nullopt;
  return found->display_name;
}

// Leaves exactly `bytes` at the path on success: O_TRUNC empties a file that was there. The
// private mode applies only when the file is created by this call.
IngestResult<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  using encrypted_backup::last_error;
  encrypted_backup::FileDescriptor out(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (!out) return std::unexpected(IngestError::filesystem(last_error(), path));
  if (auto put = encrypted_backup::write_fully(out.get(), bytes.data(), bytes.size()); !put) {
    return std::unexpected(IngestError::filesystem(put.error(), path));
  }
  // Closing is checked as well, because some file systems report a failed write only then.
  if (auto closed = out.close(); !closed) return std::unexpected(IngestError::filesystem(closed.error(), path));
  return {};
}

}  // namespace

// Tries the paths in the order given and opens the first one the backup holds. An empty result
// means that it holds none of them.
IngestResult<std::optional<OpenedBackupSqliteDb>> open_optional_backup_sqlite_db(
    OpenedSource& source, const fs::path& backup_path, std::span<const std::string_view> relative_paths) {
  for (const auto relative_path : relative_paths) {
    if (source.unlocked) {
      auto opened = open_encrypted_file(source, relative_path);
      if (!opened) return std::unexpected(opened.error());
      // An absent file leads to the next path, as in the plain branch below.
      if (*opened) return opened;
      continue;
    }
    auto resolved = backup_probe::resolve_backup_file_with_connection(
        source.manifest_db, backup_path, source.manifest_db_path, relative_path, kHomeDomain);
    if (!resolved) {
      if (resolved.error().is_file_absent()) continue;
      return std::unexpected(IngestError::probe(resolved.error()));
    }
    // Where it stands, never through a symbolic link (backup_files.hpp).
    auto db = from_sqlite(backup_probe::open_backup_database(backup_path, resolved->resolved_path));
    if (!db) return std::unexpected(db.error());
    return std::optional<OpenedBackupSqliteDb>(OpenedBackupSqliteDb{std::nullopt, std::move(*db)});
  }
  return std::nullopt;
}

// Yields one contact per phone or email value, not per person: a person with two numbers and one
// address appears three times under the same record id. A database without the expected tables or
// columns gives an empty list.
IngestResult<std::vector<AddressBookContact>> extract_legacy_address_book_contacts(Connection& db) {
  std::vector<AddressBookContact> contacts;
  auto tables = tables_exist(db, {"ABPerson", "ABMultiValue"});
  if (!tables) return std::unexpected(tables.error());
  if (!*tables) return contacts;

  // The column that ties a value to its person goes by either of two names. The one found is used
  // in the join below; with neither, values cannot be assigned to anyone.
  std::string record_column;
  for (std::string_view candidate : {"record_id", "recordId"}) {
    auto has = table_has_column(db, "ABMultiValue", candidate);
    if (!has) return std::unexpected(has.error());
    if (*has) {
      record_column = candidate;
      break;
    }
  }
  auto has_value = table_has_column(db, "ABMultiValue", "value");
  if (!has_value) return std::unexpected(has_value.error());
  if (record_column.empty() || !*has_value) return contacts;

  // The reads below go by position, so the order is fixed: 0 is the ROWID, 1 to 4 the names, 5 the
  // value and 6 the property. An optional column keeps its place in the list even when the table
  // lacks it.
  std::string select = "SELECT p.ROWID";
  for (std::string_view name : {"First", "Middle", "Last", "Organization"}) {
    auto expression = column_prefixed_or_null(db, "ABPerson", name, "p");
    if (!expression) return std::unexpected(expression.error());
    select += ", " + *expression;
  }
  auto property = column_prefixed_or_null(db, "ABMultiValue", "property", "mv");
  if (!property) return std::unexpected(property.error());
  select += fmt::format(
      ", mv.value, {} FROM ABPerson p JOIN ABMultiValue mv ON mv.{} = p.ROWID "
      "WHERE mv.value IS NOT NULL ORDER BY p.ROWID ASC",
      *property, record_column);

  auto statement = from_sqlite(db.prepare(select));
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto row = from_sqlite(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto rowid = detail::read_int64(*statement, 0);
    if (!rowid) return std::unexpected(rowid.error());
    std::array<std::optional<std::string>, 5> texts;  // first, middle, last, organization, value
    // Text i stands in column i + 1, because the ROWID comes first: texts[4], the value, is column
    // 5.
    for (int i = 0; i < 5; ++i) {
      auto text = read_utf8_text(*statement, i + 1);
      if (!text) return std::unexpected(text.error());
      texts[i] = std::move(*text);
    }
    auto kind = detail::read_optional_int64(*statement, 6);
    if (!kind) return std::unexpected(kind.error());
    // An absent property does not rule a row out, which keeps databases without that column
    // usable.
    if (*kind && **kind != kPhoneProperty && **kind != kEmailProperty) continue;

    auto name = build_contact_display_name(view(texts[0]), view(texts[1]), view(texts[2]), view(texts[3]));
    // A card without any name adds nothing to a handle, and a value without keys could never be
    // found, so both are dropped.
    if (!name) continue;
    auto keys = contact_lookup_keys(texts[4].value_or(""));
    if (keys.empty()) continue;
    contacts.push_back(AddressBookContact{*rowid, std::move(*name), std::move(keys)});
  }
  return contacts;
}

// Judges by the leading bytes alone, never by a name or declared type. The result points to a
// string literal, so it does not depend on the data passed in.
std::optional<std::string_view> sniff_contact_image_extension(std::span<const std::uint8_t> b) {
  const auto starts = [&](std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
    // The length is checked first, so data shorter than a signature simply does not match it.
    return b.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin() + at);
  };
  if (starts({0xFF, 0xD8, 0xFF})) return "jpg";
  if (starts({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "png";
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return "gif";
  if (starts({'B', 'M'})) return "bmp";
  if (starts({0x49, 0x49, 0x2A, 0x00}) || starts({0x4D, 0x4D, 0x00, 0x2A})) return "tiff";
  // RIFF is a general container, so the format mark at offset 8 must match too. The four bytes
  // between the two hold a size and are not compared.
  if (b.size() >= 12 && starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "webp";
  return std::nullopt;
}

// Keeps for each record the largest image whose format is recognised. Rows arrive grouped by
// record with the longest data first, so the first acceptable one wins.
IngestResult<ContactImageMap> extract_address_book_contact_images_from_table(Connection& db, std::string_view table) {
  // A table name cannot be a bound parameter, so it is quoted into the text as an identifier.
  auto statement = from_sqlite(db.prepare(
      fmt::format("SELECT record_id, data FROM {} WHERE data IS NOT NULL ORDER BY record_id ASC, length(data) DESC",
                  corvane::sqlite::quote_identifier(table))));
  if (!statement) return std::unexpected(statement.error());
  ContactImageMap images;
  for (;;) {
    auto row = from_sqlite(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto record = detail::read_int64(*statement, 0);
    if (!record) return std::unexpected(record.error());
    if (images.contains(*record)) continue;
    auto data = detail::read_optional_blob(*statement, 1);
    if (!data) return std::unexpected(data.error());
    if (!*data) continue;
    const auto extension = sniff_contact_image_extension(**data);
    if (!extension) continue;  // a format not kept: the next, smaller image of the record may be
    // Held by shared pointer: every identity of the person refers to the same bytes instead of
    // copying them.
    images.emplace(*record, std::make_shared<const ContactImage>(ContactImage{
                                std::vector<std::uint8_t>((*data)->begin(), (*data)->end()), std::string(*extension)}));
  }
  return images;
}

// Tries the thumbnails first and turns to the full sizes only when the thumbnail table is missing,
// lacks a needed column or gives no usable image.
IngestResult<ContactImageMap> extract_address_book_contact_images(Connection& db) {
  for (std::string_view table : {"ABThumbnailImage", "ABFullSizeImage"}) {
    auto exists = table_exists(db, table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    auto usable = table_has_columns(db, table, {"record_id", "data"});
    if (!usable) return std::unexpected(usable.error());
    if (!*usable) continue;
    auto images = extract_address_book_contact_images_from_table(db, table);
    if (!images) return std::unexpected(images.error());
    // Thumbnails, once there are any, are the pictures: full sizes are not mixed in.
    if (!images->empty()) return images;
  }
  return ContactImageMap{};
}

// Joins the non-blank name parts with single spaces: " Ana ", nothing and "Ruiz" give "Ana Ruiz".
// The organization is used only when all three parts are blank, and with nothing at all there is
// no name.
std::optional<std::string> build_contact_display_name(std::optional<std::string_view> first,
                                                      std::optional<std::string_view> middle,
                                                      std::optional<std::string_view> last,
                                                      std::optional<std::string_view> organization) {
  std::string name;
  for (const auto& part : {first, middle, last}) {
    const std::string_view trimmed = trim(part.value_or(""));
    if (trimmed.empty()) continue;
    if (!name.empty()) name += ' ';
    name += trimmed;
  }
  if (!name.empty()) return name;
  const std::string_view company = trim(organization.value_or(""));
  if (company.empty()) return std::nullopt;
  return std::string(company);
}

// The keys under which a value is stored and sought, the normalized form first. A second key of
// bare digits lets differently punctuated numbers meet: "(555) 010-0199" gives "5550100199". It is
// left out when it is too short or equals the first key. A blank value has no keys.
std::vector<std::string> contact_lookup_keys(std::string_view value) {
  std::vector<std::string> keys;
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) return keys;
  keys.push_back(normalize_handle_value(trimmed));
  std::string digits;
  for (const char c : trimmed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() >= kMinimumDigitsKey && digits != keys.front()) keys.push_back(std::move(digits));
  return keys;
}

// Ranks names that compete for one key. A space inside is worth 1000, so a name of several words
// practically always beats a single word: "Ana Ruiz" scores 1008 and "Anastasia" 9. The length is
// in bytes, so accented letters count for more than one.
std::uint64_t contact_display_name_score(std::string_view name) {
  const std::string_view trimmed = trim(name);
  return trimmed.size() + (trimmed.find(' ') != std::string_view::npos ? 1000 : 0);
}

// Maps every key to one identity. Cards that share a number compete for it, and the winner takes
// over name and picture together, so that one person's name never stands beside another's picture.
ContactLookup build_contact_identity_lookup(std::vector<AddressBookContact> contacts, const ContactImageMap& images) {
  ContactLookup lookup;
  for (auto& contact : contacts) {
    const auto image = images.find(contact.record_id);
    const ContactImageRef avatar = image == images.end() ? nullptr : image->second;
    const std::uint64_t score = contact_display_name_score(contact.display_name);
    for (auto& key : contact.lookup_keys) {
      const auto [entry, inserted] = lookup.try_emplace(std::move(key), ContactIdentity{contact.display_name, avatar});
      if (inserted) continue;
      const std::uint64_t held = contact_display_name_score(entry->second.display_name);
      // On equal scores a card with a picture replaces one without; otherwise the earlier card
      // stays. Contacts come in ROWID order, so the outcome is the same on every run.
      if (score > held || (score == held && !entry->second.avatar && avatar)) {
        entry->second = ContactIdentity{contact.display_name, avatar};
      }
    }
  }
  return lookup;
}

// The keys are tried in their order, so a match on the normalized form is preferred to one on bare
// digits.
std::optional<ContactIdentity> find_contact_identity(const ContactLookup& lookup, std::string_view value) {
  for (const auto& key : contact_lookup_keys(value)) {
    if (const auto found = lookup.find(key); found != lookup.end()) return found->second;
  }
  return std::nullopt;
}

// Reads everything that is needed from the backup and leaves the library untouched.
IngestResult<ContactEnrichment> extract_contact_enrichment(OpenedSource& source, const fs::path& backup_path,
                                                           const std::optional<std::string>& owner_phone_number,
                                                           const std::optional<std::string>& owner_apple_id) {
  auto contacts_db = open_optional_backup_sqlite_db(source, backup_path, kAddressBookPaths);
  if (!contacts_db) return std::unexpected(contacts_db.error());
  // Only the first file found counts: a backup whose first one is of another kind has no contacts.
  if (!*contacts_db) return ContactEnrichment{};
  auto contacts = extract_legacy_address_book_contacts((*contacts_db)->db);
  if (!contacts) return std::unexpected(contacts.error());
  if (contacts->empty()) return ContactEnrichment{};

  // Pictures are optional: without an image database the map stays empty and the contacts keep
  // their names. The block closes that database early; the images own their bytes and do not need
  // it.
  ContactImageMap images;
  {
    auto images_db = open_optional_backup_sqlite_db(source, backup_path, kAddressBookImagePaths);
    if (!images_db) return std::unexpected(images_db.error());
    if (*images_db) {
      auto read = extract_address_book_contact_images((*images_db)->db);
      if (!read) return std::unexpected(read.error());
      images = std::move(*read);
    }
  }

  ContactEnrichment enrichment;
  enrichment.lookup = build_contact_identity_lookup(std::move(*contacts), images);
  // The phone number is tried first, and the Apple ID only when the number finds no contact.
  enrichment.owner_display_name = first_display_name(enrichment.lookup, owner_phone_number);
  if (!enrichment.owner_display_name) {
    enrichment.owner_display_name = first_display_name(enrichment.lookup, owner_apple_id);
  }
  return enrichment;
}

// Stores an image once per content and answers its path as text. Contacts with identical pictures
// share one file, and the cache saves later calls from looking at the disk again.
IngestResult<std::string> retain_contact_avatar_image(ImportFolders& folders, const ContactImage& image,
                                                      AvatarCache& cache) {
  std::string digest = sha256_hex(std::span<const std::uint8_t>(image.bytes));
  if (const auto cached = cache.find(digest); cached != cache.end()) return cached->second;
  // Made only when a picture is really to be stored, so an import without avatars does not ask for
  // the folder.
  if (auto made = folders.create_contact_avatars_dir(); !made) return std::unexpected(made.error());
  const fs::path path = folders.contact_avatars_dir() / fmt::format("{}.{}", digest, image.extension);
  std::error_code ec;
  // Named by its content: a file already there holds these very bytes.
  if (!fs::is_regular_file(path, ec)) {
    if (auto written = write_new_file(path, image.bytes); !written) return std::unexpected(written.error());
  }
  std::string stored = display_path(path);
  // The digest is moved last, after the file name has been built from it.
  cache.emplace(std::move(digest), stored);
  return stored;
}

IngestResult<void> apply_contact_enrichment_to_handles(Connection& library, std::string_view import_id,
                                                       const ContactEnrichment& enrichment, ImportFolders& folders,
                                                       const std::optional<std::string>& owner_phone_number,
                                                       const std::optional<std::string>& owner_apple_id) {
  if (enrichment.lookup.empty()) return {};

  struct HandleRow {
    std::int64_t id = 0;
    std::string value;
    std::optional<std::string> normalized_value;
  };
  // All handles are read into memory first, so that the select is finished before the updates
  // change the same table. The texts are copied because their views end with the next step.
  std::vector<HandleRow> handles;
  {
    auto select = from_sqlite(library.prepare("SELECT id, value, normalized_value FROM handles WHERE import_id = ?1"));
    if (!select) return std::unexpected(select.error());
    select->bind(1, import_id);
    for (;;) {
      auto row = from_sqlite(select->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = detail::read_int64(*select, 0);
      if (!id) return std::unexpected(id.error());
      auto value = detail::read_optional_text(*select, 1);
      if (!value) return std::unexpected(value.error());
      auto normalized = detail::read_optional_text(*select, 2);
      if (!normalized) return std::unexpected(normalized.error());
      // A null value becomes an empty string, which has no keys and so matches nothing in the
      // second look-up.
      handles.push_back(HandleRow{*id, std::string(value->value_or("")),
                                  *normalized ? std::optional<std::string>(**normalized) : std::nullopt});
    }
  }

  AvatarCache avatars;
  auto update =
      from_sqlite(library.prepare("UPDATE handles SET display_name = ?1, avatar_disk_path = ?2 WHERE id = ?3"));
  if (!update) return std::unexpected(update.error());
  for (const auto& handle : handles) {
    std::optional<ContactIdentity> match;
    // The normalized form already stored with the handle is tried as it is. Only when it is absent
    // or unknown are keys derived from the raw value, which adds the bare digits.
    if (handle.normalized_value) {
      if (const auto found = enrichment.lookup.find(*handle.normalized_value); found != enrichment.lookup.end()) {
        match = found->second;
      }
    }
    if (!match) match = find_contact_identity(enrichment.lookup, handle.value);
    // A handle without a contact is not updated and keeps what its row holds.
    if (!match) continue;
    // Stays empty when the contact has no picture, and the update then writes null.
    std::optional<std::string> avatar;
    if (match->avatar) {
      auto stored = retain_contact_avatar_image(folders, *match->avatar, avatars);
      if (!stored) return std::unexpected(stored.error());
      avatar = std::move(*stored);
    }
    update->reset();
    update->bind(1, match->display_name).bind(2, avatar).bind(3, handle.id);
    if (auto done = from_sqlite(update->run()); !done) return done;
  }

  // The owner's picture follows the phone when there is one, even if only the Apple ID has a card.
  const std::optional<std::string>& owner = owner_phone_number ? owner_phone_number : owner_apple_id;
  if (!owner) return {};
  std::optional<std::string> owner_avatar;
  if (const auto found = find_contact_identity(enrichment.lookup, *owner); found && found->avatar) {
    auto stored = retain_contact_avatar_image(folders, *found->avatar, avatars);
    if (!stored) return std::unexpected(stored.error());
    owner_avatar = std::move(*stored);
  }
  // Runs for any known owner, also when no picture was found: the column is then set to null.
  auto owner_update = from_sqlite(library.prepare("UPDATE imports SET owner_avatar_disk_path = ?1 WHERE id = ?2"));
  if (!owner_update) return std::unexpected(owner_update.error());
  owner_update->bind(1, owner_avatar).bind(2, import_id);
  return from_sqlite(owner_update->run());
}

}  // namespace corvane::sms_ingest
