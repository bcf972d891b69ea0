/*
 * Performs one blocking GET on a libcurl handle of its own; https_get is https_download with a
 * sink that collects the pieces in a string. While curl_easy_perform runs, libcurl calls take_body
 * with the data and, when a minimum rate is set, watch_progress to check the time. Both share one
 * Body on the stack of https_download. A callback can only tell libcurl to stop, so it notes the
 * reason in Body first, and transfer_error turns that into the error afterwards.
 */
#include "corvane/updater/https_get.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace corvane::updater {
namespace {

using Kind = UpdaterError::Kind;

// Shared by the callbacks of one request. `curl` and `sink` are borrowed and must outlive the
// transfer; the flags record why a callback stopped it.
struct Body {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  std::size_t received = 0;
  std::size_t max_bytes = 0;
  bool too_large = false;
  bool refused_by_sink = false;
  long status = 0;  // of an answer that is not 200, once its body began
  // The deadline drawn from the size the answer declares, once its body begins.
  std::size_t min_bytes_per_second = 0;
  std::chrono::milliseconds least{0};
  std::chrono::steady_clock::time_point started{};
  std::optional<std::chrono::steady_clock::time_point> declared_deadline;
  bool past_declared_deadline = false;
};

// Sets the deadline once, counted from the start of the request and not from the first piece. With
// 6553600 bytes declared at 65536 a second it is 6553600 / 65536 + 1 = 101 seconds; a result below
// `least` is raised to it. The + 1 makes up for the fraction that the division drops. Without a
// declared size there is no such deadline, and CURLOPT_TIMEOUT_MS alone bounds the total time.
void note_declared_size(Body& body) {
  if (body.min_bytes_per_second == 0 || body.declared_deadline) return;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(body.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK || declared < 0) return;
  const auto seconds = static_cast<std::uint64_t>(declared) / body.min_bytes_per_second + 1;
  body.declared_deadline =
      body.started + std::max<std::chrono::milliseconds>(body.least, std::chrono::seconds(seconds));
}

// libcurl calls this also while no data arrives, so the deadline is noticed between pieces. Before
// the body begins there is no declared deadline, and the transfer goes on.
int watch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* body = static_cast<Body*>(user);
  if (body->declared_deadline && std::chrono::steady_clock::now() > *body->declared_deadline) {
    body->past_declared_deadline = true;
    return 1;  // stops the transfer
  }
  return 0;
}

// libcurl treats a return value other than the piece's length as a write error and ends the
// transfer, which is how each refusal below works.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t length = size * count;
  // Only the answer's own body goes on (the bodies of redirects that are followed never come here).
  long status = 0;
  curl_easy_getinfo(body->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    body->status = status;
    return 0;  // stops the transfer
  }
  note_declared_size(*body);
  // Tested before the sink is called, so it never gets bytes past the limit: with 90 of 100
  // received, a piece of 20 is refused whole. This also covers answers that declare no size.
  if (body->received + length > body->max_bytes) {
    body->too_large = true;
    return 0;
  }
  body->received += length;
  if (!(*body->sink)(std::string_view(data, length))) {
    body->refused_by_sink = true;
    return 0;
  }
  return length;
}

// libcurl's own texts for its codes are fixed wording; the error buffer can carry host names and
// is left out on purpose (see error.hpp).
UpdaterError transfer_error(CURLcode code, const Body& body) {
  // A stop by watch_progress arrives as an aborted callback, which the default case would call a
  // Server error; as a timeout it becomes kind Network. The flags are read before the switch
  // because the code for a stop in take_body is the same write error whatever the reason.
  if (body.past_declared_deadline) code = CURLE_OPERATION_TIMEDOUT;
  if (body.too_large) return {Kind::Server, "the update server sent more than was expected"};
  if (body.status != 0) return {Kind::Server, fmt::format("the update server answered with status {}", body.status)};
  if (body.refused_by_sink) return {Kind::Server, "the update's body could not be taken"};
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return {Kind::Network, fmt::format("network error: {}", curl_easy_strerror(code))};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return {Kind::Server, "the update server's certificate is not trusted"};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {Kind::Server, "the update server redirected away from https"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {Kind::Server, "the update server redirected too often"};
    default:
      return {Kind::Server, fmt::format("the update request failed: {}", curl_easy_strerror(code))};
  }
}

bool curl_ready() {
  // The static runs the global setup once, even with several threads calling, and keeps its
  // result: a failed start is not tried again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

UpdaterResult<void> https_download(const std::string& url, const HttpsGetOptions& options, const BodySink& sink) {
  if (!curl_ready()) return updater_error(Kind::Network, "network error: the transfer library could not start");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return updater_error(Kind::Network, "network error: the transfer library could not start");
  CURL* curl = handle.get();

  Body body;
  body.curl = curl;
  body.sink = &sink;
  body.max_bytes = options.max_bytes;
  body.min_bytes_per_second = options.min_bytes_per_second;
  body.least = options.timeout;
  body.started = std::chrono::steady_clock::now();
  const long timeout_ms = static_cast<long>(options.timeout.count());
  // The stall limit counts whole seconds; round up so a short limit never becomes none.
  const long stall_seconds = std::max(1L, (timeout_ms + 999) / 1000);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
  // its other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.trusted_ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.trusted_ca_file->c_str());
    // Without this, a certificate folder built into libcurl could still add authorities to those
    // in the given file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Less than 1 byte a second over the stall time ends the transfer. A timeout of 1500 ms gives
  // (1500 + 999) / 1000 = 2 seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
  // Refuses a body whose declared size is too large before any of it is taken; the resulting code
  // is mapped to `too_large` after the transfer.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (options.min_bytes_per_second != 0) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &body);
    // Progress callbacks are off by default, so watch_progress would not be called without this.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Corvane-Updater");

  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_FILESIZE_EXCEEDED) body.too_large = true;
  if (code != CURLE_OK) return std::unexpected(transfer_error(code, body));
  // An answer without a body never reaches take_body, so an empty 404 ends with CURLE_OK and is
  // caught only here.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return updater_error(Kind::Server, fmt::format("the update server answered with status {}", status));
  return {};
}

UpdaterResult<std::string> https_get(const std::string& url, const HttpsGetOptions& options) {
  std::string bytes;
  // The string is filled during the call and returned only on success; what arrived before a
  // failure is dropped.
  auto done = https_download(url, options, [&bytes](std::string_view piece) {
    bytes.append(piece);
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return bytes;
}

}  // namespace corvane::updater
