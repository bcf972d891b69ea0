// The updater against a loopback HTTPS server whose certificate comes from an authority made for
// the test (the only one the updater is told to trust), with packages signed by the minisign tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/common/hash.hpp"
#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/test_support/scoped_env.hpp"
#include "corvane/updater/feed.hpp"
#include "corvane/updater/install.hpp"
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

// Sorted because a directory is listed in no fixed order and the tests compare the whole list.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A line of /proc/self/status, in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the name match in full. stoull skips the blanks before the number and stops
    // at the unit after it. A name that is not found gives 0, which the memory test checks for.
    if (line.starts_with(std::string(name) + ":")) return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

// Certificates and keys are made once for the suite and shared, while the server, the folder and
// the files in it are new for each test. Member order matters: the server needs the shared
// certificates, which SetUpTestSuite has made by then, and both paths are built from the folder
// declared before them.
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

  // Gives the updater a real program to replace, and writes the package to disk because minisign
  // signs files. The server sends its own copy from memory, so a test can serve bytes that differ
  // from the signed ones.
  void SetUp() override {
    fs::copy_file("/bin/true", executable);
    fs::permissions(executable, fs::perms(0755));
    std::ofstream(package_file, std::ios::binary) << package;
  }

  // A feed offering `version` whose package is served at /corvane with `signature`.
  std::string feed(const std::string& version, const std::string& signature) const {
    // The second platform is a decoy with an unreachable address and a worthless signature, so an
    // updater that took the wrong entry would fail. The date has a fraction with zeros at its end
    // to show that it is read and rewritten.
    nlohmann::json document = {
        {"version", version},
        {"notes", "Faster exports."},
        {"pub_date", "2026-03-01T09:30:00.500+01:00"},
        {"platforms",
         {{std::string(update_platform()), {{"url", server.url("/corvane")}, {"signature", signature}}},
          {"other-platform", {{"url", "https://example.invalid/x"}, {"signature", "x"}}}}}};
    return document.dump();
  }

  // Feed and package are replaced together, so one test can publish several releases in turn from
  // the same server.
  void publish(const std::string& version, const std::string& served_package, const std::string& signature) {
    server.serve("/feed.json", feed(version, signature));
    server.serve("/corvane", served_package);
  }

  // The package's signature as the release `version` of this platform, by `keys`.
  std::string signed_as(const std::string& version, bool legacy = false,
                        const testing::MinisignKeys* keys = keys_) const {
    // The trusted comment ties the signature to a release: the product, the version and the
    // platform, with single spaces between them. Download expects exactly this text.
    return keys->sign(package_file, legacy, "corvane " + version + " " + std::string(update_platform()));
  }

  // Defaults shared by the tests: 1.26.5 is installed, requests get two seconds, and only the
  // suite's first authority is trusted. It returns the builder, not the updater, so that a test
  // can change one setting before build().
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
  // A new server for each test, so requests() starts from zero every time.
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
  // Both signature formats that minisign makes, prehashed and legacy, must go the whole way.
  for (bool legacy : {false, true}) {
    // The first pass has replaced the executable with the package, so the second starts from a
    // fresh copy.
    fs::copy_file("/bin/true", executable, fs::copy_options::overwrite_existing);
    publish("1.27.0", package, signed_as("1.27.0", legacy));
    const Updater updater = this->updater();

    auto offered = updater.check();
    ASSERT_TRUE(offered.has_value()) << offered.error().message;
    // Two layers: the outer value says that the check worked, the inner one that there is
    // something to offer.
    ASSERT_TRUE(offered->has_value());
    const AvailableUpdate& update = **offered;
    EXPECT_EQ(to_string(update.version), "1.27.0");
    EXPECT_EQ(update.notes, "Faster exports.");
    ASSERT_TRUE(update.published_at.has_value());
    // The feed says .500; the rewritten date drops the zeros and keeps the offset.
    EXPECT_EQ(format_rfc3339(*update.published_at), "2026-03-01T09:30:00.5+01:00");
    EXPECT_EQ(update.package_url, server.url("/corvane"));

    auto downloaded = updater.download(update);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
    // Until it is installed, the package is a file beside the executable that only its user reads.
    EXPECT_EQ(downloaded->path().parent_path(), folder.path());
    EXPECT_EQ(fs::status(downloaded->path()).permissions(), fs::perms(0600));
    // Downloading alone must leave the installed program as it was.
    EXPECT_EQ(read_file(executable), read_file("/bin/true"));
    ASSERT_TRUE(updater.install(std::move(*downloaded)).has_value());
    EXPECT_EQ(read_file(executable), package);
    EXPECT_EQ(fs::status(executable).permissions(), fs::perms(0755));
    // The downloaded file must be gone after the install. What remains is the program, the package
    // written by SetUp and the signature file that minisign left beside it.
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"corvane", "package", "package.minisig"}));
  }
}

TEST_F(Updating, TheSameOrAnOlderReleaseIsNotOffered) {
  // Build metadata does not make a release newer, and 1.26.5-rc.9 comes before 1.26.5. 1.9.99
  // would look newer if compared as text, but 9 is less than 26.
  for (const char* version : {"1.26.5", "1.26.5+rebuild.2", "1.26.5-rc.9", "1.26.4", "1.9.99", "0.99.0"}) {
    publish(version, package, signed_as(version));
    auto offered = updater().check();
    ASSERT_TRUE(offered.has_value()) << version << ": " << offered.error().message;
    EXPECT_FALSE(offered->has_value()) << version;
  }
  // A pre-release of a later version is offered too: 1.26.6-rc.1 ranks above 1.26.5.
  for (const char* version : {"1.26.6-rc.1", "1.26.6", "2.0.0"}) {
    publish(version, package, signed_as(version));
    auto offered = updater().check();
    ASSERT_TRUE(offered.has_value()) << version << ": " << offered.error().message;
    EXPECT_TRUE(offered->has_value()) << version;
  }
}

TEST_F(Updating, AChangedPackageOrAnotherKeysSignatureIsRefusedAndNothingIsInstalled) {
  const std::string before = read_file(executable);
  std::string changed = package;
  // Flips one bit, turning the b of "/bin" into B. The length stays the same, so only the content
  // can give the change away.
  changed[3] ^= 0x20;
  // The first three signatures name the right release, so what fails is the content or the key and
  // not the trusted comment. The signatures are all made here, before the loop, which is why
  // package.minisig is in the folder for every case.
  const struct {
    const char* name;
    std::string served;
    std::string signature;
  } cases[] = {
      {"one byte changed", changed, signed_as("1.27.0")},
      {"one byte added", package + "\n", signed_as("1.27.0")},
      {"signed with another key", package, signed_as("1.27.0", false, other_keys_)},
      {"signature text damaged", package, "untrusted comment: x\nnot a signature\n"},
  };
  for (const auto& c : cases) {
    publish("1.27.0", c.served, c.signature);
    const Updater updater = this->updater();
    auto offered = updater.check();
    // The check still offers the update: a bad signature, even a damaged one, is reported by the
    // download.
    ASSERT_TRUE(offered.has_value() && offered->has_value()) << c.name;
    auto downloaded = updater.download(**offered);
    ASSERT_FALSE(downloaded.has_value()) << c.name;
    EXPECT_EQ(downloaded.error().kind, Kind::Verification) << c.name;
    EXPECT_TRUE(downloaded.error().message.starts_with("signature verification failed: ")) << c.name;
    EXPECT_EQ(read_file(executable), before) << c.name;
    // The refused download must leave no file behind.
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"corvane", "package", "package.minisig"})) << c.name;
  }
}

// A signature holds for one release only: its trusted comment names the version and the platform.
// An older signed build offered under a higher version is refused before it is fetched.
TEST_F(Updating, ASignatureMadeForAnotherReleaseIsRefusedBeforeTheDownload) {
  const std::string before = read_file(executable);
  const std::string platform(update_platform());
  // Each comment is properly signed with the right key and only its text is wrong. Build metadata
  // does not count when versions are ranked, but here the text must match exactly, so
  // 99.0.0+build.7 does not pass for 99.0.0.
  const struct {
    const char* name;
    std::string comment;
  } cases[] = {
      {"an older version", "corvane 1.26.0 " + platform},
      {"another platform", "corvane 99.0.0 other-platform"},
      {"the version with other build metadata", "corvane 99.0.0+build.7 " + platform},
      {"the tool's own comment", "timestamp:1767225600\tfile:corvane\thashed"},
      {"more than the release", "corvane 99.0.0 " + platform + " and more"},
  };
  for (const auto& c : cases) {
    publish("99.0.0", package, keys_->sign(package_file, false, c.comment));
    const Updater updater = this->updater();
    auto offered = updater.check();
    ASSERT_TRUE(offered.has_value() && offered->has_value()) << c.name;
    // Taken after the check, so the feed request is already counted and any increase would come
    // from the download.
    const int requests = server.requests();
    auto downloaded = updater.download(**offered);
    ASSERT_FALSE(downloaded.has_value()) << c.name;
    EXPECT_EQ(downloaded.error().kind, Kind::Verification) << c.name;
    EXPECT_EQ(downloaded.error().message,
              "signature verification failed: the package is not signed as corvane 99.0.0 " + platform)
        << c.name;
    EXPECT_EQ(server.requests(), requests) << c.name << ": the package was fetched";
    EXPECT_EQ(read_file(executable), before) << c.name;
  }
  // Signed for that release, the same build installs.
  publish("99.0.0", package, signed_as("99.0.0"));
  const Updater updater = this->updater();
  // The first value() unwraps the result of the check, the second the offer inside it.
  auto downloaded = updater.download(updater.check().value().value());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
  EXPECT_TRUE(updater.install(std::move(*downloaded)).has_value());
  EXPECT_EQ(read_file(executable), package);
}

// A server that trickles its package never stalls; the download's deadline ends it, scaled to the
// largest package accepted (here made small, 64 KiB: one second at the slowest rate allowed, so the
// request timeout of two seconds decides).
TEST_F(Updating, ATricklingServerEndsWithTheNetworkErrorByTheDeadline) {
  const std::string before = read_file(executable);
  publish("1.27.0", package, signed_as("1.27.0"));
  // Replaces only the package, so the feed still offers the release. These bytes do not match the
  // signature, but the deadline ends the download before that could matter.
  server.serve_slowly("/corvane", std::string(4000, 'x'), std::chrono::milliseconds(250));
  // The limit on package size must be set before build(), so this test starts from the builder and
  // not from updater().
  auto built = builder({server.url("/feed.json")}, keys_->public_key());
  built.set_max_package_bytes(64 * 1024);
  const Updater updater = built.build().value();
  auto offered = updater.check();
  ASSERT_TRUE(offered.has_value() && offered->has_value());

  const auto started = std::chrono::steady_clock::now();
  auto downloaded = updater.download(**offered);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().kind, Kind::Network);
  EXPECT_EQ(downloaded.error().message, "network error: Timeout was reached");
  // The whole body would take a quarter of an hour.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(read_file(executable), before);
  // The part that had arrived must not stay in the folder.
  EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"corvane", "package", "package.minisig"}));
}

// The package's own declared size sets the whole download's deadline: a small package trickled out
// ends in seconds, not after the time the largest package accepted could take (over two hours).
TEST_F(Updating, ATricklingServerIsGivenTheTimeItsDeclaredSizeTakes) {
  publish("1.27.0", package, signed_as("1.27.0"));
  server.serve_slowly("/corvane", std::string(4000, 'x'), std::chrono::milliseconds(250));
  // The size limit is left at its default here, so only the declared length of 4000 bytes can make
  // the deadline short. The server sends that length in its headers before the first slow byte.
  const Updater updater = this->updater();
  auto offered = updater.check();
  ASSERT_TRUE(offered.has_value() && offered->has_value());

  const auto started = std::chrono::steady_clock::now();
  auto downloaded = updater.download(**offered);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().kind, Kind::Network);
  EXPECT_EQ(downloaded.error().message, "network error: Timeout was reached");
  // A deadline worked out from the largest package would run far past this limit.
  EXPECT_LT(took, std::chrono::seconds(60));
}

// The package goes to its file as it arrives and is verified from there: installing a large one
// takes about as much memory as a small one.
TEST_F(Updating, InstallingALargePackageKeepsMemoryNearItsRestingSize) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back in a quarantine, and the TLS library releases its
  // buffers after every record: that churn alone would show as growth. So the measurement runs in a
  // copy of this program that keeps no quarantine.
  if (std::getenv("CORVANE_UPDATER_MEMORY_CHILD") == nullptr) {
    // Options already set are kept and the quarantine setting is added after them.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Tells the copy that it is the child, so it goes on to measure and does not start another
    // copy.
    test_support::ScopedEnv child("CORVANE_UPDATER_MEMORY_CHILD", "1");
    test_support::ScopedEnv options("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0");
    auto ran = run_process({running_executable_path().value(),
                            "--gtest_filter=Updating.InstallingALargePackageKeepsMemoryNearItsRestingSize"},
                           ProcessOptions{.timeout = std::chrono::minutes(5), .working_directory = std::nullopt});
    // This says only that the copy ran; the next line says whether its test passed, and shows its
    // output if not.
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->succeeded()) << ran->stdout_text << ran->stderr_text;
    return;
  }
#endif
  // 96 MiB is six times the 16 MiB of growth allowed below, so holding the whole package in memory
  // even once would fail the test.
  constexpr std::size_t kSize = std::size_t{96} * 1024 * 1024;
  {
    std::string large = "#!/bin/sh\necho large\nexit 0\n";
    large.resize(kSize, '#');
    // Puts a letter at every 4093rd byte from 64 on, so the content is not one long run of the
    // same character.
    for (std::size_t i = 64; i < kSize; i += 4093) large[i] = static_cast<char>('a' + i % 26);
    // The package file must hold the large content before signed_as() runs on the next line,
    // because minisign signs what is on disk.
    std::ofstream(package_file, std::ios::binary) << large;
    server.serve("/feed.json", feed("1.27.0", signed_as("1.27.0")));
    // Moved, not copied: the server then holds the only copy in memory, and that copy is part of
    // the resting size.
    server.serve("/corvane", std::move(large));
  }
  const Updater updater = this->updater();
  auto offered = updater.check();
  ASSERT_TRUE(offered.has_value() && offered->has_value());

  // The peak from here on, against what the process holds now (the served copy included).
  {
    // Writing 5 here makes Linux reset the peak, VmHWM, to the memory in use now. The inner block
    // closes the file, so the reset has happened before the next reading.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const std::uint64_t resting = status_kib("VmRSS");
  auto downloaded = updater.download(**offered);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
  ASSERT_TRUE(updater.install(std::move(*downloaded)).has_value());
  const std::uint64_t peak = status_kib("VmHWM");
  // Zero would mean that the line was not found, and the comparison below would say nothing.
  ASSERT_GT(resting, 0u);
  // Both numbers are unsigned, so the smaller is subtracted: a peak below the resting size gives 0
  // and not a huge number. The limit is 16384 KiB.
  EXPECT_LT(peak - std::min(peak, resting), 16u * 1024) << "resting " << resting << " KiB, peak " << peak << " KiB";
  EXPECT_EQ(fs::file_size(executable), kSize);
  // The files are compared by hash, so that the test need not load both into memory.
  EXPECT_EQ(sha256_file_hex(executable).value(), sha256_file_hex(package_file).value());
}

TEST_F(Updating, AServerThatNeverAnswersFailsAsANetworkErrorAfterTheTimeout) {
  testing::SilentServer silent;
  auto built = builder({silent.url("/feed.json")}, keys_->public_key());
  // Shorter than the fixture's two seconds, since the test has to wait the whole time out.
  built.set_timeout(std::chrono::milliseconds(300));
  auto offered = built.build().value().check();
  ASSERT_FALSE(offered.has_value());
  EXPECT_EQ(offered.error().kind, Kind::Network);
  EXPECT_EQ(offered.error().message, "network error: Timeout was reached");
}

TEST_F(Updating, EndpointsAreTriedInOrderUntilOneAnswersWithAFeed) {
  publish("1.27.0", package, signed_as("1.27.0"));
  server.serve("/broken.json", "{\"version\": 1}");
  testing::SilentServer silent;
  // Each of the first three fails in its own way: no answer until the timeout, status 404, and a
  // feed whose version is a number and not text. None of them may stop the search before the
  // fourth.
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
  // The first endpoint now answers with an array where a feed should be an object. The second
  // still gives 404, and the error checked below is that one.
  server.serve("/feed.json", "[]");
  auto last = failed.build().value().check();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind, Kind::Server);
  EXPECT_EQ(last.error().message, "the update server answered with status 404");
}

TEST_F(Updating, AServerCertifiedByAnotherAuthorityIsNotTrusted) {
  publish("1.27.0", package, signed_as("1.27.0"));
  auto built = builder({server.url("/feed.json")}, keys_->public_key());
  // The server still shows the certificate from the first authority, while the updater now trusts
  // only the second.
  built.set_trusted_ca_file(other_certificates_->ca_file);
  auto offered = built.build().value().check();
  ASSERT_FALSE(offered.has_value());
  EXPECT_EQ(offered.error().kind, Kind::Server);
  EXPECT_EQ(offered.error().message, "the update server's certificate is not trusted");
  // The handshake fails before a request is sent, so the server has answered nothing.
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Updating, FeedsThatCannotOfferAnUpdateAreErrorsOnlyWhenTheReleaseIsNewer) {
  const std::string platform(update_platform());
  const std::string signature = signed_as("1.27.0");
  const auto entry = [&](const std::string& url) {
    return nlohmann::json{{platform, {{"url", url}, {"signature", signature}}}};
  };
  // Feeds from complete to broken, each with the exact message expected. Null notes and an
  // unreadable date are let through, but notes of another type are an error. The 1.26.0 feed has
  // no package at all and still passes, because a release that is not newer needs none.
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
      // No offer is a valid outcome here, as with 1.26.0. No feed that passes has usable notes or
      // a readable date, so an offer must come with neither.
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
  // One plain HTTP address refuses the whole list, even with a good one before it, and the message
  // names the address at fault.
  auto refused = plain.set_endpoints({server.url("/feed.json"), "http://127.0.0.1:1/feed.json"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "The update feed must be served over HTTPS: the endpoint http://127.0.0.1:1/feed.json does not use the "
            "https protocol.");

  UpdaterBuilder empty;
  // The key is set so that the missing endpoints are the only thing left for build() to refuse.
  empty.set_public_key(keys_->public_key());
  EXPECT_EQ(empty.build().error().message, "The updater has empty endpoints.");

  // The setter takes any text; a key that cannot be read is reported by build().
  auto bad_key = builder({server.url("/feed.json")}, "RWQ not a key");
  EXPECT_TRUE(bad_key.build().error().message.starts_with("The update public key is not a minisign public key: "));
  // All three refusals come from the settings alone, with no request made.
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace corvane::updater
