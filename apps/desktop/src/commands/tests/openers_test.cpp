#include <sys/stat.h>

#include "commands_test_support.hpp"
#include "corvane/commands/url.hpp"

namespace corvane::commands {
namespace {

using namespace testing;

TEST(ParseAbsoluteUrl, NormalisesTheWayBrowsersDo) {
  const struct {
    const char* input;
    const char* serialized;
  } cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"http://example.com:80/a/./b/../c?x=1 2#frag ment", "http://example.com/a/c?x=1%202#frag%20ment"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https:example.com\\docs\\page", "https://example.com/docs/page"},
      {"https://user:pa ss@Example.com/", "https://user:pa%20ss@example.com/"},
      {"https://Bücher.example/straße", "https://xn--bcher-kva.example/stra%C3%9Fe"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"https://example.com/%2e%2E/a/..", "https://example.com/"},
      {"https://example.com/it's?q='x'", "https://example.com/it's?q=%27x%27"},
      {"MAILTO:Someone@Example.com?subject=Hi there", "mailto:Someone@Example.com?subject=Hi%20there"},
      {"  https://example.com/\t\n  ", "https://example.com/"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_absolute_url(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->serialized, c.serialized) << c.input;
  }
}

TEST(ParseAbsoluteUrl, RefusesWhatIsNoAbsoluteUrl) {
  const struct {
    const char* input;
    const char* reason;
  } cases[] = {
      {"example.com", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/", "empty host"},
      {"https://example.com:99999/", "invalid port number"},
      {"https://example.com:8o/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a%00b.com/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_absolute_url(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input << " gave " << parsed->serialized;
    EXPECT_EQ(parsed.error(), c.reason) << c.input;
  }
}

class Openers : public CommandsTest {
 protected:
  FakeOpener opener{dir.path()};
};

TEST_F(Openers, PathsAreTrimmedCheckedAndHandedOverAlone) {
  const fs::path file = dir.path() / "files" / "photo one.jpg";
  write_file(file, "jpeg");
  fs::create_symlink(file, dir.path() / "files" / "link.jpg");
  ASSERT_EQ(::mkfifo((dir.path() / "files" / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(value_of("open_attachment_path", {{"path", "  " + file.string() + "\t"}}), Json());
  EXPECT_EQ(value_of("open_attachment_path", {{"path", (dir.path() / "files" / "link.jpg").string()}}), Json());
  // Revealing opens the folder that holds the file.
  EXPECT_EQ(value_of("reveal_attachment_path", {{"path", file.string()}}), Json());
  EXPECT_EQ(opener.arguments(), (std::vector<std::string>{file.string(), (dir.path() / "files" / "link.jpg").string(),
                                                          (dir.path() / "files").string()}));

  const std::string missing = (dir.path() / "missing.jpg").string();
  EXPECT_EQ(error_of("open_attachment_path", {{"path", "   "}}), "path is required");
  EXPECT_EQ(error_of("reveal_attachment_path", {{"path", missing}}),
            "could not access " + missing + ": No such file or directory");
  EXPECT_EQ(error_of("open_attachment_path", {{"path", (dir.path() / "files" / "pipe").string()}}),
            "path is not a file or folder: " + (dir.path() / "files" / "pipe").string());
  EXPECT_EQ(opener.arguments().size(), 3u) << "nothing more ran";
}

TEST_F(Openers, LinksOpenNormalisedAndOnlyForWebAndMail) {
  EXPECT_EQ(value_of("open_external_url", {{"url", " HTTPS://Example.COM "}}), Json());
  EXPECT_EQ(value_of("open_external_url", {{"url", "mailto:help@example.com"}}), Json());
  EXPECT_EQ(opener.arguments(), (std::vector<std::string>{"https://example.com/", "mailto:help@example.com"}));

  for (const char* refused :
       {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/x", "x-apple.systempreferences:a"}) {
    EXPECT_EQ(error_of("open_external_url", {{"url", refused}}),
              "Only http://, https://, and mailto: URLs are supported.")
        << refused;
  }
  EXPECT_EQ(error_of("open_external_url", {{"url", "example.com"}}), "invalid URL: relative URL without a base");
  EXPECT_EQ(opener.arguments().size(), 2u);
}

TEST_F(Openers, AFailedOpenerReportsItsStatus) {
  ScopedEnv failing("FAKE_OPENER_EXIT", "3");
  const fs::path file = dir.path() / "a.txt";
  write_file(file, "a");
  EXPECT_EQ(error_of("open_attachment_path", {{"path", file.string()}}),
            "command exited with status exit status: 3 while opening " + file.string());
  EXPECT_EQ(error_of("reveal_attachment_path", {{"path", file.string()}}),
            "could not reveal " + file.string() + " in Finder (exit status: exit status: 3)");
  EXPECT_EQ(error_of("open_external_url", {{"url", "https://example.com"}}),
            "command exited with status exit status: 3 while opening https://example.com/");
}

TEST_F(Openers, AnOpenerThatCannotStartGivesTheSystemText) {
  ScopedEnv no_path("PATH", (dir.path() / "nowhere").string());
  EXPECT_EQ(error_of("open_external_url", {{"url", "https://example.com"}}), "No such file or directory");
}

TEST_F(Openers, ArgumentsThatLookLikeOptionsStayFileNames) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  write_file(dir.path() / "--help", "x");
  EXPECT_EQ(value_of("open_attachment_path", {{"path", "--help"}}), Json());
  fs::current_path(previous);
  EXPECT_EQ(opener.arguments(), std::vector<std::string>{"./--help"});
}

TEST_F(Openers, FullDiskAccessIsAMacSettingAndTheWorkspaceIsCreatedAndOpened) {
  EXPECT_EQ(error_of("open_full_disk_access_settings"), kFullDiskAccessUnavailableText);
  EXPECT_EQ(value_of("open_export_workspace"), Json());
  EXPECT_TRUE(fs::is_directory(home / "Corvane Exports"));
  EXPECT_EQ(opener.arguments(), std::vector<std::string>{(home / "Corvane Exports").string()});
}

TEST(TerminationStatus, SaysHowTheProgramEnded) {
  ProcessOutcome outcome;
  outcome.end = ProcessOutcome::End::Exited;
  outcome.exit_code = 1;
  EXPECT_EQ(termination_status_text(outcome), "exit status: 1");
  outcome.end = ProcessOutcome::End::Signaled;
  outcome.signal = 9;
  EXPECT_EQ(termination_status_text(outcome), "signal: 9 (SIGKILL)");
  outcome.end = ProcessOutcome::End::TimedOut;
  EXPECT_EQ(termination_status_text(outcome), "timed out after 30 s");
}

}  // namespace
}  // namespace corvane::commands
