// Semantic versions by SemVer 2.0.0: MAJOR.MINOR.PATCH with optional pre-release and build
// identifiers, compared by precedence (build metadata never counts).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers after "-"
  std::vector<std::string> build;       // dot-separated identifiers after "+"
};

// The strict grammar: no leading "v", no leading zeros in numeric parts, no empty identifiers,
// identifiers of [0-9A-Za-z-] only. The error names what is wrong.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// The version's text, as it was parsed.
std::string to_string(const SemanticVersion& version);

// Precedence: numeric parts first; a pre-release ranks below its release; pre-release identifiers
// compare numerically when both are numeric, by ASCII otherwise, numeric below alphanumeric, and
// a shorter list below a longer one that it begins. Build metadata is ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace corvane::updater
