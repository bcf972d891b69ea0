// Reading an SQLite database through an open file descriptor.
//
// The decrypted copies of backup databases have no name in any folder (a crash must not leave
// them behind), yet SQLite opens a database only by its name, and refuses the symbolic links
// (/proc/self/fd/N) that would reach an unnamed file. A small read-only engine back end of our own
// takes the descriptor from the name instead.
#pragma once

#include "corvane/common/sqlite.hpp"

namespace corvane::sms_ingest::encrypted_backup {

// A read-only, immutable connection (no journal, no locks, nothing written anywhere) on the file
// open as `fd`, which it duplicates: the connection stays usable after `fd` is closed.
corvane::sqlite::Result<corvane::sqlite::Connection> open_descriptor_database(int fd);

}  // namespace corvane::sms_ingest::encrypted_backup
