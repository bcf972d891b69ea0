// Access decisions that need no socket: sessions, cookies, the asset route's path and range rules,
// and where the bridge sends a call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <variant>

#include "corvane/common/temp_dir.hpp"
#include "corvane/core/version.hpp"
#include "corvane/shell/asset_route.hpp"
#include "corvane/shell/bridge.hpp"
#include "corvane/shell/facilities.hpp"
#include "corvane/shell/http_access.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;

// A start code is 64 characters long and is spent by the first successful redeem. The two failed
// attempts before it must leave it intact, or the redeem that follows them would fail.
TEST(Sessions, StartCodeWorksOnceAndTokensNameTheirWindow) {
  SessionRegistry registry;
  std::string code = registry.mint_start_code("main");
  EXPECT_EQ(code.size(), 64u);
  EXPECT_FALSE(registry.redeem("not-a-code").has_value());
  // One character short of the real code: a prefix match is not enough.
  EXPECT_FALSE(registry.redeem(code.substr(0, 63)).has_value());
  auto session = registry.redeem(code);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->window_label, "main");
  EXPECT_NE(session->token, code);
  EXPECT_FALSE(registry.redeem(code).has_value()) << "a start code works once";
  EXPECT_EQ(registry.window_for(session->token), "main");
  EXPECT_FALSE(registry.window_for("").has_value());
  // The spent code is no session token either, so a start URL that lingers somewhere opens
  // nothing.
  EXPECT_FALSE(registry.window_for(code).has_value());

  // A second window gets its own session in the same registry; its token leads back to "print",
  // not to the window that came first.
  auto print = registry.redeem(registry.mint_start_code("print"));
  ASSERT_TRUE(print.has_value());
  EXPECT_EQ(registry.window_for(print->token), "print");
}

// Names must match whole: "xcorvane_session" does not answer for "corvane_session", nor "codes"
// for "code". A cookie that is present but empty gives an empty string, while an absent one gives
// no value, so callers can tell the two apart.
TEST(Sessions, CookieAndQueryValues) {
  EXPECT_EQ(cookie_value("a=1; corvane_session=abc; b=2", "corvane_session"), "abc");
  EXPECT_EQ(cookie_value("corvane_session=", "corvane_session"), "");
  EXPECT_FALSE(cookie_value("xcorvane_session=abc", "corvane_session").has_value());
  EXPECT_FALSE(cookie_value("", "corvane_session").has_value());
  // The trailing "y" has no equals sign and must not upset the reading of the pairs before it.
  EXPECT_EQ(query_value("x=1&code=ff00&y", "code"), "ff00");
  EXPECT_FALSE(query_value("codes=1", "code").has_value());
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // Different lengths compare as unequal, even where one text is the beginning of the other.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

TEST(ContentSecurityPolicy, AllowsNothingInlineOrForeign) {
  std::string policy = content_security_policy(4321);
  // The semicolon in "script-src 'self';" is part of the check: it proves that no further source
  // follows 'self'. The port passed in has to turn up in connect-src, since the bridge is a
  // WebSocket on that port.
  for (const char* part : {"default-src 'self'", "script-src 'self';", "object-src 'none'", "frame-ancestors 'none'",
                           "connect-src 'self' ws://127.0.0.1:4321"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  }
  // Rules out 'unsafe-inline' and 'unsafe-eval' in one search, whichever directive they might be
  // added to.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

// Lays out an application data folder with two media folders, some files beside them that must
// stay private, and a folder outside it all. The forbidden targets really exist, so a refusal
// cannot be mistaken for a missing file.
class AssetPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app / "retained-media" / "imp1");
    fs::create_directories(app / "contact-avatars" / "imp1");
    fs::create_directories(app / "logs");
    fs::create_directories(outside);
    write(app / "retained-media" / "imp1" / "photo one.jpg", "JPEGDATA");
    write(app / "contact-avatars" / "imp1" / "a.png", "PNG");
    write(app / "app-install.json", "{}");
    write(app / "library.sqlite3", "secret");
    write(app / "logs" / "ingest-1.log", "log");
    write(outside / "elsewhere.txt", "outside");
    // Two of the links lead out of the media folders, one to a file still inside the application
    // data and one to a folder beyond it. The third goes from one media folder to the other and so
    // stays within what may be served.
    fs::create_symlink(app / "app-install.json", app / "retained-media" / "imp1" / "link-to-install.json");
    fs::create_symlink(outside, app / "retained-media" / "imp1" / "link-out");
    fs::create_symlink(app / "contact-avatars" / "imp1" / "a.png", app / "retained-media" / "imp1" / "link-in.png");
  }

  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // when this returns.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  // The path percent-encoded as the interface's assetUrl() does it.
  static std::string encode(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned so that bytes above 127 are valid input for isalnum and give table indexes
    // from 0 to 15. A space, 0x20, becomes "%20" and a slash, 0x2F, becomes "%2F".
    for (unsigned char c : path) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += {'%', hex[c >> 4], hex[c & 15]};
      }
    }
    return out;
  }

  // Has to stay above the two paths below, which are built from it in declaration order.
  TempDir temp = *TempDir::create("asset-route-");
  fs::path app = temp.path() / "com.corvane.desktop";
  fs::path outside = temp.path() / "outside";
};

// Runs a table of request paths through resolve_asset_path. NotFound is reserved for a missing
// file below a media folder; the other refusals are Forbidden.
TEST_F(AssetPaths, ServesOnlyFilesBelowTheMediaFolders) {
  struct Case {
    std::string encoded;
    std::optional<AssetRefusal> refusal;  // none: served
  };
  const std::string media = (app / "retained-media" / "imp1").string();
  // From imp1, two steps up end in the application data folder, so the ".." cases name files that
  // exist. The "%2e" case mixes upper and lower case and leaves its slashes bare. "/./photo
  // one.jpg" would name a file that is served, yet is refused for its dot segment alone. "%00" and
  // "%zz" stand for an embedded zero byte and a broken escape.
  const std::vector<Case> cases = {
      {encode(media + "/photo one.jpg"), std::nullopt},
      {encode((app / "contact-avatars/imp1/a.png").string()), std::nullopt},
      {encode(media + "/link-in.png"), std::nullopt},  // a link that stays inside
      {encode(media + "/missing.jpg"), AssetRefusal::NotFound},
      {encode(media + "/../../app-install.json"), AssetRefusal::Forbidden},
      {media + "/%2e%2e/%2E%2E/library.sqlite3", AssetRefusal::Forbidden},
      {encode(media + "/./photo one.jpg"), AssetRefusal::Forbidden},
      {encode(media + "/link-to-install.json"), AssetRefusal::Forbidden},
      {encode(media + "/link-out/elsewhere.txt"), AssetRefusal::Forbidden},
      {encode((app / "app-install.json").string()), AssetRefusal::Forbidden},
      {encode((app / "library.sqlite3").string()), AssetRefusal::Forbidden},
      {encode((app / "logs/ingest-1.log").string()), AssetRefusal::Forbidden},
      {encode((app / "retained-media").string()), AssetRefusal::Forbidden},
      {encode(media), AssetRefusal::Forbidden},  // a folder
      {encode((outside / "elsewhere.txt").string()), AssetRefusal::Forbidden},
      {encode("retained-media/imp1/photo one.jpg"), AssetRefusal::Forbidden},  // relative
      {encode(media + "/photo one.jpg") + "%00", AssetRefusal::Forbidden},
      {media + "/photo%zzone.jpg", AssetRefusal::Forbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    auto resolved = resolve_asset_path(c.encoded, app);
    if (!c.refusal) {
      // Must be an ASSERT, because the next line dereferences the result. A failure ends the whole
      // table, and the trace above names the case.
      ASSERT_TRUE(resolved.has_value());
      EXPECT_TRUE(fs::is_regular_file(*resolved));
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), *c.refusal);
    }
  }
}

// Both the request and the root go through the link here. If the request alone were resolved, it
// would lie below the real folder and not below the alias, and a legitimate file would be refused.
TEST_F(AssetPaths, AppDataFolderReachedThroughALinkStillWorks) {
  fs::path alias = temp.path() / "alias";
  fs::create_symlink(app, alias);
  auto resolved = resolve_asset_path(encode((alias / "retained-media/imp1/photo one.jpg").string()), alias);
  ASSERT_TRUE(resolved.has_value());
  // The alias opens nothing more: a file outside the media folders stays refused.
  EXPECT_FALSE(resolve_asset_path(encode((alias / "library.sqlite3").string()), alias).has_value());
}

// Range ends are inclusive, so a file of 100 bytes ends at 99. Headers that are malformed,
// reversed, in another unit or list several ranges fall back to the whole file, while well-formed
// ones with no byte to give are unsatisfiable.
TEST(ByteRanges, DecideWhatToSend) {
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeDecision expected;
  };
  // "bytes=-10" asks for the last ten bytes: 100 - 10 = 90, hence 90 to 99. "bytes=-500" is longer
  // than the file and starts at 0, and "bytes=90-200" is cut to 99. For an empty file even
  // "bytes=0-" has nothing to send.
  const Case cases[] = {
      {"", 100, WholeFile{}},
      {"bytes=0-9", 100, ByteRange{0, 9}},
      {"bytes=10-", 100, ByteRange{10, 99}},
      {"bytes=90-200", 100, ByteRange{90, 99}},
      {"bytes=-10", 100, ByteRange{90, 99}},
      {"bytes=-500", 100, ByteRange{0, 99}},
      {"Bytes= 5 - 6 ", 100, ByteRange{5, 6}},
      {"bytes=100-", 100, Unsatisfiable{}},
      {"bytes=-0", 100, Unsatisfiable{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=9-3", 100, WholeFile{}},
      {"bytes=0-1,5-6", 100, WholeFile{}},
      {"items=0-1", 100, WholeFile{}},
      {"bytes=a-b", 100, WholeFile{}},
      {"bytes=5", 100, WholeFile{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    RangeDecision got = decide_range(c.header, c.size);
    // Compares the kind of decision first; without this, std::get on the expected value below
    // could throw.
    ASSERT_EQ(got.index(), c.expected.index());
    if (auto* range = std::get_if<ByteRange>(&got)) {
      EXPECT_EQ(range->first, std::get<ByteRange>(c.expected).first);
      EXPECT_EQ(range->last, std::get<ByteRange>(c.expected).last);
    }
  }
}

// Extensions match regardless of case, and a name without one falls back to
// application/octet-stream.
TEST(MediaTypes, ByExtension) {
  EXPECT_EQ(media_type_for("/a/IMG_1.JPG"), "image/jpeg");
  EXPECT_EQ(media_type_for("/a/clip.mov"), "video/quicktime");
  EXPECT_EQ(media_type_for("/a/noext"), "application/octet-stream");
}

// A dispatcher over an application handle that does nothing, with one counting body.
class NullApp : public app::AppHandle {
 public:
  // Both folders answer with an error, so a command that asked for one would fail instead of
  // touching the disk.
  std::expected<fs::path, std::string> app_data_dir() const override { return std::unexpected(std::string("none")); }
  std::expected<fs::path, std::string> resource_dir() const override { return std::unexpected(std::string("none")); }
  bool emit(std::string_view, const Json&) override { return true; }
  bool show_and_focus_window(std::string_view) override { return false; }
  void request_restart() override {}
};

// Sends calls through a real BridgeRouter without a server. Tasks run inline, so an answer has
// arrived by the time route returns, and the fixture can hand it back as a plain return value.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher.set_body("list_ready_imports", [this](app::AppHandle&, const app::CommandArgs&) -> app::CommandResult {
      ++runs;
      return Json::array();
    });
    // The null pointer means there is no window; facilities that need one answer with an error.
    register_facilities(router, nullptr, save_choices);
  }

  // Routes one call and returns its answer. The callback writes to locals by reference, which
  // works because the answer comes before this function returns.
  app::CommandResult call(const std::string& window, const std::string& command, Json args = Json::object()) {
    // Starts as an error, so a call that is never answered cannot pass for a success.
    app::CommandResult answer = std::unexpected(std::string("not answered"));
    int answers = 0;
    BridgeCall bridge_call;
    bridge_call.window_label = window;
    bridge_call.command = command;
    bridge_call.args = std::move(args);
    bridge_call.resolve = [&](app::CommandResult result) {
      ++answers;
      answer = std::move(result);
    };
    // Shared by the calls of a test, as if they all came over one connection; a listener
    // registered by one call is there for the next.
    bridge_call.subscriptions = &subscriptions;
    router.route(std::move(bridge_call));
    // Every call must be answered exactly once, refused ones included.
    EXPECT_EQ(answers, 1) << command;
    return answer;
  }

  NullApp app_handle;
  // Runs each task at once on the caller's thread.
  app::Dispatcher dispatcher{app_handle, [](std::function<void()> task) { task(); }};
  BridgeRouter router{&dispatcher};
  SaveDialogChoices save_choices;
  EventSubscriptions subscriptions;
  int runs = 0;
};

// Tells apart three outcomes: the call runs, the window's grant does not admit it, or it is
// admitted or unprefixed but nobody handles it.
TEST_F(Routing, SendsEachCallWhereItBelongs) {
  EXPECT_EQ(*call("main", "list_ready_imports"), Json::array());
  // Application commands pass from any window.
  EXPECT_TRUE(call("print", "list_ready_imports").has_value());
  EXPECT_EQ(runs, 2);
  // Command names match exactly. The trailing space is kept in the message, hence the two blanks
  // before "not".
  EXPECT_EQ(call("main", "list_ready_imports ").error(), "Command list_ready_imports  not found");
  EXPECT_EQ(call("main", "window.close").error(), "Command window.close not allowed by ACL");
  EXPECT_EQ(call("main", "os.hostname").error(), "Command os.hostname not allowed by ACL");
  EXPECT_EQ(call("main", "updater.check").error(), "Command updater.check not allowed by ACL");
  // The main window may call os.locale, as the facilities test shows, so this refusal depends on
  // the window and not on the command.
  EXPECT_EQ(call("print", "os.locale").error(), "Command os.locale not allowed by ACL");
  // Admitted by the grant, but this shell has no such facility.
  EXPECT_EQ(call("main", "tray.new").error(), "Command tray.new not found");
  // Still two: none of the refused calls reached the body.
  EXPECT_EQ(runs, 2);
}

TEST_F(Routing, FacilitiesAnswer) {
  EXPECT_EQ(*call("main", "os.platform"), "linux");
  EXPECT_EQ(*call("main", "app.version"), app::kVersion);
  EXPECT_EQ(*call("main", "app.device_backup_available"), true);
  auto locale = call("main", "os.locale");
  ASSERT_TRUE(locale.has_value());
  // The result depends on the environment the test runs in, and null is a valid answer where no
  // locale is set.
  EXPECT_TRUE(locale->is_null() || locale->is_string());
  // Without a window the window's facilities say so.
  auto dialog = call("main", "dialog.open", Json{{"options", {{"directory", true}}}});
  ASSERT_FALSE(dialog.has_value());
  EXPECT_NE(dialog.error().find("without one"), std::string::npos);
}

// A listener goes into the subscriptions of the call's connection and leaves with the id that
// event.listen returned. A malformed name and a missing one are both refused, with different
// reasons after the same prefix.
TEST_F(Routing, ListenersAreKeptPerConnection) {
  auto id = call("main", "event.listen", Json{{"event", "ingest-progress"}});
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_TRUE(subscriptions.listens_to("ingest-progress"));
  EXPECT_FALSE(subscriptions.listens_to("export-progress"));
  EXPECT_EQ(call("main", "event.listen", Json{{"event", "bad name!"}}).error(),
            "invalid args `event` for command `event.listen`: event names hold only letters, digits and the "
            "characters - / : _");
  EXPECT_EQ(call("main", "event.listen", Json::object()).error(),
            "invalid args `event` for command `event.listen`: command event.listen missing required key event");
  EXPECT_TRUE(call("main", "event.unlisten", Json{{"event", "ingest-progress"}, {"eventId", *id}}).has_value());
  EXPECT_FALSE(subscriptions.listens_to("ingest-progress"));
}

TEST_F(Routing, TheWindowLessSaveDialogAnswersTheTestPathAndRemembersIt) {
  TempDir folder = *TempDir::create("save-dialog-");
  ::setenv(kTestSaveDialogAnswerVariable, folder.path().c_str(), 1);
  // Registered again so that the variable is read now. It is unset right afterwards, yet
  // dialog.save below still answers with the folder.
  register_facilities(router, nullptr, save_choices);
  ::unsetenv(kTestSaveDialogAnswerVariable);
  const std::string name = "Corvane-support-2025-01-31T08-05-09Z.zip";
  auto chosen = call("main", "dialog.save",
                     Json{{"options", {{"defaultPath", name}, {"filters", {{{"name", "ZIP"}, {"extensions", {"zip"}}}}}}}});
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  // A folder takes the dialog's default name; any other path is answered as it is.
  EXPECT_EQ(*chosen, (folder.path() / name).string());
  // What is remembered is the full path of the chosen file; the folder around it does not count as
  // chosen.
  EXPECT_TRUE(save_choices.contains((folder.path() / name).string()));
  EXPECT_FALSE(save_choices.contains(folder.path().string()));
  SaveDialogOptions options;
  options.default_path = name;
  // This path is no existing folder, so the default name is not appended.
  EXPECT_EQ(test_save_dialog_answer("/nowhere/bundle.zip", options), "/nowhere/bundle.zip");
}

TEST(DialogOptions, ReadAndRefuseByType) {
  auto open = read_open_dialog_options(Json::parse(
      R"({"directory":true,"multiple":false,"recursive":true,"title":"Pick","defaultPath":"/home",
          "filters":[{"name":"Zip","extensions":["zip"]}]})"));
  ASSERT_TRUE(open.has_value()) << open.error();
  EXPECT_TRUE(open->directory);
  EXPECT_EQ(open->title, "Pick");
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].extensions[0], "zip");
  // Null options count as none given, and the defaults apply.
  EXPECT_TRUE(read_open_dialog_options(Json()).has_value());
  EXPECT_EQ(read_open_dialog_options(Json{{"directory", "yes"}}).error(),
            "invalid type: string \"yes\", expected a boolean");
  // A filter without its list of extensions is refused as a whole, not read as an empty filter.
  EXPECT_EQ(read_save_dialog_options(Json{{"filters", {{{"name", "x"}}}}}).error(), "missing field `extensions`");
}

}  // namespace
}  // namespace corvane::shell
