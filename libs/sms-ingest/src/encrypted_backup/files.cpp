/*
 * Finds one file of an encrypted backup in its decrypted Manifest.db and writes its plaintext to a
 * path. A row's archived record yields the size, protection class and wrapped key; the keybag
 * turns that key into the file key, and the ciphertext is then streamed through AES-CBC chunk by
 * chunk. The keybag must already be unlocked, or unwrapping the file key fails. Two routes share
 * the streaming: one hashes the plaintext while writing to a destination given by the caller, the
 * other writes to a temporary file and reports progress instead.
 */
#include "corvane/sms_ingest/encrypted_backup/files.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "background_hasher.hpp"
#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/backup_probe/manifest_lookup.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"
#include "fd_io.hpp"
#include "plist_value.hpp"

namespace corvane::sms_ingest::encrypted_backup {

namespace fs = std::filesystem;

namespace {

// The ordering settles which row wins when several match, so repeated look-ups in the same
// manifest agree.
constexpr std::string_view kDomainQuery =
    "SELECT fileID, domain, file FROM Files WHERE relativePath = ?1 AND domain = ?2 AND flags = 1 "
    "ORDER BY fileID LIMIT 1";
// Without a domain the row whose domain sorts first wins, so the answer may come from a domain the
// caller did not ask for.
constexpr std::string_view kFallbackQuery =
    "SELECT fileID, domain, file FROM Files WHERE relativePath = ?1 AND flags = 1 ORDER BY domain, fileID LIMIT 1";

// A multiple of the 16-byte AES block (65,536 blocks), so a full chunk never splits a block.
constexpr std::size_t kChunkSize = 1024 * 1024;
// Enough for the decryption to run ahead of the hash over a hiccup of either.
constexpr std::size_t kHashedChunkBuffers = 4;

constexpr std::string_view kSmsDbStage = "decrypting_sms_db";
constexpr std::string_view kSmsDbLabel = "Decrypting sms.db";
// A share of the whole ingest's progress: this stage covers 0.22 up to 0.22 + 0.33 = 0.55.
constexpr double kSmsDbStart = 0.22;
constexpr double kSmsDbSpan = 0.33;

// The domain column is checked for its type but not kept.
struct FileRow {
  std::string file_id;
  std::vector<std::uint8_t> record;
};

// Uses SQLite's own mismatch code, so a badly typed column reaches the caller as the same kind of
// error as a failed query.
DecryptError row_type_error(std::string_view what) {
  return DecryptError::sqlite(corvane::sqlite::Error{SQLITE_MISMATCH, fmt::format("{} of a Files row", what)});
}

// Three outcomes are kept apart: an error, an empty optional when no row matches, and the row
// itself. `domain` must be given exactly when `sql` has a second parameter.
DecryptResult<std::optional<FileRow>> query_row(corvane::sqlite::Connection& db, std::string_view sql,
                                                std::string_view relative_path,
                                                std::optional<std::string_view> domain) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(DecryptError::sqlite(statement.error()));
  statement->bind(1, relative_path);
  if (domain) statement->bind(2, *domain);
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(DecryptError::sqlite(has_row.error()));
  if (!*has_row) return std::optional<FileRow>{};
  // An SQLite column can hold a value of another type than expected, and reading it as text or
  // blob would convert it silently; hence the check before each value is used.
  if (statement->column_type(0) != SQLITE_TEXT) return std::unexpected(row_type_error("fileID is not text"));
  if (statement->column_type(1) != SQLITE_TEXT) return std::unexpected(row_type_error("domain is not text"));
  if (statement->column_type(2) != SQLITE_BLOB) return std::unexpected(row_type_error("file is not a blob"));
  return std::optional<FileRow>{FileRow{statement->column_text(0), statement->column_blob(2)}};
}

// The object that a keyed-archiver reference names, when it is a dictionary.
plist_t archived_dictionary(plist_t objects, std::optional<std::uint64_t> uid) {
  // The range check comes before the narrowing cast: an index below the array's 32-bit size loses
  // nothing when cast.
  if (!uid || *uid >= plist_array_get_size(objects)) return nullptr;
  plist_t object = plist_array_get_item(objects, static_cast<std::uint32_t>(*uid));
  return is_dictionary(object) ? object : nullptr;
}

// `size` is the plaintext length the record claims, not the length on disk. `wrapped_key` no
// longer carries its four-byte class prefix.
struct FileRecord {
  std::uint64_t size = 0;
  std::uint32_t protection_class = 0;
  std::vector<std::uint8_t> wrapped_key;
};

// Walks the archived MBFile of a `file` column.
DecryptResult<FileRecord> read_file_record(std::span<const std::uint8_t> blob, const fs::path& missing_key_path) {
  // The path through the archive is $top.root, a reference into $objects, then the dictionary it
  // names. Size and ProtectionClass stand there directly, while EncryptionKey is a second
  // reference to a dictionary holding NS.data.
  auto document = PlistDocument::parse(blob, "the file record");
  if (!document) return std::unexpected(std::move(document.error()));
  // The nodes below belong to `document` and die with it; what goes into the record is copied out
  // first.
  const plist_t root = document->root();
  const plist_t objects = dict_item(root, "$objects");
  if (!is_dictionary(root) || !is_array(objects)) return std::unexpected(DecryptError::invalid_file_metadata());
  const plist_t top = dict_item(root, "$top");
  if (!is_dictionary(top)) return std::unexpected(DecryptError::invalid_file_metadata());
  const plist_t file = archived_dictionary(objects, uid_value(dict_item(top, "root")));
  if (file == nullptr) return std::unexpected(DecryptError::invalid_file_metadata());

  FileRecord record;
  auto size = unsigned_value(dict_item(file, "Size"));
  auto protection_class = unsigned_value(dict_item(file, "ProtectionClass"));
  // A size of 0 is accepted, since only an absent or unusable value fails. The class must fit 32
  // bits before it is cast below.
  if (!size || !protection_class || *protection_class > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DecryptError::invalid_file_metadata());
  }
  record.size = *size;
  record.protection_class = static_cast<std::uint32_t>(*protection_class);

  auto key_uid = uid_value(dict_item(file, "EncryptionKey"));
  // A record with no key reference gets an error of its own, naming the file; a reference that
  // leads nowhere counts as damaged metadata below.
  if (!key_uid) return std::unexpected(DecryptError::missing_encryption_key(missing_key_path));
  auto key_data = data_value(dict_item(archived_dictionary(objects, key_uid), "NS.data"));
  // Four bytes or fewer would leave no key after the prefix. With 44 bytes, 40 remain, which is a
  // 32-byte key in AES key wrap form.
  if (!key_data || key_data->size() <= 4) return std::unexpected(DecryptError::invalid_file_metadata());
  // The first four bytes repeat the protection class; the wrapped key follows.
  record.wrapped_key.assign(key_data->begin() + 4, key_data->end());
  return record;
}

// A file of the backup folder is opened where it stands, never through a symbolic link: a link in
// its place reads as a missing file (backup_files.hpp).
DecryptResult<backup_probe::BackupFile> open_source(const fs::path& path) {
  auto file = backup_probe::open_hashed_backup_file(path);
  if (!file) return std::unexpected(DecryptError::filesystem(file.error(), path));
  return std::move(*file);
}

// The size of the file the backup keeps for `relative_path`, which must be a regular file.
DecryptResult<std::uint64_t> size_on_disk(std::string_view relative_path, const fs::path& path) {
  auto file = open_source(path);
  if (!file) {
    // When the open fails, a description of what stands at the path is preferred; the original
    // error is the fallback.
    if (auto text = backup_probe::describe_non_regular_file(relative_path, path)) {
      return std::unexpected(DecryptError::filesystem(std::move(*text)));
    }
    return std::unexpected(std::move(file.error()));
  }
  return file->size();
}

void report(const ProgressCallback& progress, std::string_view stage, std::string_view label,
            std::optional<std::string> detail, double fraction) {
  // An empty callback is allowed and simply drops the report.
  if (progress) progress(IngestProgress{stage, std::string(label), std::move(detail), fraction});
}

// Called after each chunk with the reader's position, the encrypted length and the plaintext
// bytes written so far.
using ChunkObserver = std::function<void(std::uint64_t position, std::uint64_t length, std::uint64_t written)>;

// Streams `file` into `output_path` in 1 MiB chunks, the chaining value carried across chunks;
// the padding is removed from the chunk that reaches the end. Answers the plaintext bytes written.
DecryptResult<std::uint64_t> stream_decrypt(const PreparedEncryptedBackupFile& file, const fs::path& output_path,
                                            Sha256* hash, const ChunkObserver& observer) {
  // `hash` may be null and `observer` empty. Once the output is open, an error leaves there
  // whatever was written so far; cleaning up is left to the caller.
  auto source = open_source(file.source_path);
  if (!source) return std::unexpected(std::move(source.error()));
  FileDescriptor in(source->release());
  // Seeking to the end measures the file, and seeking back puts the first read at offset 0.
  const off_t end = ::lseek(in.get(), 0, SEEK_END);
  if (end < 0 || ::lseek(in.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(DecryptError::filesystem(last_error(), file.source_path));
  }
  const auto length = static_cast<std::uint64_t>(end);
  // CBC ciphertext consists of whole blocks. Checking before the output is opened means a
  // misaligned source neither creates nor truncates it. A length of 0 passes: the loop never runs
  // and the output stays empty.
  if (length % kAesBlockSize != 0) return std::unexpected(DecryptError::unaligned_ciphertext());

  // On Linux a TempFile's path names its descriptor under /proc/self/fd, so this opens the same
  // unnamed file a second time, and closing `out` leaves the TempFile's own descriptor open.
  FileDescriptor out(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (!out) return std::unexpected(DecryptError::filesystem(last_error(), output_path));

  AesBlock chaining{};
  std::uint64_t position = 0;
  std::uint64_t written = 0;
  // With a hash and more than one chunk, the chunks are hashed on a helper thread while the next
  // ones are read and decrypted, a few chunk buffers taking turns. (The hasher is declared after
  // the buffers: on every way out it finishes with them before they go.)
  std::vector<std::vector<std::uint8_t>> chunks(1);
  std::unique_ptr<BackgroundHasher> hasher;
  // A file of one chunk has no next chunk to decrypt meanwhile, so a helper thread would gain
  // nothing.
  if (hash != nullptr && length > kChunkSize) {
    hasher = BackgroundHasher::start(*hash);
    // If no helper could be started, one buffer remains and the chunks are hashed inline below.
    if (hasher) chunks.resize(kHashedChunkBuffers);
  }
  // Memory use is therefore bounded by the buffers, 1 MiB or 4 MiB, whatever the file's size.
  for (auto& buffer : chunks) buffer.resize(kChunkSize);
  // Four buffers are used in the order 0, 1, 2, 3, 0 and so on. A file of 2.5 MiB takes three
  // turns of 1, 1 and 0.5 MiB.
  for (std::size_t turn = 0; position < length; turn = (turn + 1) % chunks.size()) {
    std::vector<std::uint8_t>& chunk = chunks[turn];
    // The buffer about to be refilled is the one submitted longest ago. Having fewer than all of
    // them pending means the helper is done with it; without the wait, the read below could
    // overwrite bytes still being hashed.
    if (hasher) hasher->wait_below(chunks.size());
    // Never past the length measured at the start: the last chunk is the one that reaches it.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, length - position));
    auto got = read_fully(in.get(), chunk.data(), wanted);
    if (!got) return std::unexpected(DecryptError::filesystem(got.error(), file.source_path));
    // Tested before the short-read case, so a file that shrank to a length off a block boundary is
    // reported as unaligned, and one that shrank by whole blocks as ended early.
    if (*got % kAesBlockSize != 0) return std::unexpected(DecryptError::unaligned_ciphertext());
    if (*got < wanted) {
      // The file shrank while it was read: its end, and so its padding, is gone.
      return std::unexpected(DecryptError::filesystem(
          fmt::format("{} ended after {} of {} bytes", display_path(file.source_path), position + *got, length)));
    }
    const std::span<std::uint8_t> data(chunk.data(), *got);
    // Decryption happens in place: from here on the buffer holds plaintext, which both the write
    // and the hash read.
    if (auto decrypted = decrypt_cbc_chunk(data, file.key.bytes(), chaining); !decrypted) {
      return std::unexpected(std::move(decrypted.error()));
    }
    position += *got;
    std::size_t keep = data.size();
    // Only the chunk that reaches the end carries padding; stripping earlier would eat real data.
    // If the last 32 bytes end in five bytes of value 5, `keep` becomes 27.
    if (position == length) {
      auto unpadded = strip_pkcs7_padding(data);
      if (!unpadded) return std::unexpected(std::move(unpadded.error()));
      keep = *unpadded;
    }
    if (auto put = write_fully(out.get(), data.data(), keep); !put) {
      return std::unexpected(DecryptError::filesystem(put.error(), output_path));
    }
    // Chunks are handed over in file order and without padding, so the digest matches the bytes
    // written.
    if (hasher) {
      hasher->submit(data.first(keep));
    } else if (hash != nullptr) {
      hash->update(data.first(keep));
    }
    written += keep;
    // `position` counts ciphertext and `written` plaintext; the two differ only once the padding
    // is gone.
    if (observer) observer(position, length, written);
  }
  // The caller reads the digest right after this function returns, so the helper must have taken
  // in every chunk by then.
  if (hasher) hasher->finish();
  // Closed explicitly because a delayed write error may surface only at close, and a destructor
  // could not report it.
  if (auto closed = out.close(); !closed) return std::unexpected(DecryptError::filesystem(closed.error(), output_path));

  // A mismatch with the record's size only warns: the copy still counts as a success, and the
  // caller gets the count really written.
  if (written != file.expected_size) {
    std::fprintf(stderr, "warning: decrypted file size mismatch for %s: expected %llu bytes, wrote %llu bytes\n",
                 display_path(file.source_path).c_str(), static_cast<unsigned long long>(file.expected_size),
                 static_cast<unsigned long long>(written));
  }
  return written;
}

// A look-up on a connection of its own to the unlocked backup's decrypted Manifest.db.
DecryptResult<FileMetadata> query_unlocked_backup(const UnlockedBackup& unlocked, std::string_view relative_path,
                                                  std::optional<std::string_view> domain) {
  auto db = unlocked.manifest_db.open_database();
  if (!db) return std::unexpected(DecryptError::sqlite(db.error()));
  return query_backup_file_metadata_with_connection(*db, unlocked.backup_dir, relative_path, domain);
}

DecryptResult<DecryptedBackupFile> decrypt_to_temp(const UnlockedBackup& unlocked, std::string_view relative_path,
                                                   std::optional<std::string_view> domain,
                                                   const ProgressCallback& progress, std::string_view stage,
                                                   std::string_view label, double start, double span,
                                                   bool report_start) {
  // Look-up, size check and key unwrapping all come before the temporary file and the first
  // report, so a failure in any of them creates no file and shows no progress.
  auto metadata = query_unlocked_backup(unlocked, relative_path, domain);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto source_size = size_on_disk(relative_path, metadata->path);
  if (!source_size) return std::unexpected(std::move(source_size.error()));
  auto key = unlocked.keybag.unwrap_key_for_class(metadata->protection_class, metadata->encryption_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto temp = TempFile::create();
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (report_start) report(progress, stage, label, std::nullopt, start);

  const PreparedEncryptedBackupFile prepared{metadata->path, std::move(*key), *source_size, metadata->size};
  const std::string expected = format_bytes(prepared.expected_size);
  // The division is sound because the observer runs only inside the chunk loop, where the length
  // is above 0. With start 0.22 and span 0.33, half of the ciphertext gives 0.22 + 0.33 * 0.5 =
  // 0.385.
  auto observer = [&](std::uint64_t position, std::uint64_t length, std::uint64_t written) {
    const double done = std::min(static_cast<double>(position) / static_cast<double>(length), 1.0);
    report(progress, stage, label, fmt::format("{} of {}", format_bytes(written), expected), start + span * done);
  };
  // On failure the temporary file goes with `temp`.
  auto written = stream_decrypt(prepared, temp->path(), nullptr, observer);
  if (!written) return std::unexpected(std::move(written.error()));
  return DecryptedBackupFile{prepared.source_path, std::move(*temp), *source_size};
}

}  // namespace

// A given domain is tried first; if it has no such row, the look-up is repeated across all
// domains. An SQLite error ends the search at once instead of falling back.
DecryptResult<FileMetadata> query_backup_file_metadata_with_connection(corvane::sqlite::Connection& manifest_db,
                                                                       const fs::path& backup_dir,
                                                                       std::string_view relative_path,
                                                                       std::optional<std::string_view> domain) {
  // The queries compare relativePath for equality, so the caller's spelling has to be brought into
  // one form first.
  const std::string normalized = backup_probe::normalize_backup_relative_path(relative_path);
  std::optional<FileRow> row;
  if (domain) {
    auto found = query_row(manifest_db, kDomainQuery, normalized, domain);
    if (!found) return std::unexpected(std::move(found.error()));
    row = std::move(*found);
  }
  if (!row) {
    auto found = query_row(manifest_db, kFallbackQuery, normalized, std::nullopt);
    if (!found) return std::unexpected(std::move(found.error()));
    row = std::move(*found);
  }
  // Serves error messages only; the file itself lies under a path built from its fileID.
  const fs::path shown = backup_dir / normalized;
  if (!row) return std::unexpected(DecryptError::missing_file_metadata(shown));

  auto record = read_file_record(row->record, shown);
  if (!record) return std::unexpected(std::move(record.error()));
  // The fileID comes from the backup, which may be hostile: it passes the plain lookup's rule
  // before it becomes part of a path, so it cannot lead out of the backup folder.
  auto path = backup_probe::build_hashed_backup_path(backup_dir, row->file_id);
  if (!path) return std::unexpected(DecryptError::invalid_file_metadata());
  return FileMetadata{std::move(*path), std::move(record->wrapped_key), record->size, record->protection_class};
}

// For callers that have only the path of a decrypted manifest; the connection lasts for this one
// look-up.
DecryptResult<FileMetadata> query_backup_file_metadata(const fs::path& manifest_db_path, const fs::path& backup_dir,
                                                       std::string_view relative_path,
                                                       std::optional<std::string_view> domain) {
  // Immutable as well as read-only: nothing, not even a -shm file, is made beside it.
  auto db = corvane::sqlite::Connection::open_read_only_immutable(manifest_db_path);
  if (!db) return std::unexpected(DecryptError::sqlite(db.error()));
  return query_backup_file_metadata_with_connection(*db, backup_dir, relative_path, domain);
}

// Passing a connection spares opening a new one for each file when many are prepared; null opens
// one just for this call.
DecryptResult<PreparedEncryptedBackupFile> prepare_backup_file_from_unlocked(const UnlockedBackup& unlocked,
                                                                             corvane::sqlite::Connection* manifest_db,
                                                                             std::string_view relative_path,
                                                                             std::optional<std::string_view> domain) {
  auto metadata =
      manifest_db != nullptr
          ? query_backup_file_metadata_with_connection(*manifest_db, unlocked.backup_dir, relative_path, domain)
          : query_unlocked_backup(unlocked, relative_path, domain);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // This size is kept for the result, while streaming measures the file again and goes by its own
  // figure.
  auto encrypted_size = size_on_disk(relative_path, metadata->path);
  if (!encrypted_size) return std::unexpected(std::move(encrypted_size.error()));
  auto key = unlocked.keybag.unwrap_key_for_class(metadata->protection_class, metadata->encryption_key);
  if (!key) return std::unexpected(std::move(key.error()));
  return PreparedEncryptedBackupFile{std::move(metadata->path), std::move(*key), *encrypted_size, metadata->size};
}

// The digest covers the plaintext, not the encrypted source. On failure, removing a partly written
// destination is up to the caller.
DecryptResult<DecryptedFileCopy> decrypt_prepared_file_to_path(const PreparedEncryptedBackupFile& file,
                                                               const fs::path& destination) {
  Sha256 hash;
  auto written = stream_decrypt(file, destination, &hash, nullptr);
  if (!written) return std::unexpected(std::move(written.error()));
  return DecryptedFileCopy{hash.finish_hex(), file.encrypted_size, *written};
}

DecryptResult<DecryptedBackupFile> decrypt_sms_db_to_temp_from_unlocked(const UnlockedBackup& unlocked,
                                                                        const ProgressCallback& progress) {
  // The final `true` sends a report at 0.22 before any data is read, so the stage shows up at
  // once.
  return decrypt_to_temp(unlocked, backup_probe::kSmsDbRelativePath, backup_probe::kHomeDomain, progress, kSmsDbStage,
                         kSmsDbLabel, kSmsDbStart, kSmsDbSpan, true);
}

DecryptResult<DecryptedBackupFile> decrypt_backup_file_to_temp_from_unlocked(
    const UnlockedBackup& unlocked, std::string_view relative_path, std::optional<std::string_view> domain,
    const ProgressCallback& progress, std::string_view stage, std::string_view label, double start, double span) {
  // No starting report is sent here: the first one follows the first chunk, and an empty file
  // produces none.
  return decrypt_to_temp(unlocked, relative_path, domain, progress, stage, label, start, span, false);
}

// Units step by 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 104857600 gives "100 MB".
std::string format_bytes(std::uint64_t count) {
  if (count < 1024) return fmt::format("{} B", count);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(count) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so 5000 TB stays "5000 TB" rather than running off the table.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // The choice is made before rounding: 99.96 still counts as below 100 and prints as "100.0".
  return value < 100.0 ? fmt::format("{:.1f} {}", value, kUnits[unit]) : fmt::format("{:.0f} {}", value, kUnits[unit]);
}

}  // namespace corvane::sms_ingest::encrypted_backup
