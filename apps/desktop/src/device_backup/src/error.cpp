/*
 * Turns an error into display text: some kinds put a prefix before the detail, others return it
 * alone, and two use a fixed text instead.
 */
#include "corvane/device_backup/error.hpp"

namespace corvane::device_backup {

std::string MacosBackupError::display() const {
  switch (kind) {
    case Kind::Filesystem:
      return "filesystem error: " + detail;
    case Kind::BackupProbe:
      return "backup probe error: " + detail;
    case Kind::Sqlite:
      return "sqlite error: " + detail;
    case Kind::BackupFailed:
    case Kind::DeviceQuery:
    case Kind::WrongPassword:
      return detail;
    case Kind::Cancelled:
      return kCancelledText;
    case Kind::NoSnapshot:
      return kNoSnapshotText;
  }
  // Reached only by a value outside the enumerators above.
  return detail;
}

}  // namespace corvane::device_backup
