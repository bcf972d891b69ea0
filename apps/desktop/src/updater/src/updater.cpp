/*
 * Finds, fetches, verifies and installs an update. The builder checks the endpoints and the public
 * key and hands its settings to an Updater; check then asks the feeds for a newer version,
 * download turns that answer into a verified file beside the executable, and install puts it in
 * place. The signature text from the feed travels in AvailableUpdate and is tested only in
 * download, against the key that build parsed.
 */
#include "corvane/updater/updater.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "corvane/updater/feed.hpp"
#include "corvane/updater/https_get.hpp"
#include "corvane/updater/install.hpp"

namespace corvane::updater {
namespace {

using Kind = UpdaterError::Kind;

// True only when the first colon is at index 5 and the characters before it spell https in any
// letter case, so "HTTPS:" passes and "http:" does not.
bool uses_https(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != "https"[i]) return false;
  }
  return true;
}

}  // namespace

// The URLs are tested before any is stored, so one bad entry leaves the earlier endpoints
// unchanged.
UpdaterResult<void> UpdaterBuilder::set_endpoints(std::vector<std::string> urls) {
  for (const auto& url : urls) {
    if (!uses_https(url)) {
      return updater_error(
          Kind::Configuration,
          fmt::format("The update feed must be served over HTTPS: the endpoint {} does not use the https protocol.", url));
    }
  }
  endpoints_ = std::move(urls);
  return {};
}

UpdaterResult<Updater> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return updater_error(Kind::Configuration, "The updater has empty endpoints.");
  // Parsing the key here reports a bad one before any request is made.
  auto key = parse_minisign_public_key(public_key_text_);
  if (!key) {
    return updater_error(Kind::Configuration, fmt::format("The update public key is not a minisign public key: {}", key.error()));
  }
  Updater updater;
  updater.current_version_ = current_version_;
  updater.public_key_ = *key;
  updater.endpoints_ = endpoints_;
  updater.timeout_ = timeout_;
  updater.max_package_bytes_ = max_package_bytes_;
  updater.trusted_ca_file_ = trusted_ca_file_;
  updater.executable_path_ = executable_path_;
  return updater;
}

// Endpoints are tried in order, and the first whose feed can be fetched and parsed decides; later
// ones are then not asked. An empty optional means no newer version, and if every endpoint fails
// the last one's error is returned.
UpdaterResult<std::optional<AvailableUpdate>> Updater::check() const {
  UpdaterError last{Kind::Configuration, "The updater has empty endpoints."};
  for (const auto& endpoint : endpoints_) {
    auto text = https_get(endpoint, {.timeout = timeout_,
                                     .deadline = timeout_,
                                     .max_bytes = kMaxFeedBytes,
                                     .trusted_ca_file = trusted_ca_file_});
    if (!text) {
      last = std::move(text.error());
      continue;
    }
    auto feed = parse_update_feed(*text, update_platform());
    if (!feed) {
      last = std::move(feed.error());
      continue;
    }
    // This comes before the package test, so a feed that is not newer is no error even without a
    // package for this platform. Older versions end here too, so a downgrade is not offered.
    if (compare_precedence(feed->version, current_version_) <= 0) return std::optional<AvailableUpdate>();
    if (!feed->package) {
      return updater_error(Kind::Feed, "the update feed offers no package for " + std::string(update_platform()));
    }
    return std::optional<AvailableUpdate>(AvailableUpdate{
        .version = std::move(feed->version),
        .notes = std::move(feed->notes),
        .published_at = feed->published_at,
        .package_url = std::move(feed->package->url),
        .signature = std::move(feed->package->signature),
    });
  }
  return std::unexpected(std::move(last));
}

UpdaterResult<VerifiedPackage> Updater::download(const AvailableUpdate& update) const {
  // The signature is read before anything is fetched: a feed entry that cannot be verified, or
  // whose signature was made for another release, is not worth the download. (That its trusted
  // comment is authentic is checked with the rest of the signature, below.)
  auto signature = parse_minisign_signature(update.signature);
  if (!signature) return updater_error(Kind::Verification, "signature verification failed: " + signature.error());
  const std::string release = release_trusted_comment(to_string(update.version), update_platform());
  if (signature->trusted_comment != release) {
    return updater_error(Kind::Verification, "signature verification failed: the package is not signed as " + release);
  }

  std::filesystem::path target;
  if (executable_path_) {
    target = *executable_path_;
  } else {
    auto running = running_executable_path();
    if (!running) return updater_error(Kind::Install, running.error());
    target = std::move(*running);
  }
  // Beside the executable, so that installing is a rename; never whole in memory.
  auto file = PackageFile::create_beside(target);
  if (!file) return std::unexpected(std::move(file.error()));
  std::optional<UpdaterError> write_failure;
  // Long enough for the largest permitted package at the slowest permitted rate, but not below
  // timeout_: a limit of 1,000 bytes at 100 bytes per second would give 10 seconds.
  const auto deadline = std::max<std::chrono::milliseconds>(
      timeout_, std::chrono::seconds(max_package_bytes_ / kMinPackageBytesPerSecond));
  auto fetched = https_download(update.package_url,
                                {.timeout = timeout_,
                                 .deadline = deadline,
                                 .min_bytes_per_second = kMinPackageBytesPerSecond,
                                 .max_bytes = max_package_bytes_,
                                 .trusted_ca_file = trusted_ca_file_},
                                [&](std::string_view piece) {
                                  auto written = file->append(piece);
                                  if (!written) write_failure = std::move(written.error());
                                  return written.has_value();
                                });
  // Looked at before fetched, so that a full disk, for instance, is reported as the write error
  // and not as a failed download.
  if (write_failure) return std::unexpected(std::move(*write_failure));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // The check reads through the descriptor of the file just written, and the same object then
  // moves into the result, so nothing is reopened by path in between.
  if (auto verified = verify_minisign_file(public_key_, *signature, file->fd()); !verified) {
    return updater_error(Kind::Verification, "signature verification failed: " + verified.error());
  }
  return VerifiedPackage(std::move(*file));
}

// Nothing is verified again here; that rests on the package having come from download, which
// builds it only after the signature has matched.
UpdaterResult<void> Updater::install(VerifiedPackage package) const {
  return install_package_file(std::move(package.file_));
}

}  // namespace corvane::updater
