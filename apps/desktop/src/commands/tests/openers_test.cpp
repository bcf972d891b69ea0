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
  // A file kept in an import's retained-media folder.
  fs::path kept(const std::string& name) {
    const fs::path path = app_data / "retained-media" / "imp1" / name;
    write_file(path, "kept");
    return path;
  }

  FakeOpener opener{dir.path()};
};

TEST_F(Openers, KeptFilesAreTrimmedCheckedAndHandedOverResolved) {
  const fs::path photo = kept("photo one.jpg");
  const fs::path avatar = app_data / "contact-avatars" / "imp1" / "a.png";
  write_file(avatar, "png");
  const fs::path link = app_data / "retained-media" / "imp1" / "link.jpg";
  fs::create_symlink(photo, link);
  const fs::path pipe = app_data / "retained-media" / "imp1" / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  EXPECT_EQ(value_of("open_attachment_path", {{"path", "  " + photo.string() + "\t"}}), Json());
  EXPECT_EQ(value_of("open_attachment_path", {{"path", link.string()}}), Json());
  EXPECT_EQ(value_of("open_attachment_path", {{"path", avatar.string()}}), Json());
  // Revealing opens the folder that holds the file.
  EXPECT_EQ(value_of("reveal_attachment_path", {{"path", photo.string()}}), Json());
  // The opener gets the path that was checked: the link's target, not the link.
  const fs::path real_photo = fs::canonical(photo);
  EXPECT_EQ(opener.arguments(), (std::vector<std::string>{real_photo, real_photo, fs::canonical(avatar),
                                                          real_photo.parent_path()}));

  const std::string missing = (app_data / "retained-media" / "imp1" / "missing.jpg").string();
  EXPECT_EQ(error_of("open_attachment_path", {{"path", "   "}}), "path is required");
  EXPECT_EQ(error_of("reveal_attachment_path", {{"path", missing}}),
            "could not access " + missing + ": No such file or directory");
  EXPECT_EQ(error_of("open_attachment_path", {{"path", pipe.string()}}), "path is not a file or folder: " + pipe.string());
  EXPECT_EQ(opener.arguments().size(), 4u) << "nothing more ran";
}

TEST_F(Openers, PathsCorvaneDoesNotKeepAreRefusedWhetherTheyExistOrNot) {
  kept("photo.jpg");
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "elsewhere.txt", "private");
  write_file(app_data / "app-install.json", R"({"appInstallId":"x"})");
  write_file(app_data / "logs" / "ingest-1.log", "log");
  write_file(home / "Corvane Exports" / "notes.txt", "made by no export");
  const fs::path media = app_data / "retained-media" / "imp1";
  fs::create_symlink(outside / "elsewhere.txt", media / "link-out.txt");
  fs::create_symlink(outside, media / "folder-out");

  for (const fs::path& refused : {outside / "elsewhere.txt",
                                  outside / "missing.txt",
                                  app_data / "app-install.json",
                                  app_data / "logs" / "ingest-1.log",
                                  app_data / "retained-media",
                                  media / ".." / ".." / "app-install.json",
                                  media / "link-out.txt",
                                  media / "folder-out" / "elsewhere.txt",
                                  home,
                                  home / "Corvane Exports" / "notes.txt",
                                  fs::path("/")}) {
    for (const char* command : {"open_attachment_path", "reveal_attachment_path"}) {
      EXPECT_EQ(error_of(command, {{"path", refused.string()}}), unknown_path_text(refused.string()))
          << command << " " << refused;
    }
  }
  EXPECT_EQ(opener.arguments(), std::vector<std::string>{});
}

// A real export into a folder of the user's choosing, outside the workspace.
class OpenersWithExports : public Openers {
 protected:
  void SetUp() override {
    const std::string import_id =
        value_of("ingest_backup_to_store", {{"backupPath", plain_backup("ios16").string()}})["importId"];
    Json busiest;
    for (const Json& chat : value_of("list_review_chats", {{"importId", import_id}})) {
      if (busiest.is_null() || chat["messageCount"] > busiest["messageCount"]) busiest = chat;
    }
    ASSERT_FALSE(busiest.is_null());
    const Json request = {{"importId", import_id},
                          {"chatId", busiest["chatId"]},
                          {"ownerLabel", "Me"},
                          {"order", "oldestFirst"},
                          {"includeMedia", false},
                          {"createZipPackage", true},
                          {"timeZone", "UTC"},
                          {"appLanguage", "en"},
                          {"includeTechnicalAppendix", false},
                          {"includeAttachmentAppendix", false},
                          {"outputRoot", chosen.string()}};
    summary = value_of("start_json_export", {{"request", request}});
    ASSERT_TRUE(summary["zipPath"].is_string());
  }

  fs::path chosen = dir.path() / "chosen";
  Json summary;
};

TEST_F(OpenersWithExports, TheWorkspaceAndWhatTheLibraryRecordsOpen) {
  // What the export panel's buttons and the history's Open action hand over.
  const std::string output_dir = summary["outputDir"];
  const std::string report = summary["reportPath"];
  const std::string zip = summary["zipPath"];
  const Json history = value_of("list_export_jobs");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["openTargetPath"], zip);

  EXPECT_EQ(value_of("open_export_workspace"), Json());
  const fs::path workspace = home / "Corvane Exports";
  fs::create_symlink(chosen, dir.path() / "chosen-link");
  const std::string job_id = summary["exportJobId"];
  for (const std::string& path :
       {output_dir, report, zip, output_dir + "/", (dir.path() / "chosen-link" / (job_id + ".zip")).string(),
        (chosen / "." / job_id / ".." / job_id).string(), workspace.string(), workspace.string() + "/"}) {
    EXPECT_EQ(value_of("open_attachment_path", {{"path", path}}), Json()) << path;
  }
  EXPECT_EQ(value_of("reveal_attachment_path", {{"path", report}}), Json());
  const std::string real_dir = fs::canonical(output_dir);
  const std::string real_zip = fs::canonical(zip);
  const std::string real_workspace = fs::canonical(workspace);
  EXPECT_EQ(opener.arguments(),
            (std::vector<std::string>{workspace, real_dir, fs::canonical(report), real_zip, real_dir, real_zip,
                                      real_dir, real_workspace, real_workspace, real_dir}));

  // The folder the export went into, files that came later, and a recorded file that became a
  // link to somewhere else are none of the export's.
  write_file(fs::path(output_dir) / "later.txt", "not the export's");
  write_file(dir.path() / "outside.txt", "private");
  fs::remove(zip);
  fs::create_symlink(dir.path() / "outside.txt", zip);
  for (const std::string& path : {chosen.string(), output_dir + "/later.txt", zip}) {
    EXPECT_EQ(error_of("open_attachment_path", {{"path", path}}), unknown_path_text(path)) << path;
  }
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
  const fs::path file = kept("a.txt");
  const std::string real = fs::canonical(file);
  EXPECT_EQ(error_of("open_attachment_path", {{"path", file.string()}}),
            "command exited with status exit status: 3 while opening " + real);
  EXPECT_EQ(error_of("reveal_attachment_path", {{"path", file.string()}}),
            "could not show " + real + " in the file manager (exit status: exit status: 3)");
  EXPECT_EQ(error_of("open_external_url", {{"url", "https://example.com"}}),
            "command exited with status exit status: 3 while opening https://example.com/");
}

TEST_F(Openers, AnOpenerThatCannotStartGivesTheSystemText) {
  ScopedEnv no_path("PATH", (dir.path() / "nowhere").string());
  EXPECT_EQ(error_of("open_external_url", {{"url", "https://example.com"}}), "No such file or directory");
}

// A viewer that the opener starts may outlive us: it must hold nothing of ours, sockets included.
TEST_F(Openers, TheOpenerHoldsOnlyItsStandardStreams) {
  test_support::InheritableSockets sockets;
  ASSERT_TRUE(sockets.ready());
  const fs::path listing = dir.path() / "descriptors";
  ScopedEnv list("FAKE_OPENER_DESCRIPTORS", listing.string());
  EXPECT_EQ(value_of("open_external_url", {{"url", "https://example.com"}}), Json());
  EXPECT_EQ(test_support::descriptor_numbers(read_file(listing)), (std::vector<int>{0, 1, 2}));
}

TEST_F(Openers, ArgumentsThatLookLikeOptionsStayFileNames) {
  const fs::path file = kept("--help");
  const fs::path previous = fs::current_path();
  fs::current_path(file.parent_path());
  EXPECT_EQ(value_of("open_attachment_path", {{"path", "--help"}}), Json());
  fs::current_path(previous);
  // A relative path is resolved before the check, so the opener never sees it as an option.
  EXPECT_EQ(opener.arguments(), std::vector<std::string>{fs::canonical(file)});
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
