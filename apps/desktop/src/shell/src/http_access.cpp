/*
 * Decides who may talk to the loopback server, without touching a socket itself. A start code
 * minted for a window travels in the query of its start URL; redeeming it trades it for a session
 * token, which later requests carry in a cookie and which leads back to the window's label. One
 * mutex guards both the pending codes and the sessions.
 */
#include "corvane/shell/http_access.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "corvane/common/hash.hpp"

namespace corvane::shell {

std::string random_secret_hex() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without randomness the server cannot tell its window from anyone else: refuse to go on.
    std::fputs("Corvane: the system's random number generator failed\n", stderr);
    std::abort();
  }
  return to_hex(bytes);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Only a difference in length ends the comparison early; the loop reads every byte even after a
  // mismatch, so timing does not show where two secrets diverge.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> find_pair(std::string_view list, char separator, std::string_view name) {
  while (!list.empty()) {
    std::size_t end = list.find(separator);
    std::string_view pair = trim_spaces(list.substr(0, end));
    // For "a=1; b=2" and the name b, the first round leaves " b=2", the second returns "2".
    // Without a further separator the list becomes empty, which ends the loop.
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    // The first match wins, and its value is a view into the caller's text, not percent-decoded.
    if (trim_spaces(pair.substr(0, equals)) == name) return trim_spaces(pair.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name) {
  return find_pair(cookie_header, ';', name);
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  return find_pair(query, '&', name);
}

bool is_cross_origin_fetch(std::string_view sec_fetch_site) {
  sec_fetch_site = trim_spaces(sec_fetch_site);
  return !sec_fetch_site.empty() && sec_fetch_site != "same-origin" && sec_fetch_site != "none";
}

std::string content_security_policy(std::uint16_t port) {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
      "media-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:{}; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      port);
}

std::string SessionRegistry::mint_start_code(std::string window_label) {
  std::string code = random_secret_hex();
  std::lock_guard lock(mutex_);
  start_codes_.emplace(code, std::move(window_label));
  return code;
}

std::optional<SessionRegistry::Session> SessionRegistry::redeem(std::string_view code) {
  std::lock_guard lock(mutex_);
  for (auto it = start_codes_.begin(); it != start_codes_.end(); ++it) {
    if (!constant_time_equal(it->first, code)) continue;
    Session session{random_secret_hex(), std::move(it->second)};
    // Erased under the same lock that found it, so a code works once even when two requests race.
    start_codes_.erase(it);
    sessions_.emplace(session.token, session.window_label);
    return session;
  }
  return std::nullopt;
}

std::optional<std::string> SessionRegistry::window_for(std::string_view token) const {
  std::lock_guard lock(mutex_);
  for (const auto& [known, label] : sessions_) {
    if (constant_time_equal(known, token)) return label;
  }
  return std::nullopt;
}

}  // namespace corvane::shell
