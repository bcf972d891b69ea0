// Shared by the encrypted-backup tests: the generated backups, and a temporary folder of the test's
// own (TMPDIR) that must be empty again when the test ends, whatever happened in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/hash.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/sms_ingest/progress.hpp"
#include "corvane/test_support/fixtures.hpp"

namespace corvane::sms_ingest::encrypted_backup::testing {

namespace fs = std::filesystem;

// Holds owned copies of one progress report; the stage is copied into a string, so a record stays
// readable after the callback has returned.
struct ProgressRecord {
  std::string stage;
  std::string label;
  std::optional<std::string> detail;
  double fraction = 0;
};

// Fixtures are generated in root_, beside tmp_ and not inside it, so the backups a test makes are
// not counted as leftovers.
class EncryptedBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = corvane::TempDir::create("corvane-encrypted-test-");
    ASSERT_TRUE(dir.has_value());
    root_ = std::move(*dir);
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    // Copied before setenv, which may invalidate the pointer from getenv. An unset TMPDIR leaves
    // old_tmpdi_ empty, and TearDown then unsets the variable again instead of setting it to "".
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }

  void TearDown() override {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp_)) left.push_back(entry.path().filename().string());
    // A non-fatal check, so that TMPDIR is restored below even when something was left behind.
    EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << ::testing::PrintToString(left);
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // tests/fixtures/encrypted_backup.py OUT twin <args>: OUT/encrypted, OUT/plain, expected.json.
  nlohmann::json generate_twin(const std::string& name, std::vector<std::string> args = {}) {
    const fs::path out = root_ / name;
    args.insert(args.begin(), "twin");
    auto made = corvane::test_support::generate_fixture("encrypted_backup.py", out, args);
    // ASSERT macros need a void function, so a failed generation is only recorded here and the
    // function carries on.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    std::ifstream in(out / "expected.json");
    // With exceptions off, a missing or broken expected.json gives a discarded value, which the
    // next check reports.
    auto expected = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(expected.is_discarded());
    return expected;
  }

  fs::path generate_unlock_cases() {
    const fs::path out = root_ / "unlock-cases";
    auto made = corvane::test_support::generate_fixture("encrypted_backup.py", out, {"unlock-cases"});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return out;
  }

  // The callback writes into this fixture, so it must not outlive the test. Records add up over
  // several runs; clear records_ between them to see the stages of one run.
  ProgressCallback recorder() {
    return [this](const IngestProgress& p) {
      records_.push_back({std::string(p.stage), p.label, p.detail, p.fraction});
    };
  }

  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.stage);
    return out;
  }

  corvane::TempDir root_;
  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
  std::vector<ProgressRecord> records_;
};

// A failure gives text that cannot equal a hex digest, so a comparison fails and shows the reason.
inline std::string sha256_of(const fs::path& path) {
  auto hash = corvane::sha256_file_hex(path);
  return hash ? *hash : "unreadable: " + hash.error().message();
}

// Permission bits with setuid, setgid and sticky, without the file type. A failed stat also gives
// 0.
inline unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Every entry below a folder with its size and SHA-256: equal snapshots mean nothing was added,
// removed or changed.
inline std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    out[name] = entry.is_regular_file() ? std::to_string(entry.file_size()) + " " + sha256_of(entry.path()) : "folder";
  }
  return out;
}

}  // namespace corvane::sms_ingest::encrypted_backup::testing
