// A file back end for SQLite under which temporary files are never written in the clear.
//
// The engine writes temporary files for large sorts (index builds, ORDER BY without an index),
// temporary tables and statement journals, in the system's temporary directory and outside the
// library's encryption. Under this back end every such file is encrypted with AES-256 in counter
// mode under a key drawn for that file alone and held only in this process's memory; the database
// itself, its write-ahead log and its journal go to the default back end unchanged (their pages
// are already encrypted by the library's cipher).
#pragma once

#include <cstdint>

namespace corvane::sqlite {

// The back end's registered name, for sqlite3_open_v2; registered on first use. Null when it
// could not be registered (no default back end).
const char* sealed_temp_files_vfs();

// How many temporary files were opened under the back end since the process started.
std::uint64_t sealed_temp_files_opened();

}  // namespace corvane::sqlite
