/*
 * Opens an encrypted backup with its password and yields a decrypted copy of Manifest.db.
 * unlock_backup takes the keybag and the wrapped manifest key out of Manifest.plist, unlocks the
 * keybag, unwraps the database key and hands it to decrypt_manifest_db, which decrypts in memory
 * and writes the result to a temporary file. The order is fixed: the keybag must be unlocked
 * before it can unwrap the manifest key. Each failure returns at once as a DecryptError, and the
 * backup's own files are only read.
 */
#include "corvane/sms_ingest/encrypted_backup/unlock.hpp"

#include <fmt/format.h>

#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/common/text.hpp"
#include "fd_io.hpp"
#include "plist_value.hpp"

namespace corvane::sms_ingest::encrypted_backup {

namespace fs = std::filesystem;

namespace {

// The whole file in memory. Manifest.plist and Manifest.db stand directly in the backup folder and
// are read there only, never through a symbolic link (backup_files.hpp).
std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(const fs::path& path) {
  auto opened = backup_probe::open_backup_file(path.parent_path(), path);
  if (!opened) return std::unexpected(opened.error());
  FileDescriptor in(opened->release());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(opened->size()));
  auto got = read_fully(in.get(), bytes.data(), bytes.size());
  if (!got) return std::unexpected(got.error());
  // The count read can be smaller than the size seen at opening; the unread tail would otherwise
  // stay as zero bytes and pass for file content.
  bytes.resize(*got);
  return bytes;
}

void report(const ProgressCallback& progress, std::string_view stage, std::string_view label, double fraction) {
  if (progress) progress(IngestProgress{stage, std::string(label), std::nullopt, fraction});
}

}  // namespace

// Decrypts the database as one chunk and in place: the buffer that held the ciphertext holds the
// plaintext when it is written out, so memory for the whole file is needed.
DecryptResult<TempFile> decrypt_manifest_db(const fs::path& manifest_db_path, std::span<const std::uint8_t> key) {
  auto bytes = read_whole_file(manifest_db_path);
  if (!bytes) {
    // A FIFO or a folder in its place says what it is rather than "Invalid argument".
    if (auto text = backup_probe::describe_non_regular_file(manifest_db_path.filename().string(), manifest_db_path)) {
      return std::unexpected(DecryptError::filesystem(std::move(*text)));
    }
    return std::unexpected(DecryptError::filesystem(bytes.error(), manifest_db_path));
  }
  // CBC works on whole blocks of 16 bytes, so a remainder means that the file is cut short or is
  // something else: 4096 bytes pass, 4100 leave 4 over and are refused.
  if (bytes->size() % kAesBlockSize != 0) return std::unexpected(DecryptError::unaligned_ciphertext());
  AesBlock chaining{};
  if (auto decrypted = decrypt_cbc_chunk(*bytes, key, chaining); !decrypted) {
    return std::unexpected(std::move(decrypted.error()));
  }
  auto temp = TempFile::create();
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto written = temp->write_all(bytes->data(), bytes->size()); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(*temp);
}

DecryptResult<UnlockedBackup> unlock_backup(const fs::path& backup_dir, std::string_view password,
                                            const ProgressCallback& progress) {
  const fs::path manifest_plist_path = backup_dir / "Manifest.plist";
  const fs::path manifest_db_path = backup_dir / "Manifest.db";

  auto plist_bytes = read_whole_file(manifest_plist_path);
  if (!plist_bytes) {
    // The same test as in decrypt_manifest_db, but trouble with this file is reported as a plist
    // error, not as a filesystem error.
    if (auto text = backup_probe::describe_non_regular_file("Manifest.plist", manifest_plist_path)) {
      return std::unexpected(DecryptError::plist(std::move(*text)));
    }
    return std::unexpected(DecryptError::plist(
        fmt::format("cannot read {}: {}", display_path(manifest_plist_path), plist_bytes.error().message())));
  }
  auto manifest = PlistDocument::parse(*plist_bytes, display_path(manifest_plist_path));
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!is_dictionary(manifest->root())) return std::unexpected(DecryptError::invalid_keybag());

  auto keybag_stream = get_data(manifest->root(), "BackupKeyBag");
  if (!keybag_stream) return std::unexpected(std::move(keybag_stream.error()));
  auto manifest_key = get_data(manifest->root(), "ManifestKey");
  if (!manifest_key) return std::unexpected(std::move(manifest_key.error()));
  // Four bytes of class number come before the wrapped key, so 4 bytes or fewer hold no key. The
  // check also makes the reads of mk[0] to mk[3] below valid.
  if (manifest_key->size() <= 4) return std::unexpected(DecryptError::invalid_manifest_key());

  auto keybag = Keybag::parse(*keybag_stream);
  if (!keybag) return std::unexpected(std::move(keybag.error()));
  // The key derivation takes seconds to a minute by design: the label says so, or the import looks hung.
  report(progress, "unlocking_keybag", "Checking the backup password — this can take a minute", 0.08);
  const auto passphrase = std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  if (auto unlocked = keybag->unlock_with_passphrase(passphrase); !unlocked) {
    return std::unexpected(std::move(unlocked.error()));
  }

  // Unlike the keybag's own numbers, the class of Manifest.db is stored little-endian.
  const auto& mk = *manifest_key;
  // Byte 3 is the highest in little-endian order, so its top bit marks numbers from 0x80000000 up,
  // which are refused as a class.
  if ((mk[3] & 0x80) != 0) return std::unexpected(DecryptError::invalid_manifest_key());
  // The bytes 03 00 00 00 give class 3; read in the other order they would give 50331648.
  const std::uint32_t manifest_class =
      std::uint32_t{mk[0]} | (std::uint32_t{mk[1]} << 8) | (std::uint32_t{mk[2]} << 16) | (std::uint32_t{mk[3]} << 24);
  auto db_key = keybag->unwrap_key_for_class(manifest_class, std::span(mk).subspan(4));
  if (!db_key) return std::unexpected(std::move(db_key.error()));

  report(progress, "decrypting_manifest", "Decrypting Manifest.db", 0.16);
  auto manifest_db = decrypt_manifest_db(manifest_db_path, db_key->bytes());
  if (!manifest_db) return std::unexpected(std::move(manifest_db.error()));
  return UnlockedBackup{backup_dir, std::move(*keybag), std::move(*manifest_db)};
}

}  // namespace corvane::sms_ingest::encrypted_backup
