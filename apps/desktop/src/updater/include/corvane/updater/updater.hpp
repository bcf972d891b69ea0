// The self-updater: asks the update endpoints for the current release, downloads its package,
// verifies the package's minisign signature against the configured public key and installs it
// over the running executable.
//
//   UpdaterBuilder builder;
//   builder.set_current_version(...);
//   builder.set_public_key(key_text);
//   if (auto set = builder.set_endpoints(urls); !set) ...;   // https only
//   builder.set_timeout(std::chrono::seconds(45));
//   auto updater = builder.build();
//   auto offered = updater->check();                         // nothing when not newer
//   auto package = updater->download(**offered);             // verified, a file beside the executable
//   updater->install(std::move(*package));
//
// A package is signed for one release: the trusted comment of its minisign signature must read
// exactly "corvane <version> <platform>" (release_trusted_comment), the version as the feed offers
// it, so that no other signed build can be passed off under that version.
//
// An Updater holds no state between calls; each call makes its own requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/updater/error.hpp"
#include "corvane/updater/install.hpp"
#include "corvane/updater/minisign.hpp"
#include "corvane/updater/publication_date.hpp"
#include "corvane/updater/semver.hpp"

namespace corvane::updater {

// The largest release description and the largest package accepted.
inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} * 1024 * 1024;
// The slowest average rate a package download may keep: the whole download has as long as the
// size the server declares would take at this rate (the request timeout when that is longer), and
// never longer than the largest package accepted would take.
inline constexpr std::size_t kMinPackageBytesPerSecond = 64 * 1024;

// A newer release that an endpoint offers.
struct AvailableUpdate {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<PublicationDate> published_at;
  std::string package_url;
  std::string signature;
};

// A package whose signature has been verified: a file beside the executable it will replace,
// removed when this is dropped without being installed. Only Updater::download makes one, so
// nothing unverified can reach install().
class VerifiedPackage {
 public:
  const std::filesystem::path& path() const { return file_.path(); }

 private:
  friend class Updater;
  explicit VerifiedPackage(PackageFile file) : file_(std::move(file)) {}
  PackageFile file_;
};

class Updater {
 public:
  // Asks the endpoints in order; the first that answers with a readable release description
  // decides. Nothing when its version is not above the current one. When every endpoint fails,
  // the last one's error.
  UpdaterResult<std::optional<AvailableUpdate>> check() const;

  // The package of `update`, streamed into a file beside the executable and verified from there
  // (kind Verification when its signature does not hold or is not this release's). The folder
  // refusing the file is kind FolderNotWritable, as for install().
  UpdaterResult<VerifiedPackage> download(const AvailableUpdate& update) const;

  // Puts the package in place of the executable (see install.hpp).
  UpdaterResult<void> install(VerifiedPackage package) const;

 private:
  friend class UpdaterBuilder;
  Updater() = default;

  SemanticVersion current_version_;
  MinisignPublicKey public_key_;
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_{};
  std::size_t max_package_bytes_ = kMaxPackageBytes;
  std::optional<std::filesystem::path> trusted_ca_file_;
  std::optional<std::filesystem::path> executable_path_;
};

class UpdaterBuilder {
 public:
  void set_current_version(SemanticVersion version) { current_version_ = std::move(version); }
  // The minisign public key text (see minisign.hpp); read by build().
  void set_public_key(std::string key_text) { public_key_text_ = std::move(key_text); }
  // Absolute URLs; each must use https. The refusal names the first one that does not.
  UpdaterResult<void> set_endpoints(std::vector<std::string> urls);
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // Trust only the authorities of this PEM file for every request (the system's otherwise).
  void set_trusted_ca_file(std::filesystem::path file) { trusted_ca_file_ = std::move(file); }
  // Install over this file instead of the running executable.
  void set_executable_path(std::filesystem::path path) { executable_path_ = std::move(path); }
  // Accept packages up to this size instead of kMaxPackageBytes; the download's deadline shrinks
  // with it. Not a setting: tests use it to reach the deadline in seconds.
  void set_max_package_bytes(std::size_t bytes) { max_package_bytes_ = bytes; }

  // Fails (kind Configuration) without endpoints or with a key that does not read.
  UpdaterResult<Updater> build() const;

 private:
  SemanticVersion current_version_;
  std::string public_key_text_;
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(45)};
  std::size_t max_package_bytes_ = kMaxPackageBytes;
  std::optional<std::filesystem::path> trusted_ca_file_;
  std::optional<std::filesystem::path> executable_path_;
};

}  // namespace corvane::updater
