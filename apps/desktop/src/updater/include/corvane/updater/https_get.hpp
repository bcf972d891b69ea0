// One HTTPS GET into memory (libcurl), for the feed and the package. Only https is spoken, also
// across redirects; the server's certificate is checked against the system's trust store, or
// against one certificate file alone when one is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane/updater/error.hpp"

namespace corvane::updater {

struct HttpsGetOptions {
  // How long connecting (with the TLS handshake) may take, and how long the transfer may go
  // without receiving anything.
  std::chrono::milliseconds timeout{std::chrono::seconds(45)};
  // Whether `timeout` also bounds the whole request. Small documents want it; a package on a slow
  // line may take longer than that while still arriving.
  bool whole_request_deadline = true;
  // A larger body fails the request (kind Server).
  std::size_t max_bytes = 1024 * 1024;
  // Trust only the authorities in this PEM file, instead of the system's.
  std::optional<std::filesystem::path> trusted_ca_file;
};

// The body of a 200 answer. Transport failures are kind Network ("network error: ..."), refused
// certificates, other statuses and oversized bodies kind Server.
UpdaterResult<std::string> https_get(const std::string& url, const HttpsGetOptions& options);

}  // namespace corvane::updater
