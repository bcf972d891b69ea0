// The updater against a loopback HTTPS server whose certificate comes from an authority made for
// the test (the only one the updater is told to trust), with packages signed by the minisign tool.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/common/temp_dir.hpp"
#include "corvane/updater/feed.hpp"
#include "corvane/updater/updater.hpp"
#include "corvane/updater_test_support/feed_server.hpp"
#include "corvane/updater_test_support/signing.hpp"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using Kind = UpdaterError::Kind;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Updating : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new testing::TestCertificates(testing::make_test_certificates());
    other_certificates_ = new testing::TestCertificates(testing::make_test_certificates());
    keys_ = new testing::MinisignKeys();
    other_keys_ = new testing::MinisignKeys();
  }
  static void TearDownTestSuite() {
    delete certificates_;
    delete other_certificates_;
    delete keys_;
    delete other_keys_;
  }

  void SetUp() override {
    fs::copy_file("/bin/true", executable);
    fs::permissions(executable, fs::perms(0755));
    std::ofstream(package_file, std::ios::binary) << package;
  }

  // A feed offering `version` whose package is served at /corvane with `signature`.
  std::string feed(const std::string& version, const std::string& signature) const {
    nlohmann::json document = {
        {"version", version},
        {"notes", "Faster exports."},
        {"pub_date", "2026-03-01T09:30:00.500+01:00"},
        {"platforms",
         {{std::string(update_platform()), {{"url", server.url("/corvane")}, {"signature", signature}}},
          {"other-platform", {{"url", "https://example.invalid/x"}, {"signature", "x"}}}}}};
    return document.dump();
  }

  void publish(const std::string& version, const std::string& served_package, const std::string& signature) {
    server.serve("/feed.json", feed(version, signature));
    server.serve("/corvane", served_package);
  }

  UpdaterBuilder builder(std::vector<std::string> endpoints, const std::string& key) const {
    UpdaterBuilder out;
    out.set_current_version(parse_semantic_version("1.26.5").value());
    out.set_public_key(key);
    EXPECT_TRUE(out.set_endpoints(std::move(endpoints)).has_value());
    out.set_timeout(std::chrono::seconds(2));
    out.set_trusted_ca_file(certificates_->ca_file);
    out.set_executable_path(executable);
    return out;
  }

  Updater updater() const { return builder({server.url("/feed.json")}, keys_->public_key()).build().value(); }

  static testing::TestCertificates* certificates_;
  static testing::TestCertificates* other_certificates_;
  static testing::MinisignKeys* keys_;
  static testing::MinisignKeys* other_keys_;
  testing::FeedServer server{certificates_->server_certificate, certificates_->server_key};
  TempDir folder = TempDir::create().value();
  fs::path executable = folder / "corvane";
  fs::path package_file = folder / "package";
  const std::string package = "#!/bin/sh\necho 1.27.0\n";
};

testing::TestCertificates* Updating::certificates_ = nullptr;
testing::TestCertificates* Updating::other_certificates_ = nullptr;
testing::MinisignKeys* Updating::keys_ = nullptr;
testing::MinisignKeys* Updating::other_keys_ = nullptr;

TEST_F(Updating, ANewerReleaseIsOfferedDownloadedVerifiedAndInstalled) {
  for (bool legacy : {false, true}) {
    fs::copy_file("/bin/true", executable, fs::copy_options::overwrite_existing);
    publish("1.27.0", package, keys_->sign(package_file, legacy));
    const Updater updater = this->updater();

    auto offered = updater.check();
    ASSERT_TRUE(offered.has_value()) << offered.error().message;
    ASSERT_TRUE(offered->has_value());
    const AvailableUpdate& update = **offered;
    EXPECT_EQ(to_string(update.version), "1.27.0");
    EXPECT_EQ(update.notes, "Faster exports.");
    ASSERT_TRUE(update.published_at.has_value());
    EXPECT_EQ(format_rfc3339(*update.published_at), "2026-03-01T09:30:00.5+01:00");
    EXPECT_EQ(update.package_url, server.url("/corvane"));

    auto downloaded = updater.download(update);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
    ASSERT_TRUE(updater.install(*downloaded).has_value());
    EXPECT_EQ(read_file(executable), package);
    EXPECT_EQ(fs::status(executable).permissions(), fs::perms(0755));
  }
}

TEST_F(Updating, TheSameOrAnOlderReleaseIsNotOffered) {
  for (const char* version : {"1.26.5", "1.26.5+rebuild.2", "1.26.5-rc.9", "1.26.4", "1.9.99", "0.99.0"}) {
    publish(version, package, keys_->sign(package_file));
    auto offered = updater().check();
    ASSERT_TRUE(offered.has_value()) << version << ": " << offered.error().message;
    EXPECT_FALSE(offered->has_value()) << version;
  }
  for (const char* version : {"1.26.6-rc.1", "1.26.6", "2.0.0"}) {
    publish(version, package, keys_->sign(package_file));
    auto offered = updater().check();
    ASSERT_TRUE(offered.has_value()) << version << ": " << offered.error().message;
    EXPECT_TRUE(offered->has_value()) << version;
  }
}

TEST_F(Updating, AChangedPackageOrAnotherKeysSignatureIsRefusedAndNothingIsInstalled) {
  const std::string before = read_file(executable);
  std::string changed = package;
  changed[3] ^= 0x20;
  const struct {
    const char* name;
    std::string served;
    std::string signature;
  } cases[] = {
      {"one byte changed", changed, keys_->sign(package_file)},
      {"one byte added", package + "\n", keys_->sign(package_file)},
      {"signed with another key", package, other_keys_->sign(package_file)},
      {"signature text damaged", package, "untrusted comment: x\nnot a signature\n"},
  };
  for (const auto& c : cases) {
    publish("1.27.0", c.served, c.signature);
    const Updater updater = this->updater();
    auto offered = updater.check();
    ASSERT_TRUE(offered.has_value() && offered->has_value()) << c.name;
    auto downloaded = updater.download(**offered);
    ASSERT_FALSE(downloaded.has_value()) << c.name;
    EXPECT_EQ(downloaded.error().kind, Kind::Verification) << c.name;
    EXPECT_TRUE(downloaded.error().message.starts_with("signature verification failed: ")) << c.name;
    EXPECT_EQ(read_file(executable), before) << c.name;
  }
}

TEST_F(Updating, AServerThatNeverAnswersFailsAsANetworkErrorAfterTheTimeout) {
  testing::SilentServer silent;
  auto built = builder({silent.url("/feed.json")}, keys_->public_key());
  built.set_timeout(std::chrono::milliseconds(300));
  auto offered = built.build().value().check();
  ASSERT_FALSE(offered.has_value());
  EXPECT_EQ(offered.error().kind, Kind::Network);
  EXPECT_EQ(offered.error().message, "network error: Timeout was reached");
}

TEST_F(Updating, EndpointsAreTriedInOrderUntilOneAnswersWithAFeed) {
  publish("1.27.0", package, keys_->sign(package_file));
  server.serve("/broken.json", "{\"version\": 1}");
  testing::SilentServer silent;
  auto offered = builder({silent.url("/feed.json"), server.url("/missing.json"), server.url("/broken.json"),
                          server.url("/feed.json")},
                         keys_->public_key())
                     .build()
                     .value()
                     .check();
  ASSERT_TRUE(offered.has_value()) << offered.error().message;
  EXPECT_TRUE(offered->has_value());

  // When none does, the last failure is the answer.
  auto failed = builder({server.url("/feed.json"), server.url("/missing.json")}, keys_->public_key());
  server.serve("/feed.json", "[]");
  auto last = failed.build().value().check();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind, Kind::Server);
  EXPECT_EQ(last.error().message, "the update server answered with status 404");
}

TEST_F(Updating, AServerCertifiedByAnotherAuthorityIsNotTrusted) {
  publish("1.27.0", package, keys_->sign(package_file));
  auto built = builder({server.url("/feed.json")}, keys_->public_key());
  built.set_trusted_ca_file(other_certificates_->ca_file);
  auto offered = built.build().value().check();
  ASSERT_FALSE(offered.has_value());
  EXPECT_EQ(offered.error().kind, Kind::Server);
  EXPECT_EQ(offered.error().message, "the update server's certificate is not trusted");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Updating, FeedsThatCannotOfferAnUpdateAreErrorsOnlyWhenTheReleaseIsNewer) {
  const std::string platform(update_platform());
  const std::string signature = keys_->sign(package_file);
  const auto entry = [&](const std::string& url) {
    return nlohmann::json{{platform, {{"url", url}, {"signature", signature}}}};
  };
  const struct {
    nlohmann::json document;
    std::string error;  // empty: offered
  } cases[] = {
      {{{"version", "1.27.0"}, {"platforms", entry(server.url("/corvane"))}}, ""},
      {{{"version", "1.27.0"}, {"notes", nullptr}, {"pub_date", "yesterday"}, {"platforms", entry(server.url("/c"))}},
       ""},
      {{{"version", "1.27.0"}, {"platforms", nlohmann::json::object()}},
       "the update feed offers no package for " + platform},
      {{{"version", "1.26.0"}, {"platforms", nlohmann::json::object()}}, ""},
      {{{"version", "1.27.0"}, {"platforms", entry("http://127.0.0.1/corvane")}},
       "the update feed's package address does not use https"},
      {{{"version", "1.27.0"}, {"platforms", {{platform, {{"url", server.url("/c")}}}}}},
       "the update feed's package entry is incomplete"},
      {{{"version", "v1.27.0"}, {"platforms", entry(server.url("/c"))}},
       "the update feed's version is not a semantic version: the major version is not a number"},
      {{{"version", "1.27.0"}, {"notes", 5}, {"platforms", entry(server.url("/c"))}},
       "the update feed's notes are not text"},
      {{{"version", "1.27.0"}}, "the update feed has no platforms object"},
      {{{"platforms", entry(server.url("/c"))}}, "the update feed has no version text"},
  };
  for (const auto& c : cases) {
    server.serve("/feed.json", c.document.dump());
    auto offered = updater().check();
    if (c.error.empty()) {
      ASSERT_TRUE(offered.has_value()) << c.document.dump() << ": " << offered.error().message;
      if (offered->has_value()) {
        EXPECT_EQ((*offered)->notes, std::nullopt);
        EXPECT_EQ((*offered)->published_at.has_value(), false);
      }
    } else {
      ASSERT_FALSE(offered.has_value()) << c.document.dump();
      EXPECT_EQ(offered.error().message, c.error);
    }
  }
}

TEST_F(Updating, TheBuilderRefusesPlainHttpEndpointsNoEndpointsAndUnreadableKeys) {
  UpdaterBuilder plain;
  auto refused = plain.set_endpoints({server.url("/feed.json"), "http://127.0.0.1:1/feed.json"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "The update feed must be served over HTTPS: the endpoint http://127.0.0.1:1/feed.json does not use the "
            "https protocol.");

  UpdaterBuilder empty;
  empty.set_public_key(keys_->public_key());
  EXPECT_EQ(empty.build().error().message, "The updater has empty endpoints.");

  auto bad_key = builder({server.url("/feed.json")}, "RWQ not a key");
  EXPECT_TRUE(bad_key.build().error().message.starts_with("The update public key is not a minisign public key: "));
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace corvane::updater
