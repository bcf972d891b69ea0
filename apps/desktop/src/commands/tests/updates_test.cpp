// The update commands: their configuration from the environment, the texts they answer, and
// checking and installing against a loopback HTTPS feed (test authority, minisign-signed packages).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "corvane/commands/updates.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/core/version.hpp"
#include "corvane/updater/feed.hpp"
#include "corvane/updater_test_support/feed_server.hpp"
#include "corvane/updater_test_support/signing.hpp"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, which the comparisons of executables need. A file that
// cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets (or, for nullopt, removes) the two variables for the life of the object.
class UpdaterEnvironment {
 public:
  // Both variables are written even for nullopt, so a value inherited from the shell that started
  // the tests cannot leak into a case.
  UpdaterEnvironment(std::optional<std::string> endpoints, std::optional<std::string> key) {
    set(kUpdaterEndpointsVariable, endpoints);
    set(kUpdaterPublicKeyVariable, key);
  }
  // Removes the variables instead of restoring earlier values. When one object is nested in
  // another, the end of the inner one leaves both unset.
  ~UpdaterEnvironment() {
    ::unsetenv(std::string(kUpdaterEndpointsVariable).c_str());
    ::unsetenv(std::string(kUpdaterPublicKeyVariable).c_str());
  }

 private:
  // setenv and unsetenv need null-terminated names, which a string_view does not promise, hence
  // the copies. The final argument 1 makes setenv replace an existing value.
  static void set(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(std::string(name).c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(std::string(name).c_str());
    }
  }
};

constexpr const char* kKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
// Expected both as the configError of the configuration and as the error of the commands,
// whichever of the two settings is missing.
constexpr const char* kPartial =
    "Automatic updates are partially configured. Both the update feed URL and public key are required.";

TEST(UpdateConfiguration, TheEnvironmentDecidesWhatTheCommandsAnswer) {
  // Blank and empty differ: whitespace alone, including U+3000, counts as unset, while " , ,\n , "
  // is set but yields no endpoint and gets its own error. One bad entry refuses the whole list, as
  // in "not absolute", where the first URL is fine.
  const struct {
    const char* name;
    std::optional<std::string> endpoints;
    std::optional<std::string> key;
    bool configured;
    // Null or a text. With neither variable set it is null although configured is false: having no
    // updater is not a configuration error, yet the commands still fail.
    Json config_error;
    std::string check_error;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, false, nullptr, "Automatic updates are not configured in this build."},
      {"only the key", std::nullopt, kKey, false, kPartial, kPartial},
      {"only the endpoints", "https://updates.example/feed.json", std::nullopt, false, kPartial, kPartial},
      {"blank endpoints", " \t\n ", kKey, false, kPartial, kPartial},
      {"both blank", "  ", "\u3000\n", false, nullptr, "Automatic updates are not configured in this build."},
      {"commas only", " , ,\n , ", kKey, false, "Automatic updates are configured with an empty endpoint list.",
       "Automatic updates are configured with an empty endpoint list."},
      {"not absolute", "https://updates.example/feed.json, /feed.json", kKey, false,
       "Automatic updates are configured with an invalid endpoint URL: relative URL without a base",
       "Automatic updates are configured with an invalid endpoint URL: relative URL without a base"},
      {"bad port", "https://updates.example:99999/feed.json", kKey, false,
       "Automatic updates are configured with an invalid endpoint URL: invalid port number",
       "Automatic updates are configured with an invalid endpoint URL: invalid port number"},
      // A configuration the updater refuses is not reported as working updates.
      {"http", "http://updates.example/feed.json", kKey, false,
       "The update feed must be served over HTTPS: the endpoint http://updates.example/feed.json does not use the "
       "https protocol.",
       "The update feed must be served over HTTPS: the endpoint http://updates.example/feed.json does not use the "
       "https protocol."},
      {"unreadable key", "https://updates.example/feed.json", "not a key", false,
       "The update public key is not a minisign public key: the key text is not 42 bytes of base64",
       "The update public key is not a minisign public key: the key text is not 42 bytes of base64"},
      {"usable", "https://updates.example/feed.json", kKey, true, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so the variables are reset before the next one is set up.
    UpdaterEnvironment environment(c.endpoints, c.key);
    EXPECT_EQ(get_update_configuration(),
              Json({{"currentVersion", app::kVersion}, {"configured", c.configured}, {"configError", c.config_error}}))
        << c.name;
    if (c.configured) continue;  // a usable configuration would go to the network
    // Both functions have the same signature, so one loop can require the same text from checking
    // and from installing.
    for (auto* command : {&check_for_updates, &install_available_update}) {
      auto answer = (*command)(UpdaterSettings{});
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error(), c.check_error) << c.name;
    }
  }
}

// The carriage return before the first line feed is trimmed and empty pieces are dropped. The
// second URL is normalised: the host becomes lower case, the default port 443 disappears and
// /x/../feed.json becomes /feed.json. The first URL appears again at the end, so three endpoints
// remain.
TEST(UpdateConfiguration, EndpointsSplitAtCommasAndLineFeedsKeepingOrderAndDuplicates) {
  UpdaterEnvironment environment(
      " https://a.example/feed.json\r\nhttps://B.example:443/x/../feed.json,\n\nhttps://a.example/feed.json ,",
      "  " + std::string(kKey) + "\n");
  auto config = resolve_updater_config();
  // The result has two layers: an error for a bad configuration, and an empty optional inside a
  // success for none at all. Both must be ruled out before the value is read.
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_TRUE(config->has_value());
  EXPECT_EQ((*config)->public_key, kKey);
  std::vector<std::string> urls;
  for (const auto& url : (*config)->endpoints) urls.push_back(url.serialized);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://a.example/feed.json", "https://b.example/feed.json",
                                            "https://a.example/feed.json"}));
}

TEST(UpdateConfiguration, AValueThatIsNotUtf8CountsAsUnset) {
  // The byte 0xFF cannot occur in UTF-8, so the whole value is discarded. With the key still set,
  // the configuration then counts as partial.
  UpdaterEnvironment environment("https://a.example/\xff", kKey);
  EXPECT_EQ(first_non_empty_env_or_compiled(kUpdaterEndpointsVariable), std::nullopt);
  EXPECT_EQ(get_update_configuration()["configError"], kPartial);
}

TEST(UpdateErrors, TheFirstMatchingRuleGivesTheText) {
  // Some rows match two rules to pin their order: "Invalid Endpoint given; signature" gets the
  // configuration text, and "could not VERIFY; network down" the verification text. Matching
  // ignores case. The action changes only the network texts and the fallback, which an empty error
  // and the status 500 row reach.
  const struct {
    const char* error;
    UpdateAction action;
    const char* text;
  } cases[] = {
      {"The updater has empty endpoints.", UpdateAction::Check,
       "Automatic updates are not configured correctly in this build."},
      {"Invalid Endpoint given; signature", UpdateAction::Download,
       "Automatic updates are not configured correctly in this build."},
      {"signature verification failed: x", UpdateAction::Download,
       "The downloaded update could not be verified. Please try again later."},
      {"could not VERIFY; network down", UpdateAction::Check,
       "The downloaded update could not be verified. Please try again later."},
      {"operation TIMED OUT", UpdateAction::Check,
       "Could not check for updates. Connect to the internet and try again."},
      {"operation TIMED OUT", UpdateAction::Download,
       "Could not download the update. Connect to the internet and try again."},
      {"network error: Timeout was reached", UpdateAction::Check,
       "Could not check for updates. Connect to the internet and try again."},
      {"DNS lookup failed", UpdateAction::Check, "Could not check for updates. Connect to the internet and try again."},
      {"error sending request for url", UpdateAction::Check,
       "Could not check for updates. Connect to the internet and try again."},
      {"the update server answered with status 500", UpdateAction::Check,
       "Could not check for updates. Please try again."},
      {"", UpdateAction::Download, "Could not download the update. Please try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_update_error(c.error, c.action), c.text) << c.error;
}

TEST(UpdateErrors, AnOfferedUpdateWithoutNotesOrDateHasNulls) {
  updater::AvailableUpdate update;
  // The pre-release and build parts must survive into the answer. A version that does not parse
  // makes value() throw and fails the test.
  update.version = updater::parse_semantic_version("1.27.0-rc.1+b5").value();
  // The members are present with null instead of being left out, so the page finds the same keys
  // for each update.
  EXPECT_EQ(map_available_update(update),
            Json({{"version", "1.27.0-rc.1+b5"}, {"notes", nullptr}, {"publishedAt", nullptr}}));
  update.notes = "Notes";
  // The date is rewritten, not passed through: .120 loses its trailing zero and the offset +00:00
  // becomes Z.
  update.published_at = updater::parse_rfc3339("2026-03-01T09:30:00.120+00:00");
  EXPECT_EQ(map_available_update(update),
            Json({{"version", "1.27.0-rc.1+b5"}, {"notes", "Notes"}, {"publishedAt", "2026-03-01T09:30:00.12Z"}}));
}

class UpdateCommands : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built. That matters because the initializers of server
  // and environment already dereference certificates_ and keys_.
  static void SetUpTestSuite() {
    certificates_ = new updater::testing::TestCertificates(updater::testing::make_test_certificates());
    keys_ = new updater::testing::MinisignKeys();
    other_keys_ = new updater::testing::MinisignKeys();
  }
  static void TearDownTestSuite() {
    delete certificates_;
    delete keys_;
    delete other_keys_;
  }

  void SetUp() override {
    // A real executable plays the installed application. Comparing it with /bin/true afterwards
    // tells whether an install has replaced it.
    fs::copy_file("/bin/true", executable);
    fs::permissions(executable, fs::perms(0755));
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before signed_as reads it.
    std::ofstream(package_file, std::ios::binary) << package;
    settings.request_timeout = std::chrono::seconds(2);
    // Lets the updater accept the test server's certificate, which comes from the test authority.
    settings.trusted_ca_file = certificates_->ca_file;
    // Directs the install at the copy in the temporary folder.
    settings.executable_path = executable;
  }

  // The package's signature as the release `version` of this platform, by `keys`.
  std::string signed_as(const std::string& version, const updater::testing::MinisignKeys* keys = keys_) const {
    // The signed comment names the release and the platform, so a signature made for one version
    // does not pass for another. The default for keys is evaluated at each call and so picks up
    // the pointer set in SetUpTestSuite.
    return keys->sign(package_file, false, "corvane " + version + " " + std::string(updater::update_platform()));
  }

  // The version, the served bytes and the signature are independent, so a test can make them
  // disagree. Serving a path again replaces its earlier content, which lets one test publish
  // several times.
  void publish(const std::string& version, const std::string& served, const std::string& signature) {
    nlohmann::json document = {
        {"version", version},
        {"notes", "Faster exports."},
        {"pub_date", "2026-03-01T09:30:00Z"},
        {"platforms",
         {{std::string(updater::update_platform()), {{"url", server.url("/corvane")}, {"signature", signature}}}}}};
    server.serve("/feed.json", document.dump());
    server.serve("/corvane", served);
  }

  static updater::testing::TestCertificates* certificates_;
  static updater::testing::MinisignKeys* keys_;
  static updater::testing::MinisignKeys* other_keys_;
  updater::testing::FeedServer server{certificates_->server_certificate, certificates_->server_key};
  UpdaterEnvironment environment{server.url("/feed.json"), keys_->public_key()};
  TempDir folder = TempDir::create().value();
  fs::path executable = folder / "corvane";
  fs::path package_file = folder / "package";
  // Differs from the content of /bin/true, so a replaced executable is recognisable.
  const std::string package = "#!/bin/sh\necho 1.27.0\n";
  UpdaterSettings settings;
};

// Null until SetUpTestSuite fills them; the fixture cannot be constructed before that.
updater::testing::TestCertificates* UpdateCommands::certificates_ = nullptr;
updater::testing::MinisignKeys* UpdateCommands::keys_ = nullptr;
updater::testing::MinisignKeys* UpdateCommands::other_keys_ = nullptr;

TEST_F(UpdateCommands, ANewerReleaseIsOfferedAndInstallsOverTheExecutable) {
  publish("1.27.0", package, signed_as("1.27.0"));
  auto checked = check_for_updates(settings);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  // Together with the four members checked below, this rules out extra ones.
  EXPECT_EQ(checked->size(), 4u);
  EXPECT_EQ((*checked)["currentVersion"], app::kVersion);
  // The bound is in milliseconds: a time in seconds would be about a thousand times smaller and
  // fail.
  EXPECT_GT((*checked)["checkedAtMs"].get<std::int64_t>(), 1'700'000'000'000);
  EXPECT_EQ((*checked)["available"], true);
  EXPECT_EQ((*checked)["update"],
            Json({{"version", "1.27.0"}, {"notes", "Faster exports."}, {"publishedAt", "2026-03-01T09:30:00Z"}}));
  EXPECT_EQ(read_file(executable), read_file("/bin/true")) << "a check installs nothing";

  auto installed = install_available_update(settings);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, Json({{"installedVersion", "1.27.0"},
                              {"restartRequired", true},
                              {"message", "Update installed. Restart Corvane to finish applying it."}}));
  // The installed file equals the served package byte for byte.
  EXPECT_EQ(read_file(executable), package);
}

TEST_F(UpdateCommands, TheSameOrAnOlderReleaseIsNotOffered) {
  // The first version covers the equal case only while it matches app::kVersion. After the
  // application's version is raised, both entries are merely older and the literals need to
  // follow.
  for (const char* version : {"1.26.5", "1.26.4"}) {
    publish(version, package, signed_as(version));
    auto checked = check_for_updates(settings);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ((*checked)["available"], false);
    EXPECT_EQ((*checked)["update"], nullptr);
    // Installing repeats the check itself, so a release that is not newer ends in an error here,
    // whereas the check above succeeds with available set to false.
    auto installed = install_available_update(settings);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "No update is currently available.");
    EXPECT_EQ(read_file(executable), read_file("/bin/true"));
  }
}

TEST_F(UpdateCommands, APackageThatDoesNotVerifyLeavesTheExecutableUnchanged) {
  std::string changed = package;
  // Replaces the final line feed with a space, so the length stays the same and only the content
  // can give the change away.
  changed.back() = ' ';
  // In "another release" both the key and the bytes are right, and only the signed comment names
  // 1.26.0. Refusing it keeps an older signed package from being offered under a newer version.
  const struct {
    const char* name;
    std::string served;
    std::string signature;
  } cases[] = {
      {"one byte changed", changed, signed_as("1.27.0")},
      {"another key", package, signed_as("1.27.0", other_keys_)},
      {"another release", package, signed_as("1.26.0")},
  };
  for (const auto& c : cases) {
    publish("1.27.0", c.served, c.signature);
    auto installed = install_available_update(settings);
    ASSERT_FALSE(installed.has_value()) << c.name;
    EXPECT_EQ(installed.error(), "The downloaded update could not be verified. Please try again later.") << c.name;
    // Checked after each case, so a refused package that was written even briefly into place and
    // left there would be caught.
    EXPECT_EQ(read_file(executable), read_file("/bin/true")) << c.name;
  }
}

TEST_F(UpdateCommands, AServerThatNeverAnswersGivesTheNetworkText) {
  updater::testing::SilentServer silent;
  // Overrides the variables set by the fixture's own environment, so the commands contact the
  // silent server instead of the feed.
  UpdaterEnvironment hung(silent.url("/feed.json"), keys_->public_key());
  // The wait runs out once per command, so a short limit keeps the test quick.
  settings.request_timeout = std::chrono::milliseconds(300);
  auto checked = check_for_updates(settings);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "Could not check for updates. Connect to the internet and try again.");
  auto installed = install_available_update(settings);
  ASSERT_FALSE(installed.has_value());
  // The install fails while fetching the feed, before a download begins, so it answers with the
  // text for checking.
  EXPECT_EQ(installed.error(), "Could not check for updates. Connect to the internet and try again.");
}

TEST_F(UpdateCommands, AFailedDownloadIsReportedAsSuch) {
  publish("1.27.0", package, signed_as("1.27.0"));
  // Replaces the feed just published with one whose package URL is /gone, where nothing is served.
  // The version is newer and the signature valid, so the download is the step that fails. Notes
  // and date are left out, which the feed allows.
  server.serve("/feed.json",
               nlohmann::json{{"version", "1.27.0"},
                              {"platforms",
                               {{std::string(updater::update_platform()),
                                 {{"url", server.url("/gone")}, {"signature", signed_as("1.27.0")}}}}}}
                   .dump());
  auto installed = install_available_update(settings);
  ASSERT_FALSE(installed.has_value());
  // The general download text, not the one about the internet connection, because the server could
  // be reached.
  EXPECT_EQ(installed.error(), "Could not download the update. Please try again.");
  EXPECT_EQ(read_file(executable), read_file("/bin/true"));
}

}  // namespace
}  // namespace corvane::commands
