// Shared set-up of the backup_probe tests: a temporary folder filled by the backup generator.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "corvane/common/temp_dir.hpp"
#include "corvane/test_support/fixtures.hpp"

namespace probe_test {

// A fresh temporary folder holding the named scenario of tests/fixtures/backup_writer.py.
class ScenarioTest : public ::testing::Test {
 protected:
  void generate(const std::string& scenario) {
    auto dir = corvane::TempDir::create("probe-test-");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = std::move(*dir);
    auto made = corvane::test_support::generate_fixture("backup_writer.py", dir_.path(), {"scenario", scenario});
    ASSERT_TRUE(made) << made.error();
  }
  std::filesystem::path at(const std::filesystem::path& relative) const { return dir_.path() / relative; }

  corvane::TempDir dir_;
};

}  // namespace probe_test
