// What the next start removes of the renders of a killed process: profile folders whose process
// is gone (or whose id now belongs to a later process), with the browsers still using them and the
// folders those browsers made in the temporary folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/common/temp_dir.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"
#include "corvane/test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::report::remove_abandoned_pdf_profiles;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The id of a process that has ended (and was reaped).
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A stand-in browser: a process of its own group that names the profile in its arguments.
pid_t start_browser(const fs::path& profile) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    const std::string argument = "--user-data-dir=" + profile.string();
    ::execl("/bin/sh", "sh", "-c", "sleep 60", argument.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

TEST(AbandonedPdfProfiles, RemovesFoldersOfEndedRendersAndKillsTheirBrowsers) {
  auto dir = corvane::TempDir::create().value();
  const fs::path parent = dir.path();
  const pid_t gone = ended_process();
  const pid_t self = ::getpid();
  const std::int64_t now = now_ms();

  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {fmt::format("corvane-pdf-{}-{}", gone, now), true},
      {fmt::format("corvane-pdf-{}-{}-2", gone, now), true},
      // Our id, but the folder is older than this process: the id was given out again.
      {fmt::format("corvane-pdf-{}-1000", self), true},
      // A render of a process that still runs.
      {fmt::format("corvane-pdf-{}-{}", self, now), false},
      {"corvane-pdf-x", false},
      {fmt::format("corvane-pdf-{}", gone), false},
      {"another-folder", false},
  };
  for (const Case& c : cases) fs::create_directories(parent / c.name / "Default");
  // A file with a profile's name is not a profile.
  const fs::path file = parent / fmt::format("corvane-pdf-{}-{}-9", gone, now);
  corvane::test_support::write_file(file, "x");
  // What the killed browsers left in the temporary folder, linked from their profiles: their own
  // folder goes, a folder of another name stays.
  const fs::path browser_folder = parent / "org.chromium.Chromium.Ab12Cd";
  const fs::path other_folder = parent / "precious";
  corvane::test_support::write_file(browser_folder / "SingletonSocket", "");
  corvane::test_support::write_file(other_folder / "SingletonSocket", "");
  fs::create_symlink(browser_folder / "SingletonSocket", parent / cases[0].name / "SingletonSocket");
  fs::create_symlink(other_folder / "SingletonSocket", parent / cases[1].name / "SingletonSocket");
  // A browser that does not quit by itself is killed.
  const pid_t browser = start_browser(parent / cases[0].name);
  // The stand-in must be running with its arguments before the clean-up looks for it: until its
  // exec, /proc shows the arguments of this test.
  const std::string argument = "--user-data-dir=" + (parent / cases[0].name).string();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (corvane::test_support::read_file(fmt::format("/proc/{}/cmdline", browser)).find(argument) ==
             std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  EXPECT_EQ(remove_abandoned_pdf_profiles(parent), 3u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(parent / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(browser_folder));
  EXPECT_TRUE(fs::exists(other_folder / "SingletonSocket"));

  int status = 0;
  ASSERT_EQ(::waitpid(browser, &status, 0), browser);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// In a temporary folder that every account shares, anyone can make something with a profile's name
// and a link in it to a folder of ours. Only real folders of our own are profiles: a link is not
// followed, a folder of another account is not looked into, and what their links name stays.
TEST(AbandonedPdfProfiles, LinksAndFoldersOfAnotherAccountAreLeftAlone) {
  auto dir = corvane::TempDir::create().value();
  const fs::path parent = dir.path();
  const pid_t gone = ended_process();
  const std::int64_t now = now_ms();
  const fs::path browser_folder = parent / "org.chromium.Chromium.Vv34Ww";
  corvane::test_support::write_file(browser_folder / "SingletonSocket", "");

  const fs::path target = parent / "target";
  fs::create_directories(target);
  fs::create_symlink(browser_folder / "SingletonSocket", target / "SingletonSocket");
  const fs::path link = parent / fmt::format("corvane-pdf-{}-{}-1", gone, now);
  fs::create_directory_symlink(target, link);
  EXPECT_EQ(remove_abandoned_pdf_profiles(parent), 0u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target / "SingletonSocket"));
  EXPECT_TRUE(fs::exists(browser_folder / "SingletonSocket"));

  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account needs root to make";
  const fs::path planted = parent / fmt::format("corvane-pdf-{}-{}", gone, now);
  fs::create_directories(planted);
  fs::create_symlink(browser_folder / "SingletonSocket", planted / "SingletonSocket");
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::lchown((planted / "SingletonSocket").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(remove_abandoned_pdf_profiles(parent), 0u);
  EXPECT_TRUE(fs::exists(planted / "SingletonSocket"));
  EXPECT_TRUE(fs::exists(browser_folder / "SingletonSocket"));
}

}  // namespace
