/*
 * Tests putting a new executable in place of an old one and finding the path of the running
 * program. The fixture gives each test its own temporary folder with one small program in it, and
 * the tests judge the result from outside: bytes, permissions, and the names in the folder, which
 * would show leftover files. The code under test runs in a second process where root's rights must
 * be dropped or where a program replaces its own file.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/updater/install.hpp"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The path fields are initialised in order, each from the one before, so their order matters. Mode
// 0750 differs from the usual defaults, which lets a test see that it was carried over to the new
// file.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder);
    fs::copy_file("/bin/true", executable);
    fs::permissions(executable, fs::perms(0750));
  }

  TempDir root = TempDir::create().value();
  fs::path folder = root / "bin";
  fs::path executable = folder / "corvane";
  // A runnable script, so that a test can start the installed file and read its output.
  const std::string package = "#!/bin/sh\necho 1.27.0\n";
};

TEST_F(Install, TheNewFileTakesTheOldOnesNameAndPermissionsAndNothingElseStays) {
  ASSERT_TRUE(replace_executable(executable, package).has_value());
  EXPECT_EQ(read_file(executable), package);
  EXPECT_EQ(fs::status(executable).permissions(), fs::perms(0750));
  EXPECT_EQ(entries(folder), std::vector<std::string>{"corvane"});
  auto ran = run_process({executable});
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->stdout_text, "1.27.0\n");
}

TEST_F(Install, ARunningProcessKeepsTheFileItWasStartedFrom) {
  // The old file is replaced by a rename, never written into: a process still running it (here a
  // reader holding it open) goes on seeing the old bytes.
  std::ifstream held(executable, std::ios::binary);
  // Read through a separate stream: nothing has been read from held yet, so its bytes are fetched
  // after the replacement.
  const std::string before = read_file(executable);
  ASSERT_TRUE(replace_executable(executable, package).has_value());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), before);
}

TEST_F(Install, WhatIsNotARegularFileOrAnEmptyPackageIsNotInstalled) {
  auto empty = replace_executable(executable, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, UpdaterError::Kind::Install);
  EXPECT_EQ(read_file(executable), read_file("/bin/true"));

  for (const fs::path& target : {fs::path(folder), folder / "missing"}) {
    auto refused = replace_executable(target, package);
    ASSERT_FALSE(refused.has_value()) << target;
    EXPECT_EQ(refused.error().kind, UpdaterError::Kind::Install) << refused.error().message;
  }
  EXPECT_EQ(entries(folder), std::vector<std::string>{"corvane"});
}

// Runs replace_executable as a user who cannot write `folder`: as that user directly, or, when the
// tests run as root (who may write anywhere), in a child that drops to the unprivileged `nobody`.
UpdaterResult<void> replace_as_unprivileged(const fs::path& root, const fs::path& folder, const fs::path& executable,
                                            const std::string& bytes) {
  if (::geteuid() != 0) {
    // Without write permission no new file can be made in the folder. It is given back straight
    // after the call.
    fs::permissions(folder, fs::perms(0555));
    auto result = replace_executable(executable, bytes);
    fs::permissions(folder, fs::perms(0755));
    return result;
  }
  // The unprivileged user must be able to pass through both folders to reach the executable; 0755
  // allows that but leaves writing to the owner.
  fs::permissions(root, fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  // A forked child has its own memory, so its result returns through a pipe, as "ok" or as kind
  // number, bar and message.
  int channel[2];
  if (::pipe(channel) != 0) return updater_error(UpdaterError::Kind::Install, "pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // Holds no bar, so if dropping the rights fails the parent reports kind Install, which the
    // test does not accept.
    std::string answer = "dropping privileges failed";
    // Groups go first: after setuid the process no longer has the right to change them.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto result = replace_executable(executable, bytes);
      answer = result ? "ok" : std::to_string(static_cast<int>(result.error().kind)) + "|" + result.error().message;
    }
    (void)!::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[512];
  // Reading ends when the last write end closes, which is why the parent has closed its own.
  // Waiting for the child comes afterwards, so a child blocked on a full pipe cannot hang both.
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof(buffer))) > 0;) answer.append(buffer, got);
  ::close(channel[0]);
  ::waitpid(child, nullptr, 0);
  if (answer == "ok") return {};
  // The first bar is the separator, so bars within the message survive.
  const std::size_t bar = answer.find('|');
  if (bar == std::string::npos) return updater_error(UpdaterError::Kind::Install, answer);
  return updater_error(static_cast<UpdaterError::Kind>(std::stoi(answer.substr(0, bar))), answer.substr(bar + 1));
}

TEST_F(Install, AFolderTheUserCannotWriteIsNamedAndNothingChanges) {
  const std::string before = read_file(executable);
  auto refused = replace_as_unprivileged(root.path(), folder, executable, package);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, UpdaterError::Kind::FolderNotWritable) << refused.error().message;
  EXPECT_EQ(refused.error().message,
            "Corvane cannot write to the folder " + folder.string() +
                " where it is installed, so the update cannot be put in place. Move Corvane to a folder you can "
                "write to, or install the update by hand.");
  EXPECT_EQ(read_file(executable), before);
  EXPECT_EQ(entries(folder), std::vector<std::string>{"corvane"});
}

TEST(RunningExecutable, IsThisTestProgram) {
  auto path = running_executable_path();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(path->filename(), "updater_tests");
  EXPECT_TRUE(path->is_absolute());
}

// After an update has been renamed over the executable without a restart, the running program is
// still found at its path (where the kernel now reports "<path> (deleted)"), so that a second
// installation replaces the newer file instead of failing. Runs in a copy of this test program.
TEST(RunningExecutable, IsStillFoundAfterItsFileWasReplaced) {
  // The test plays both parts: with the variable set it is the child, which replaces its own file
  // and leaves through _Exit, skipping the rest of the test and of the test runner. Status 2 marks
  // a failed lookup or replacement.
  if (const char* child = std::getenv("CORVANE_UPDATER_TEST_REPLACED_SELF"); child != nullptr) {
    auto before = running_executable_path();
    if (!before || !replace_executable(*before, "replaced").has_value()) std::_Exit(2);
    auto after = running_executable_path();
    std::printf("[%s]\n", after ? after->c_str() : after.error().c_str());
    // _Exit need not flush stdio buffers, so the line could be lost without this.
    std::fflush(stdout);
    std::_Exit(0);
  }
  TempDir folder = TempDir::create().value();
  const fs::path copy = folder / "updater_tests_copy";
  fs::copy_file(running_executable_path().value(), copy);
  ::setenv("CORVANE_UPDATER_TEST_REPLACED_SELF", "1", 1);
  auto ran = run_process({copy, "--gtest_filter=RunningExecutable.IsStillFoundAfterItsFileWasReplaced"});
  ::unsetenv("CORVANE_UPDATER_TEST_REPLACED_SELF");
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->succeeded()) << ran->stdout_text << ran->stderr_text;
  // The brackets make the match exact: a path followed by " (deleted)" would not have the closing
  // bracket in that place.
  EXPECT_NE(ran->stdout_text.find("[" + copy.string() + "]"), std::string::npos) << ran->stdout_text;
  EXPECT_EQ(read_file(copy), "replaced");
}

}  // namespace
}  // namespace corvane::updater
