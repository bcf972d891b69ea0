// The library key and the per-install identifier it derives from.
//
// The library (library.sqlite3) is encrypted with a raw key that is never stored: it is derived on
// every use as sha256_hex("<fixed text>:<install id>:<fixed label>"), where the install id is a
// random version-4 UUID created once and kept in app-install.json ({"appInstallId": "..."}).
// Losing that file makes the library unreadable, so it is created exactly once, even when several
// commands meet a missing identifier at the same moment, and always written whole through a
// temporary file and a rename. The key itself never reaches a file, a log or an error text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/json.hpp"
#include "corvane/core/app_handle.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::app {

// The fixed parts of the derivation text. Changing either makes every existing library unreadable.
inline constexpr std::string_view kLibraryKeyContext = "corvane-desktop-library-key";
inline constexpr std::string_view kLibraryKeyLabel = "sqlcipher-raw-key-v1";
static_assert(kLibraryKeyContext.size() == 27 && kLibraryKeyLabel.size() == 20);

inline constexpr std::string_view kInstallFileName = "app-install.json";
inline constexpr std::string_view kInstallIdKey = "appInstallId";
inline constexpr std::string_view kLibraryFileName = "library.sqlite3";

// A random version-4 UUID in lowercase 8-4-4-4-12 form.
std::string random_uuid_v4();

// On the in-memory identifier record: a present identifier that is not blank is answered trimmed
// and the record is left as it is; otherwise a new one is put in its place and `changed` is set.
std::string ensure_app_install_id(Json& record, bool& changed);

// sha256_hex of the derivation text for this (already trimmed) identifier.
std::string library_key_for_install_id(std::string_view install_id);

// The key for the application-data folder `app_data_dir`, creating the folder and the identifier
// when missing; or the error text for the interface.
std::expected<std::string, std::string> local_store_key_hex_in(const std::filesystem::path& app_data_dir);
std::expected<std::string, std::string> local_store_key_hex(const AppHandle& app);

// The library opened with the derived key (converted, migrated); nothing when library.sqlite3 does
// not exist (the identifier is still created); or the error text.
std::expected<std::optional<store::Connection>, std::string> open_existing_local_library(const AppHandle& app);

}  // namespace corvane::app
