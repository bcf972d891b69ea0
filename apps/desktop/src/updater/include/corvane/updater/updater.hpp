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
//   auto package = updater->download(**offered);             // verified, in memory
//   updater->install(*package);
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
#include "corvane/updater/minisign.hpp"
#include "corvane/updater/publication_date.hpp"
#include "corvane/updater/semver.hpp"

namespace corvane::updater {

// The largest release description and the largest package accepted.
inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} * 1024 * 1024;

// A newer release that an endpoint offers.
struct AvailableUpdate {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<PublicationDate> published_at;
  std::string package_url;
  std::string signature;
};

// A package whose signature has been verified. Only Updater::download makes one, so nothing
// unverified can reach install().
class VerifiedPackage {
 public:
  const std::string& bytes() const { return bytes_; }

 private:
  friend class Updater;
  explicit VerifiedPackage(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

class Updater {
 public:
  // Asks the endpoints in order; the first that answers with a readable release description
  // decides. Nothing when its version is not above the current one. When every endpoint fails,
  // the last one's error.
  UpdaterResult<std::optional<AvailableUpdate>> check() const;

  // The package of `update`, its signature verified (kind Verification when it does not hold).
  UpdaterResult<VerifiedPackage> download(const AvailableUpdate& update) const;

  // Puts the package in place of the executable (see install.hpp).
  UpdaterResult<void> install(const VerifiedPackage& package) const;

 private:
  friend class UpdaterBuilder;
  Updater() = default;

  SemanticVersion current_version_;
  MinisignPublicKey public_key_;
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_{};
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

  // Fails (kind Configuration) without endpoints or with a key that does not read.
  UpdaterResult<Updater> build() const;

 private:
  SemanticVersion current_version_;
  std::string public_key_text_;
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(45)};
  std::optional<std::filesystem::path> trusted_ca_file_;
  std::optional<std::filesystem::path> executable_path_;
};

}  // namespace corvane::updater
