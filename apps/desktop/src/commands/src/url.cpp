/*
 * Parses an absolute URL and writes it back in a normal form, with separate rules for the special
 * schemes. parse_absolute_url cleans the input, reads the scheme and cuts off fragment and query;
 * parse_authority and parse_path then fill one UrlParts, which serialize joins into text. The
 * parts are stored already encoded, so serialize adds only separators. A host is read as bracketed
 * IPv6, as a domain that may prove to be an IPv4 address, or as opaque text, depending on its
 * first character and the scheme. The first failure ends the parse with a short reason.
 */
#include "corvane/commands/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::commands {
namespace {

using Failure = std::unexpected<std::string>;

// Returning the unexpected itself lets one helper serve functions whose expected types differ, as
// it converts to each of them.
Failure fail(std::string_view reason) { return Failure(std::string(reason)); }

// Plain ranges keep these tests to ASCII whatever the locale, and they accept negative char
// values, for which the cctype functions are undefined.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have tested is_hex first; for other characters the result means nothing.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The percent-encode sets, as predicates on one byte.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The control set takes in the bytes above 0x7E, so the sets built on it encode non-ASCII text
// byte by byte: é in UTF-8 becomes %C3%A9.
bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The single quote is encoded only in the queries of special schemes.
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// Encoding : and @ here keeps them from being read as separators when the written URL is parsed
// again.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '^' || c == '|';
}

// None of the sets used here holds the percent sign, so existing escapes are not encoded twice:
// with path_set, "a b%20c" becomes a%20b%20c.
template <class Set>
std::string percent_encode(std::string_view text, Set in_set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Decodes once, from left to right: %2541 gives %41, not A. A percent sign without two hex digits
// after it is copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Expects a lowercase scheme. The answer decides whether a host is required, whether backslashes
// act as slashes and how the host is read.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// A scheme without a default gives no value, which equals no port, so parse_authority keeps
// whatever port such a URL names.
std::optional<std::uint32_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent sign is let through here, because an opaque host keeps its escapes. The domain test
// below adds it, as it runs on text that is already decoded.
bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---- IPv4 ----------------------------------------------------------------------------------

std::vector<std::string_view> split_dots(std::string_view text) {
  // There is at least one piece, even for empty text, so callers may use back(). "a." gives a and
  // an empty piece.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal after 0x. Values
// beyond 32 bits saturate (they are refused by the caller either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    // Nothing may be left after this: 0x alone runs through the loop without a digit and counts as
    // 0.
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap is applied after each digit, so the next step reaches at most 16 times 2^40 plus 15
    // and cannot overflow, however long the text. 2^40 is still above the largest limit in
    // parse_ipv4, 2^32.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a domain must be read as an IPv4 address, ignoring one trailing dot. A last part
// made of digits counts even if it is no valid number: a.08 gives true, so parse_ipv4 refuses it
// and it does not pass as a name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// With fewer than four parts, the last one fills the remaining bytes. For 127.1 the limit is 2^24,
// and 1 plus 127 shifted by 24 bits gives 127.0.0.1.
std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // There are one to four numbers here, so the shift lies between 8 and 32 bits.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// ---- IPv6 ----------------------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
  // piece is the next slot to fill. compress is the slot just after the gap left by "::", or -1
  // while none has been seen. Slots are filled from the left, and what follows the gap is moved to
  // the right end once the input is read.
  std::array<std::uint32_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Gives -1 past the end, so the code can look ahead without testing the length.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  const auto bad = [] { return fail("invalid IPv6 address"); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    // Stops a ninth piece before it is written past the end of the array.
    if (piece == 8) return bad();
    if (at(p) == ':') {
      // A second "::" is refused, since the length of each gap could not be told. The colon after
      // a number is consumed further down, so a colon seen here is the second one of a pair.
      if (compress != -1) return bad();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // A dot shows that the digits just read begin an IPv4 tail, so they are read again as
      // decimal. The tail takes two slots, so it can start no later than slot 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return bad();
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A second digit after a leading zero is refused, so 01 is not accepted here.
            return bad();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        // Two decimal numbers share one slot: 192.168 gives 192 * 256 + 168, which is 0xC0A8. The
        // slot moves on after the second and the fourth number.
        address[static_cast<std::size_t>(piece)] =
            address[static_cast<std::size_t>(piece)] * 0x100 + static_cast<std::uint32_t>(ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      // The tail has used up the input, so the hex value read before it must not be stored.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused, while "1::" passes because its second colon is still
      // to be read.
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    address[static_cast<std::size_t>(piece)] = value;
    ++piece;
  }
  if (compress != -1) {
    // For 1::2 the slots hold 1, 0, 2 with piece 3 and compress 2. One swap exchanges slots 7 and
    // 2, which leaves 1 first, 2 last and zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  std::array<std::uint16_t, 8> pieces{};
  // Nothing is lost in narrowing: a slot holds at most four hex digits or two bytes.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(address[i]);
  return pieces;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of two equal runs: 1:0:0:2:3:0:0:4 becomes
    // 1::2:3:0:0:4.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written its own colon, so one more makes "::"; at the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out;
}

// ---- hosts ---------------------------------------------------------------------------------

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Expects lowercase text, or a label starting with XN-- would be missed.
bool has_punycode_label(std::string_view lower_domain) {
  for (std::string_view label : split_dots(lower_domain)) {
    if (label.starts_with("xn--")) return true;
  }
  return false;
}

// UTS #46 processing as the URL Standard asks for it: no hyphen checks, no DNS length checks.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  // A plain ASCII name needs only lowercasing. One with an xn-- label still goes through ICU,
  // which checks what the label encodes.
  if (is_ascii(domain)) {
    std::string lower = ascii_lower(domain);
    if (!has_punycode_label(lower)) return lower;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return fail("invalid international domain name");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the length it needs, so the second call fits. The status has to be
  // reset first, because ICU functions do nothing when handed a failed one.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(length) + 1, '\0');
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  // Closed before the result is judged, so the failure returns below do not leak it.
  uidna_close(idna);
  // ICU reports these findings in the same error bits as the others, so they are masked out; any
  // remaining bit refuses the name.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return fail("invalid international domain name");
  out.resize(static_cast<std::size_t>(length));
  // A name can map to nothing, for example when it consists only of soft hyphens.
  if (out.empty()) return fail("invalid international domain name");
  return out;
}

// An IPv6 host "[...]" in its shortest form. Written with fmt rather than "[" + text + "]": g++ 12
// at -O3 reports a false -Wrestrict inside that std::string insertion, which fails -Werror builds.
std::expected<std::string, std::string> parse_bracketed_ipv6(std::string_view input) {
  if (!input.ends_with(']')) return fail("invalid IPv6 address");
  // Both brackets are present, so the size is at least two and the subtraction cannot wrap.
  auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
  if (!pieces) return std::unexpected(pieces.error());
  return fmt::format("[{}]", serialize_ipv6(*pieces));
}

// The order matters. Escapes are decoded first, so ex%61mple.com and example.com give the same
// host. The forbidden characters are looked for afterwards, which catches one that arrived as an
// escape, such as %2F. The number test runs last, on the converted name, so 0x7F.1 becomes
// 127.0.0.1.
std::expected<std::string, std::string> parse_special_host(std::string_view input) {
  if (input.starts_with('[')) return parse_bracketed_ipv6(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail("invalid domain character");
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Hosts of other schemes keep their letter case and escapes, and 127.1 is not expanded to an IPv4
// address.
std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
  if (input.starts_with('[')) return parse_bracketed_ipv6(input);
  for (char c : input) {
    if (forbidden_host_code_point(static_cast<unsigned char>(c))) return fail("invalid domain character");
  }
  return percent_encode(input, c0_control_set);
}

// ---- the URL -------------------------------------------------------------------------------

struct UrlParts {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  // Left without a value when the URL names no port or the default one of its scheme.
  std::optional<std::uint32_t> port;
  // Set when what follows the scheme begins with no slash, as in mailto:a@b. The path list is not
  // used then.
  std::optional<std::string> opaque_path;
  // Segments without their slashes. An empty last segment stands for a trailing slash: /a/ is
  // stored as a and an empty string.
  std::vector<std::string> path;
  // An empty query differs from none: a URL ending in ? keeps its question mark. The fragment
  // works the same way.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// The escaped spellings count as dots too, so /a/%2E%2E/b is shortened just like /a/../b.
bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(segment) == "%2e"; }
bool is_double_dot(std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path after the authority (or after the scheme), without its query and fragment.
void parse_path(UrlParts& url, std::string_view text, bool special) {
  const auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (!text.empty() && is_separator(text.front())) {
    text.remove_prefix(1);
  } else if (text.empty() && !special) {
    return;  // a URL with a host and nothing after it has an empty path
  }
  // A special URL without a path arrives here with empty text and gets one empty segment, which is
  // written as a single slash.
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const bool last = end == text.size();
    const std::string segment = percent_encode(text.substr(start, end - start), path_set);
    if (is_double_dot(segment)) {
      // A step up from the top has no effect: /../a gives /a. At the end of the path an empty
      // segment is added, so /a/b/.. becomes /a/ and not /a.
      if (!url.path.empty()) url.path.pop_back();
      if (last) url.path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) url.path.emplace_back();
    } else {
      url.path.push_back(segment);
    }
    if (last) return;
    start = end + 1;
  }
}

// The authority: userinfo, host and port. `authority` excludes the slashes before it.
std::expected<void, std::string> parse_authority(UrlParts& url, std::string_view authority, bool special) {
  // The last @ ends the userinfo and earlier ones belong to it: in a@b@host the user name becomes
  // a%40b.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // The first colon splits name and password, so later colons are part of the password.
    const std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), userinfo_set);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("empty host");
  }
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  std::size_t colon = std::string_view::npos;
  if (authority.starts_with('[')) {
    // Colons inside the brackets belong to the address, so a port is looked for only after the
    // closing one. Without a closing bracket the whole text goes to the host parser, which refuses
    // it.
    const std::size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size()) colon = close + 1;
    if (colon != std::string_view::npos && authority[colon] != ':') return fail("invalid IPv6 address");
  } else {
    colon = authority.find(':');
  }
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    if (host.empty()) return fail("empty host");
  }
  if (host.empty()) {
    if (special) return fail("empty host");
    url.host = "";
  } else {
    auto parsed = special ? parse_special_host(host) : parse_opaque_host(host);
    if (!parsed) return std::unexpected(parsed.error());
    url.host = std::move(*parsed);
  }
  // A colon with nothing after it is accepted and not written back.
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps the number small, so a long run of digits cannot overflow
      // it.
      if (port > 65535) return fail("invalid port number");
    }
    if (port != default_port(url.scheme)) url.port = port;
  }
  return {};
}

std::string serialize(const UrlParts& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  }
  if (url.opaque_path) {
    out += *url.opaque_path;
  } else {
    // Without a host, a path that begins with an empty segment would be written as "//" and read
    // as an authority the next time. The "/." in front prevents that: foo:/.//bar is written back
    // unchanged.
    if (!url.host && url.path.size() > 1 && url.path.front().empty()) out += "/.";
    for (const std::string& segment : url.path) out += "/" + segment;
  }
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

// Leading and trailing C0 controls and spaces removed, tabs and line breaks removed throughout.
std::string preprocess(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view raw) {
  const std::string input = preprocess(raw);
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return fail("relative URL without a base");
  while (i < input.size() &&
         (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.')) {
    ++i;
  }
  // Without a colon right after the scheme characters there is no scheme: example.com/a stops at
  // the slash and is refused.
  if (i == input.size() || input[i] != ':') return fail("relative URL without a base");

  UrlParts url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, i));
  std::string_view rest = std::string_view(input).substr(i + 1);
  const bool special = is_special_scheme(url.scheme);
  // File URLs have host rules of their own; they are never opened, so their text is kept.
  if (url.scheme == "file") return ParsedUrl{url.scheme, input};

  // The fragment and the query end everything before them.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), fragment_set);
    rest = rest.substr(0, hash);
  }
  // Only the text before the # is searched, so the question mark in a#b?c belongs to the fragment.
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), special ? special_query_set : query_set);
    rest = rest.substr(0, question);
  }

  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (special || rest.starts_with("//")) {
    // Special URLs take any number of slashes (and backslashes) before the authority.
    std::size_t start = 0;
    if (special) {
      while (start < rest.size() && is_slash(rest[start])) ++start;
    } else {
      start = 2;
    }
    std::size_t end = start;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    if (auto ok = parse_authority(url, rest.substr(start, end - start), special); !ok) {
      return std::unexpected(ok.error());
    }
    parse_path(url, rest.substr(end), special);
  } else if (rest.starts_with('/')) {
    parse_path(url, rest, special);
  } else {
    // An opaque path is not split into segments, so dots in it are kept, and only control and
    // non-ASCII bytes are encoded.
    url.opaque_path = percent_encode(rest, c0_control_set);
  }
  return ParsedUrl{url.scheme, serialize(url)};
}

}  // namespace corvane::commands
