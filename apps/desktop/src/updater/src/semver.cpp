/*
 * Parses semantic versions strictly, writes them back and ranks them. Parsing cuts the text from
 * the right, build metadata first, then the pre-release, then the three numbers, and its helpers
 * report which part was wrong. The comparison relies on rules that parsing enforces, above all
 * that pre-release numbers have no leading zeros, so a SemanticVersion filled in by hand must keep
 * them too.
 */
#include "corvane/updater/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace corvane::updater {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The digit test comes first, so that a from_chars failure can only mean a value beyond 64 bits.
// "0" passes, "01" is refused.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what) {
  if (!is_digits(text)) return std::unexpected(fmt::format("the {} version is not a number", what));
  if (text.size() > 1 && text.front() == '0') {
    return std::unexpected(fmt::format("the {} version has a leading zero", what));
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("the {} version is too large", what));
  }
  return value;
}

// An empty text, a dot at either end or two dots in a row leave an empty part and are refused:
// "alpha.1" gives two identifiers, "alpha." is an error.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, bool prerelease) {
  std::vector<std::string> out;
  const std::string_view what = prerelease ? "pre-release" : "build metadata";
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::unexpected(fmt::format("an empty {} identifier", what));
    if (!std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return std::unexpected(fmt::format("an invalid character in the {}", what));
    }
    // Only pre-release numbers are compared as numbers, so only they must be written canonically.
    if (prerelease && is_digits(part) && part.size() > 1 && part.front() == '0') {
      return std::unexpected(std::string("a pre-release number with a leading zero"));
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // This works as a test for the first part only because no parsed identifier is empty.
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

// Numbers rank below identifiers with letters or hyphens. "9" is below "10" by length, without
// converting either, so no number is too long; "RC" is below "alpha" because capitals come first
// in ASCII.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Canonical numbers of any length: the longer is larger, equal lengths compare as text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  // The plus sign is looked for first because build metadata may contain hyphens: in "1.2.3+a-b"
  // the hyphen must not start a pre-release. A second plus is refused as an invalid character.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    version.build = std::move(*build);
    core = text.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, as in "1.0.0-x-y".
  if (const std::size_t minus = core.find('-'); minus != std::string_view::npos) {
    auto prerelease = parse_identifiers(core.substr(minus + 1), true);
    if (!prerelease) return std::unexpected(prerelease.error());
    version.prerelease = std::move(*prerelease);
    core = core.substr(0, minus);
  }
  // For "1.27.0" the dots are at 1 and 4, so minor is the two characters from index 2. A fourth
  // part stays in the patch text, where its dot fails the digit test.
  const std::size_t first = core.find('.');
  const std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) {
    return std::unexpected(std::string("expected MAJOR.MINOR.PATCH"));
  }
  auto major = parse_number(core.substr(0, first), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core.substr(first + 1, second - first - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core.substr(second + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Written with fmt: g++ 12 at -O3 reports a false -Wrestrict inside short std::string
// concatenations, which fails -Werror builds.
std::string to_string(const SemanticVersion& version) {
  std::string out = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.prerelease.empty()) out += fmt::format("-{}", join(version.prerelease));
  if (!version.build.empty()) out += fmt::format("+{}", join(version.build));
  return out;
}

// Build metadata takes no part, so an equal result does not mean equal text: 1.0.0+a and 1.0.0+b
// rank the same.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // A release ranks above any of its pre-releases.
    return a.prerelease.empty() <=> b.prerelease.empty();
  }
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0) return order;
  }
  // When the shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace corvane::updater
