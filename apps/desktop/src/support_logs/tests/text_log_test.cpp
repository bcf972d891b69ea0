/*
 * Checks the plain text logs and the JSON entries mirrored from them. append_log_line writes a
 * stamped line to the named log and then an entry under support-logs, whose file, event and level
 * follow from the log's file name and the line's words. Error lines are entered a second time in
 * errors.jsonl. The fixture tests read both sides back from disk, with HOME pointed at a temporary
 * folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/support_logs/text_log.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/support_logs/text_log_mirror.hpp"

namespace corvane::support_logs {
namespace {

std::string read_bytes(const std::filesystem::path& path) {
  // A missing file reads as an empty string, so a log that was never written shows up as zero
  // lines rather than as an exception.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::istringstream in(read_bytes(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<nlohmann::json> entries_of(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines_of(path)) out.push_back(nlohmann::json::parse(line));
  return out;
}

class TextLog : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", dir.path().c_str(), 1); }
  void TearDown() override {
    // A HOME that was unset must be removed again, since an empty value is a different state.
    if (old_home) {
      ::setenv("HOME", old_home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Read while the fixture is constructed, before SetUp overwrites HOME.
  std::optional<std::string> old_home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  TempDir dir = TempDir::create("text-log-").value();
  std::filesystem::path app = dir.path() / "app";
  std::filesystem::path support = app / "support-logs";
};

TEST(TextLogMirrorRules, FileNameAndLevel) {
  // Matching is case-sensitive and needs more than the first word: Frontend-debug.log and a bare
  // ingest both fall back to legacy.log.
  const struct {
    const char* file;
    const char* category;
    const char* event;
  } names[] = {
      {"ingest-1700000000000.log", "import", "import.log"},
      {"export-1700000000000.log", "export", "export.log"},
      {"frontend-debug.log", "app", "frontend.debug"},
      {"Frontend-debug.log", "app", "legacy.log"},
      {"device-backup-1700000000000.log", "app", "legacy.log"},
      {"intake.log", "app", "legacy.log"},
      {"ingest", "app", "legacy.log"},
      {"", "app", "legacy.log"},
  };
  for (const auto& n : names) {
    const auto kind = support_logs::text_log_event_kind(n.file);
    EXPECT_EQ(kind.category, n.category) << n.file;
    EXPECT_EQ(kind.event, n.event) << n.file;
  }
  // Levels come from words inside the line, whatever their case, so "0 errors" is an error
  // although it reports none.
  const struct {
    const char* line;
    const char* level;
  } levels[] = {
      {"Import FAILED at step 3", "error"},
      {"0 errors", "error"},
      {"PANIC", "error"},
      {"Warning: slow disk", "warn"},
      {"warned", "warn"},
      {"all good", "info"},
      {"", "info"},
  };
  for (const auto& l : levels) EXPECT_EQ(support_logs::text_log_line_level(l.line), l.level) << l.line;
}

TEST_F(TextLog, LineAndItsMirror) {
  const auto log = app / "logs" / "ingest-1700000000000.log";
  const std::string line = "Import FAILED at step 3 in " + (dir.path() / "backup").string() + "\nsecond part";
  append_log_line(log, line);

  const std::string written = read_bytes(log);
  // One stamp covers the whole call: the second physical line has none.
  EXPECT_THAT(written, ::testing::MatchesRegex("\\[[0-9]+\\] Import FAILED at step 3 in .*/backup\nsecond part\n"));
  EXPECT_NE(written.find(dir.path().string()), std::string::npos);  // the text log keeps the real path

  const auto imports = entries_of(support / "imports.jsonl");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0]["category"], "import");
  EXPECT_EQ(imports[0]["event"], "import.log");
  EXPECT_EQ(imports[0]["level"], "error");
  // nlohmann::json sorts keys, so the dump does not depend on member order in the file. In the raw
  // string \n is the two-character JSON escape.
  EXPECT_EQ(
      imports[0]["data"].dump(),
      R"({"message":"Import FAILED at step 3 in ~/backup\nsecond part","sourceFile":"ingest-1700000000000.log"})");
  const auto errors = entries_of(support / "errors.jsonl");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["data"]["sourceCategory"], "import");
}

TEST_F(TextLog, OtherLogsGoToTheirFiles) {
  append_log_line(app / "logs" / "export-1700000000000.log", "Warning: slow disk");
  append_log_line(app / "logs" / "intake.log", "scan started");
  append_log_line(app / "logs" / "frontend-debug.log", "[ui] mounted");
  const auto exports = entries_of(support / "exports.jsonl");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0]["level"], "warn");
  EXPECT_FALSE(std::filesystem::exists(support / "errors.jsonl"));
  const auto events = entries_of(support / "events.jsonl");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "legacy.log");
  EXPECT_EQ(events[1]["event"], "frontend.debug");
  EXPECT_EQ(events[1]["data"]["sourceFile"], "frontend-debug.log");
}

TEST_F(TextLog, UnwritableLogLosesLineAndMirror) {
  std::filesystem::create_directories(app);
  // A regular file named logs keeps the log from being opened; the mirror must then be skipped
  // too, so support-logs is not created.
  std::ofstream(app / "logs") << "a file where the folder should be";
  append_log_line(app / "logs" / "intake.log", "lost");
  EXPECT_FALSE(std::filesystem::exists(support));
}

TEST_F(TextLog, ConcurrentWritersNeverInterleave) {
  const auto log = app / "logs" / "intake.log";
  std::vector<std::thread> threads;
  const std::string filler(300, 'x');
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it; log and filler can be referenced because the
    // threads are joined before they go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) append_log_line(log, fmt::format("t{} {} {}", t, filler, i));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 800u);
  // The whole line must match, as two mixed lines could still leave the count at 800.
  const std::regex whole("\\[[0-9]+\\] t[0-7] x{300} [0-9]+");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
  const auto events = entries_of(support / "events.jsonl");
  ASSERT_EQ(events.size(), 800u);
  // Numbers must follow file order: if an entry were numbered and written in separate steps, a
  // lower number could end up last.
  EXPECT_EQ(events.back()["entryNumber"], 800);
}

}  // namespace
}  // namespace corvane::support_logs
