// The one error of the device backup: every operation of this module answers it, and its display
// text is what the commands hand to the interface unchanged.
#pragma once

#include <expected>
#include <string>

#include "corvane/backup_probe/error.hpp"

namespace corvane::device_backup {

struct MacosBackupError {
  enum class Kind {
    Filesystem,     // "filesystem error: {}"
    BackupProbe,    // "backup probe error: {}"
    Sqlite,         // "sqlite error: {}"
    BackupFailed,   // the message unchanged: a failure of the backup run or of the snapshot
    DeviceQuery,    // the message unchanged: tools missing, listing or inspection failed
    Cancelled,      // "connected iPhone backup was cancelled"
    NoSnapshot,     // the tool reported success but left no backup folder
    WrongPassword,  // the backup password given does not open the encrypted backup: the message
  };

  Kind kind = Kind::Filesystem;
  std::string detail;  // the wrapped error's text, or the message

  std::string display() const;

  static MacosBackupError filesystem(std::string detail) { return {Kind::Filesystem, std::move(detail)}; }
  static MacosBackupError backup_probe(const backup_probe::ProbeError& error) {
    return {Kind::BackupProbe, error.display()};
  }
  static MacosBackupError sqlite(std::string detail) { return {Kind::Sqlite, std::move(detail)}; }
  static MacosBackupError backup_failed(std::string message) { return {Kind::BackupFailed, std::move(message)}; }
  static MacosBackupError device_query(std::string message) { return {Kind::DeviceQuery, std::move(message)}; }
  static MacosBackupError cancelled() { return {Kind::Cancelled, {}}; }
  static MacosBackupError no_snapshot() { return {Kind::NoSnapshot, {}}; }
  static MacosBackupError wrong_password(std::string message) { return {Kind::WrongPassword, std::move(message)}; }
};

template <class T>
using BackupResult = std::expected<T, MacosBackupError>;

inline constexpr const char* kCancelledText = "connected iPhone backup was cancelled";
inline constexpr const char* kNoSnapshotText =
    "The backup service reported success, but no usable snapshot was created in the temporary workspace.";

}  // namespace corvane::device_backup
