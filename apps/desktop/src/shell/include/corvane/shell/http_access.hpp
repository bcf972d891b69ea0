// Who may talk to the loopback server.
//
// The server answers only requests that carry the exact Host of its origin and a session cookie
// it issued. A window gets its cookie by loading a one-time start URL (the code in it works once
// and is never shown anywhere but the window's own first request, or printed in headless mode);
// the answer sets the HttpOnly, SameSite=Strict session cookie and forgets the code. A WebSocket
// upgrade must also come from the exact Origin. Everything else is answered 403 and runs nothing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

inline constexpr std::string_view kSessionCookie = "corvane_session";
// Tells the page's script that it runs inside the desktop shell; holds no secret.
inline constexpr std::string_view kBridgeMarkerCookie = "corvane_bridge";

// 256 random bits as 64 lowercase hexadecimal digits.
std::string random_secret_hex();

// Compares without an early exit, so the time taken says nothing about where two secrets differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or nothing.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);

// The value of parameter `name` in a query string ("code=...&x=y"), undecoded, or nothing.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name);

// Whether a browser marked the request as made for a page of another origin: a Sec-Fetch-Site
// value other than "same-origin" or "none" (the user's own navigation). Browsers do not separate
// the ports of one host by SameSite, so a page served from another 127.0.0.1 port ("same-site")
// sends the session cookie along. An absent header (empty) is no such mark.
bool is_cross_origin_fetch(std::string_view sec_fetch_site);

// The Content-Security-Policy of every answer: scripts, styles and connections of the origin only,
// images and media also from data: and blob: URLs, no plugins, no framing.
std::string content_security_policy(std::uint16_t port);

// The start codes and sessions of one server. Thread-safe.
class SessionRegistry {
 public:
  // A new one-time code for the window `window_label`.
  std::string mint_start_code(std::string window_label);

  struct Session {
    std::string token;
    std::string window_label;
  };
  // Burns the code and opens a session for its window; nothing for an unknown or used code.
  std::optional<Session> redeem(std::string_view code);

  // The window of the session with this token, or nothing.
  std::optional<std::string> window_for(std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> start_codes_;  // code -> window label
  std::map<std::string, std::string, std::less<>> sessions_;     // token -> window label
};

}  // namespace corvane::shell
