// Helpers shared by the support-log tests: file bytes, environment overrides, and a chain verifier
// that recomputes every entry hash from the line as written.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/hash.hpp"
#include "corvane/test_support/scoped_env.hpp"

namespace corvane::support_logs::testing {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Lines without their line feeds; a last line without one counts too.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_bytes(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  for (const auto& line : read_lines(path)) out.push_back(nlohmann::json::parse(line));
  return out;
}

using test_support::ScopedEnv;

struct ChainReport {
  std::vector<std::uint64_t> numbers;      // entryNumber of each entry, in file order
  std::vector<std::string> hashes;         // entryHash of each entry
  std::vector<std::string> foreign_lines;  // lines that are not entries
  std::vector<std::string> faults;         // broken hashes and links
};

// Reads a log file as the chain's auditor would: every entry's hash must be the SHA-256 of its
// line cut before ",\"entryHash\":" and closed with "}", and every entry must name the entry before
// it as previousHash (the first one: `first_previous`).
inline ChainReport verify_chain(const std::filesystem::path& path,
                                std::optional<std::string> first_previous = std::nullopt) {
  ChainReport report;
  std::optional<std::string> previous = first_previous;
  bool first = true;
  for (const auto& line : read_lines(path)) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    const auto cut = line.rfind(",\"entryHash\":\"");
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("entryHash") || cut == std::string::npos) {
      report.foreign_lines.push_back(line);
      continue;
    }
    const std::string hash = parsed["entryHash"];
    const std::string recomputed = sha256_hex(line.substr(0, cut) + "}");
    if (hash != recomputed) report.faults.push_back("hash of entry " + line);
    const auto& link = parsed["previousHash"];
    const std::optional<std::string> named =
        link.is_null() ? std::nullopt : std::optional<std::string>(link.get<std::string>());
    if (!first || first_previous) {
      if (named != previous) report.faults.push_back("link of entry " + line);
    }
    first = false;
    previous = hash;
    report.numbers.push_back(parsed["entryNumber"].get<std::uint64_t>());
    report.hashes.push_back(hash);
  }
  return report;
}

inline std::vector<std::uint64_t> one_to(std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 1; i <= last; ++i) out.push_back(i);
  return out;
}

}  // namespace corvane::support_logs::testing
