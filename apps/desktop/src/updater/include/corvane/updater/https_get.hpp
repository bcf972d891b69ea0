// One HTTPS GET (libcurl), for the feed and the package: into memory, or handed on piece by piece
// as it arrives. Only https is spoken, also across redirects; the server's certificate is checked
// against the system's trust store, or against one certificate file alone when one is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/updater/error.hpp"

namespace corvane::updater {

struct HttpsGetOptions {
  // How long connecting (with the TLS handshake) may take, and how long the transfer may go
  // without receiving anything.
  std::chrono::milliseconds timeout{std::chrono::seconds(45)};
  // How long the whole request may take. A server that trickles its answer never stalls; this is
  // what ends it.
  std::chrono::milliseconds deadline{std::chrono::seconds(45)};
  // When not 0, an answer that declares its size (Content-Length) has as long as that size takes at
  // this many bytes a second, and at least `timeout`; `deadline` still bounds every request.
  std::size_t min_bytes_per_second = 0;
  // A larger body fails the request (kind Server).
  std::size_t max_bytes = 1024 * 1024;
  // Trust only the authorities in this PEM file, instead of the system's.
  std::optional<std::filesystem::path> trusted_ca_file;
};

// Takes the next piece of a 200 answer's body; false stops the transfer.
using BodySink = std::function<bool(std::string_view piece)>;

// Hands the body of a 200 answer to `sink` as it arrives; nothing of another answer reaches it.
// Transport failures are kind Network ("network error: ..."), refused certificates, other statuses
// and oversized bodies kind Server. A sink that stopped the transfer gets kind Server too: it knows
// better why, and says so itself.
UpdaterResult<void> https_download(const std::string& url, const HttpsGetOptions& options, const BodySink& sink);

// The body of a 200 answer, in memory.
UpdaterResult<std::string> https_get(const std::string& url, const HttpsGetOptions& options);

}  // namespace corvane::updater
