// Absolute URLs as browsers read them (the WHATWG URL Standard's basic parser, without a base URL):
// enough of it to hand a link to the system in its normalised form. Hosts of the special schemes
// are lower-cased and IDNA-mapped, IPv4 and IPv6 addresses are written canonically, default ports
// are dropped, dot segments are resolved and everything outside the allowed sets is
// percent-encoded. Only the forms that a link of the interface can take are parsed in full: the
// special schemes except file, and the opaque and path forms of the others.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvane::commands {

struct ParsedUrl {
  std::string scheme;      // lower case, without the colon
  std::string serialized;  // the URL's normalised text
};

// The parsed URL, or the parser's reason ("relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name").
std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view input);

}  // namespace corvane::commands
