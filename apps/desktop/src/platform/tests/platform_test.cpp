/*
 * Checks the platform helpers against fixed inputs. The folder, locale and os-release tests pass
 * their values directly, so the machine's own settings do not affect them. The process-name test
 * changes the running process and reads the result back from /proc.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "corvane/platform/app_data.hpp"
#include "corvane/platform/locale.hpp"
#include "corvane/platform/os_info.hpp"
#include "corvane/platform/process_name.hpp"

namespace corvane::platform {
namespace {

TEST(AppDataDir, FollowsXdgDataHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;  // empty: an error
  };
  const Case cases[] = {
      {nullptr, "/home/ana", "/home/ana/.local/share/com.corvane.desktop"},
      {"", "/home/ana", "/home/ana/.local/share/com.corvane.desktop"},
      {"/data/xdg", "/home/ana", "/data/xdg/com.corvane.desktop"},
      {"relative/xdg", "/home/ana", "/home/ana/.local/share/com.corvane.desktop"},
      {"/data/xdg", nullptr, "/data/xdg/com.corvane.desktop"},
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
      {nullptr, "relative-home", ""},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    auto dir = app_data_dir_from("com.corvane.desktop", c.xdg, c.home);
    if (c.expected.empty()) {
      // An ASSERT leaves the test at once, so error() is not called on a result that holds a path.
      ASSERT_FALSE(dir.has_value());
      EXPECT_NE(dir.error().find("home folder"), std::string::npos);
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

TEST(Locale, PosixNamesBecomeBcp47Tags) {
  // A null tag means that no result is expected. "FR_fr" covers the change of case in both parts,
  // "es_419" a numeric region, and "d3_DE" a language with a digit in it.
  const std::pair<const char*, const char*> cases[] = {
      {"de_DE.UTF-8", "de-DE"},
      {"pt_BR", "pt-BR"},
      {"en_US.utf8@euro", "en-US"},
      {"nl", "nl"},
      {"sr_RS@latin", "sr-RS"},
      {"es_419.UTF-8", "es-419"},
      {"FR_fr", "fr-FR"},
      {"C", nullptr},
      {"C.UTF-8", nullptr},
      {"POSIX", nullptr},
      {"", nullptr},
      {"x", nullptr},
      {"d3_DE", nullptr},
  };
  for (const auto& [name, tag] : cases) {
    SCOPED_TRACE(name);
    auto result = posix_locale_to_bcp47(name);
    if (tag == nullptr) {
      // The streamed value is evaluated only when the check fails, which is when there is a result
      // to read.
      EXPECT_FALSE(result.has_value()) << *result;
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, tag);
    }
  }
}

TEST(OsRelease, ReadsQuotedAndPlainValuesAndSkipsTheRest) {
  OsRelease release = parse_os_release(
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "garbage line\n"
      "VERSION_ID='12'\n"
      "ID=debian\n");
  EXPECT_EQ(release.pretty_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(release.version_id, "12");
  EXPECT_EQ(release.id, "debian");

  // The raw text is "Say \"hi\"" inside outer quotes, with no newline at the end, so this covers
  // both the escapes and an unterminated last line.
  EXPECT_EQ(parse_os_release("PRETTY_NAME=\"Say \\\"hi\\\"\"").pretty_name, "Say \"hi\"");
}

TEST(ProcessName, IsTruncatedToWhatTheSystemKeeps) {
  set_process_name("Corvane-with-a-long-name");
  // The name belongs to the calling thread, so the file for this thread is read rather than the
  // one for the process.
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  // These are the first 15 of the 24 bytes given.
  EXPECT_EQ(name, "Corvane-with-a-");
  // Leaves a short name that fits uncut, so the process does not keep the test's truncated one.
  set_process_name("platform_tests");
}

}  // namespace
}  // namespace corvane::platform
