/*
 * Tests the support bundle as a whole, by building real ZIPs from logs in a temporary folder and
 * reading them back with libzip, and its parts one by one: counting, writing documents, copying
 * logs and listing the manifest. The fixture points HOME and LANG at known values and puts the app
 * data folder under that home, so logged paths must come out with "~". A bundle run also writes
 * its own start and end events to the live log, so the expected counts include them. The packing
 * failure runs in a forked child, to keep its file size limit out of the test process.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>
#include <ctime>
#include <map>
#include <random>

#include "corvane/common/temp_dir.hpp"
#include "corvane/support_logs/bundle.hpp"
#include "corvane/support_logs/chain.hpp"
#include "support_logs_test_support.hpp"

namespace corvane::support_logs {
namespace {

using testing::read_bytes;
using testing::read_json_lines;
using testing::read_lines;
using testing::ScopedEnv;
using testing::verify_chain;
using testing::write_bytes;

struct ZipEntry {
  std::string name;
  std::string bytes;
  zip_uint16_t method = 0;
  zip_uint16_t encryption = 0;
  zip_uint8_t opsys = 0;
  // For an entry marked as Unix in opsys, the high 16 bits hold the file mode.
  zip_uint32_t attributes = 0;
  std::time_t mtime = 0;
};

// Every entry of a ZIP in archive order, read back with the ZIP library.
std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
  std::vector<ZipEntry> out;
  int error = 0;
  // ZIP_CHECKCONS asks libzip for its stricter consistency checks, so an archive whose records
  // disagree already fails to open.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << "zip error " << error;
  // EXPECT_NE records the failure but does not leave the function, and ASSERT_NE cannot be used
  // where a value is returned; the calls below need an open archive.
  if (archive == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    ZipEntry entry;
    entry.name = stat.name;
    entry.method = stat.comp_method;
    entry.encryption = stat.encryption_method;
    entry.mtime = stat.mtime;
    zip_file_get_external_attributes(archive, i, 0, &entry.opsys, &entry.attributes);
    // Sized from the length the archive states, so the read below also checks that the entry
    // unpacks to that many bytes.
    entry.bytes.resize(stat.size);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    EXPECT_EQ(zip_fread(file, entry.bytes.data(), stat.size), static_cast<zip_int64_t>(stat.size));
    zip_fclose(file);
    out.push_back(std::move(entry));
  }
  zip_close(archive);
  return out;
}

// Member order matters: each path is built from one above it, and home_env reads home. None of the
// folders below dir is created here, so tests can check what the code under test creates and what
// it leaves alone.
class SupportBundle : public ::testing::Test {
 protected:
  TempDir dir = TempDir::create("support-bundle-").value();
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path app_data = home / "data" / "com.corvane.desktop";
  std::filesystem::path logs = app_data / "support-logs";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv lang_env{"LANG", "pl_PL.UTF-8"};
  // The folder is looked up through `this` at each call, so app must not outlive the fixture.
  AppContext app{[this] { return std::expected<std::filesystem::path, std::string>(app_data); }, "Corvane", "1.2.3"};

  // Matches come back in file order, and an empty result means that no line had the name. A line
  // without an event compares as null and is passed over.
  std::vector<nlohmann::json> events_named(const std::filesystem::path& log, std::string_view name) {
    std::vector<nlohmann::json> out;
    for (auto& line : read_json_lines(log)) {
      if (line["event"] == name) out.push_back(line);
    }
    return out;
  }
};

TEST_F(SupportBundle, FullBundleReadBack) {
  // One event for each of three logs. The import has level error, so it is also mirrored into
  // errors.jsonl, which is where the single errors entry in the summary comes from.
  record_event(app_data, "app", "app.started", "info", nlohmann::json::object());
  record_event(app_data, "export", "export.log", "warn", nlohmann::json::object());
  record_event(app_data, "import", "import.log", "error", nlohmann::json::object());
  // The Desktop folder does not exist yet; the bundle has to create it.
  const std::filesystem::path destination = home / "Desktop" / "bundle.zip";

  const auto before = std::time(nullptr);
  std::expected<SupportBundleResult, std::string> result;
  {
    // Fourteen hours ahead of UTC: entry times must still come out as UTC.
    ScopedEnv tz("TZ", "Pacific/Kiritimati");
    ::tzset();
    result = create_support_bundle(app, destination);
  }
  const auto after = std::time(nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->path, destination.string());
  // Four logs, chain-state.json, environment.json, support-summary.json and the manifest make
  // eight.
  EXPECT_EQ(result->file_count, 8u);
  EXPECT_EQ(result->total_bytes, std::filesystem::file_size(destination));
  // Compared as text, so member names and their order are fixed too.
  EXPECT_EQ(to_json(*result).dump(), "{\"path\":\"" + destination.string() + "\",\"fileCount\":8,\"totalBytes\":" +
                                         std::to_string(result->total_bytes) + "}");

  // ZIP times carry no zone, and libzip reads them as local time. With the zone set to UTC, an
  // entry stamped in the local time of the run above would show up 14 hours off.
  ScopedEnv utc("TZ", "UTC");
  ::tzset();
  const auto entries = read_zip(destination);
  std::vector<std::string> names;
  std::map<std::string, std::string> bytes;
  for (const auto& entry : entries) {
    names.push_back(entry.name);
    bytes[entry.name] = entry.bytes;
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
    EXPECT_EQ(entry.encryption, ZIP_EM_NONE) << entry.name;
    EXPECT_EQ(entry.opsys, ZIP_OPSYS_UNIX) << entry.name;
    // The shift leaves the Unix mode and the mask drops the file type: 0100644 becomes 0644.
    EXPECT_EQ((entry.attributes >> 16) & 07777, 0644u) << entry.name;
    EXPECT_EQ(entry.mtime, entries[0].mtime) << entry.name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"chain-state.json", "environment.json", "errors.jsonl", "events.jsonl",
                                      "exports.jsonl", "imports.jsonl", "manifest.json", "support-summary.json"}));
  // DOS times have two-second steps.
  EXPECT_GE(entries[0].mtime, before - 2);
  // With one time shared by every entry, checking the first against the clock readings around the
  // call is enough.
  EXPECT_LE(entries[0].mtime, after + 2);

  const auto manifest = nlohmann::json::parse(bytes["manifest.json"]);
  const auto summary = nlohmann::json::parse(bytes["support-summary.json"]);
  // One fewer than the archive holds: the manifest cannot list a hash of itself.
  ASSERT_EQ(manifest["files"].size(), 7u);
  std::vector<std::string> listed;
  for (const auto& file : manifest["files"]) {
    const std::string name = file["path"];
    listed.push_back(name);
    // Sizes and hashes are compared with the unpacked bytes, so the manifest must describe exactly
    // what was packed.
    EXPECT_EQ(file["totalBytes"], bytes[name].size()) << name;
    EXPECT_EQ(file["sha256"], sha256_hex(bytes[name])) << name;
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"chain-state.json", "environment.json", "errors.jsonl", "events.jsonl",
                                              "exports.jsonl", "imports.jsonl", "support-summary.json"}));
  // The summary is one of the files the manifest hashes, so it is generated first; both may fall
  // in the same millisecond.
  EXPECT_GE(manifest["generatedAtMs"].get<std::uint64_t>(), summary["generatedAtMs"].get<std::uint64_t>());
  EXPECT_EQ(manifest["generatedAt"], iso_from_ms(manifest["generatedAtMs"]));
  // The brace, line feed and two spaces take 4 characters and the member 18, which makes 22. This
  // pins the indent and schemaVersion as the first member.
  EXPECT_EQ(bytes["manifest.json"].substr(0, 22), "{\n  \"schemaVersion\": 1");
  EXPECT_EQ(bytes["manifest.json"].back(), '\n');

  // Counts of the staged logs: events holds app.started and this run's start, never its end.
  EXPECT_EQ(summary["events"]["entries"], 2);
  EXPECT_EQ(summary["exports"]["warn"], 1);
  EXPECT_EQ(summary["imports"]["error"], 1);
  EXPECT_EQ(summary["errors"]["entries"], 1);
  EXPECT_EQ(summary["logIntegrity"], kLogIntegrityText);
  EXPECT_NE(bytes["events.jsonl"].find("support_bundle.started"), std::string::npos);
  EXPECT_EQ(bytes["events.jsonl"].find("support_bundle.completed"), std::string::npos);

  const auto environment = nlohmann::json::parse(bytes["environment.json"]);
  EXPECT_EQ(environment["appDataDir"], "~/data/com.corvane.desktop");
  EXPECT_EQ(environment["supportLogDir"], "~/data/com.corvane.desktop/support-logs");
  EXPECT_EQ(environment["appName"], "Corvane");
  EXPECT_EQ(environment["appVersion"], "1.2.3");
  EXPECT_EQ(environment["family"], "unix");
  EXPECT_EQ(environment["localeEnv"], "pl_PL.UTF-8");
  // Six members are checked by value above; the count makes an added member fail here, so that
  // nothing new enters the bundle unnoticed.
  EXPECT_EQ(environment.size(), 8u);

  // The live log has the closing event; paths in event data show "~".
  const auto started = events_named(logs / "events.jsonl", "support_bundle.started");
  const auto completed = events_named(logs / "events.jsonl", "support_bundle.completed");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(started[0]["data"]["destination"], "~/Desktop/bundle.zip");
  // Event data is written sorted by key, so fileCount comes before path here, unlike in to_json of
  // the result above.
  EXPECT_EQ(completed[0]["data"].dump(), "{\"fileCount\":8,\"path\":\"~/Desktop/bundle.zip\",\"totalBytes\":" +
                                             std::to_string(result->total_bytes) + "}");
  EXPECT_TRUE(verify_chain(logs / "events.jsonl").faults.empty());
  // The staging folder itself remains, but the files staged for this run must be gone.
  EXPECT_TRUE(std::filesystem::is_empty(app_data / "support-bundle-staging"));

  // An independent reader agrees the archive is sound.
  const std::string check = "7z t -bso0 -bsp0 '" + destination.string() + "'";
  // This needs 7z on the machine: the shell returns a nonzero status for a missing command as
  // well, and the test then fails.
  EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(SupportBundle, WithoutAnyLogs) {
  // The destination lies in a folder that does not exist yet and is outside the home folder.
  const std::filesystem::path destination = dir.path() / "new folder" / "bundle.zip";
  const auto result = create_support_bundle(app, destination);
  ASSERT_TRUE(result) << result.error();
  std::map<std::string, std::string> bytes;
  for (auto& entry : read_zip(destination)) {
    bytes[entry.name] = entry.bytes;
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;  // empty ones too
  }
  EXPECT_EQ(bytes["imports.jsonl"], "");
  EXPECT_EQ(bytes["exports.jsonl"], "");
  EXPECT_EQ(bytes["errors.jsonl"], "");
  EXPECT_EQ(read_lines(logs / "events.jsonl").size(), 2u);  // started, completed
  // ordered_json keeps the member order of the file, which the text comparison below depends on.
  // Without entries both times are null rather than 0.
  const auto summary = nlohmann::ordered_json::parse(bytes["support-summary.json"]);
  EXPECT_EQ(summary["imports"].dump(),
            R"({"entries":0,"info":0,"warn":0,"error":0,"firstTimestampMs":null,"lastTimestampMs":null})");
  // Only the start event: the logs are staged before the closing event is written, so the live log
  // above has one line more.
  EXPECT_EQ(summary["events"]["entries"], 1);
}

TEST_F(SupportBundle, DestinationThatIsAFolderFails) {
  const std::filesystem::path destination = home / "taken";
  // The inner folder would be lost if the destination were cleared to make room, so its survival
  // is checked below.
  std::filesystem::create_directories(destination / "inside");
  const auto result = create_support_bundle(app, destination);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not create " + destination.string() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(destination / "inside"));
  EXPECT_TRUE(std::filesystem::is_empty(app_data / "support-bundle-staging"));
  const auto failed = events_named(logs / "events.jsonl", "support_bundle.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  // The caller gets the full path in the error, while the logged copy shows the home folder as
  // "~".
  EXPECT_EQ(failed[0]["data"]["error"], "could not create ~/taken: Is a directory");
  // Level error sends a second copy to errors.jsonl, with the original category kept as
  // sourceCategory.
  const auto mirrored = events_named(logs / "errors.jsonl", "support_bundle.failed");
  ASSERT_EQ(mirrored.size(), 1u);
  EXPECT_EQ(mirrored[0]["data"]["sourceCategory"], "app");
}

// Without an app data folder there is nowhere to log or stage, so the resolver's error comes back
// as it is and nothing is created on disk.
TEST_F(SupportBundle, UnresolvableAppDataFolderDoesNothing) {
  AppContext broken{[] { return std::expected<std::filesystem::path, std::string>(std::unexpected("no folder")); },
                    "Corvane", "1.2.3"};
  const auto result = create_support_bundle(broken, dir.path() / "b.zip");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no folder");
  EXPECT_FALSE(std::filesystem::exists(app_data));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b.zip"));
}

TEST_F(SupportBundle, ExistingDestinationIsReplacedWhole) {
  const std::filesystem::path destination = dir.path() / "bundle.zip";
  // The old content is no ZIP, so eight readable entries show that the archive took its place.
  write_bytes(destination, "an older file");
  const auto result = create_support_bundle(app, destination);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_zip(destination).size(), 8u);
}

// Runs a bundle in a child whose files may not grow past `limit` bytes: the logs and documents fit,
// the archive does not, so packing fails in its last step.
std::string bundle_with_file_size_limit(const AppContext& app, const std::filesystem::path& destination, rlim_t limit) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // By default, writing past the limit kills the process with SIGXFSZ. Ignored, the write fails
    // with an error instead, which create_support_bundle can return.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto result = create_support_bundle(app, destination);
    const std::string text = result ? "ok" : result.error();
    // The file size limit does not apply to pipes. The child then leaves through _exit, so the
    // fixture's cleanup and the test runner's exit work do not run in it.
    [[maybe_unused]] auto wrote = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char chunk[256];
  // read returns 0 once no write end is open. The parent has closed its own copy above; otherwise
  // this loop would wait for ever after the child is gone.
  for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

TEST_F(SupportBundle, FailedPackingLeavesTheDestinationAsItWas) {
  // One destination exists and one does not: after a failure the first must keep its bytes and the
  // second must still be absent.
  const std::filesystem::path kept = dir.path() / "out" / "kept.zip";
  const std::filesystem::path fresh = dir.path() / "out" / "fresh.zip";
  std::filesystem::create_directories(kept.parent_path());
  write_bytes(kept, "the previous bundle");
  // Logs that compress badly, each small enough to be staged.
  std::mt19937 random(7);
  // Each of the 64 letters carries 6 bits, so 3300 of them deflate to roughly 2475 bytes at best.
  // Two such texts pass the 4000 byte limit in the archive, while a single one with its entry
  // around it stays below it as a log. The fixed seed gives the same text on every run.
  const auto noise = [&] {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(3300, ' ');
    for (char& c : text) c = kAlphabet[random() % 64];
    return text;
  };
  // The two texts go to different logs, as one log holding both would itself exceed the limit.
  record_event(app_data, "import", "noise", "info", nlohmann::json{{"n", noise()}});
  record_event(app_data, "export", "noise", "info", nlohmann::json{{"n", noise()}});

  for (const auto& destination : {kept, fresh}) {
    const std::string error = bundle_with_file_size_limit(app, destination, 4000);
    // rfind from position 0 tests for a prefix; the system's reason follows it.
    EXPECT_EQ(error.rfind("could not finish support ZIP: ", 0), 0u) << error;
  }
  EXPECT_EQ(read_bytes(kept), "the previous bundle");
  EXPECT_FALSE(std::filesystem::exists(fresh));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(kept.parent_path())) {
    left.push_back(entry.path().filename().string());
  }
  // No partly written archive may remain beside the destination either.
  EXPECT_EQ(left, std::vector<std::string>{"kept.zip"});
  // One failure for each destination. The children wrote these events, and the parent finds them
  // in the shared log.
  EXPECT_EQ(events_named(logs / "events.jsonl", "support_bundle.failed").size(), 2u);
}

TEST(SupportBundleParts, ReadCounts) {
  const TempDir dir = TempDir::create("support-counts-").value();
  const auto entry = [](std::uint64_t at, std::string_view level) {
    // build_entry would normalise the level, so it is replaced afterwards. The entry hash then no
    // longer fits the text, which the counting does not mind.
    SupportLogEntry e = build_entry(1, at, "app", "info", "e", nlohmann::json::object(), std::nullopt);
    e.level = std::string(level);  // as a hand-edited or foreign writer may have left it
    return entry_line(e);
  };
  // In the first case "WARN" and "debug" both count as info, since only exact level names have
  // their own count, and the times are the smallest and largest, 10 and 40, not those of the first
  // and last lines. An unparsable line is skipped, but one that is not UTF-8 stops the count, so
  // the entry at 6 is not reached.
  const struct {
    const char* why;
    std::string content;
    const char* counts;
  } cases[] = {
      {"levels compared exactly, times out of order",
       entry(30, "warn") + "\n" + entry(10, "WARN") + "\r\n" + entry(20, "error") + "\n" + entry(40, "debug") + "\n",
       R"({"entries":4,"info":2,"warn":1,"error":1,"firstTimestampMs":10,"lastTimestampMs":40})"},
      {"nothing parses", "not json\n{}\n\n",
       R"({"entries":0,"info":0,"warn":0,"error":0,"firstTimestampMs":null,"lastTimestampMs":null})"},
      {"bytes that are not UTF-8 end the counting", entry(5, "info") + "\n\xFF\n" + entry(6, "info") + "\n",
       R"({"entries":1,"info":1,"warn":0,"error":0,"firstTimestampMs":5,"lastTimestampMs":5})"},
  };
  for (const auto& c : cases) {
    write_bytes(dir / "log.jsonl", c.content);
    EXPECT_EQ(to_json(read_counts(dir / "log.jsonl")).dump(), c.counts) << c.why;
  }
  EXPECT_EQ(read_counts(dir / "absent.jsonl").entries, 0u);
}

TEST(SupportBundleParts, DocumentsAndCopies) {
  const TempDir dir = TempDir::create("support-docs-").value();
  LogCounts counts;
  counts.entries = 1;
  // last_timestamp_ms stays unset and is written as null.
  counts.first_timestamp_ms = 5;
  ASSERT_TRUE(write_json_file(dir / "c.json", to_json(counts)));
  EXPECT_EQ(read_bytes(dir / "c.json"),
            "{\n  \"entries\": 1,\n  \"info\": 0,\n  \"warn\": 0,\n  \"error\": 0,\n  \"firstTimestampMs\": 5,\n"
            "  \"lastTimestampMs\": null\n}\n");
  // write_json_file does not create a missing parent folder, whereas copy_log_or_create_empty
  // below does.
  EXPECT_EQ(write_json_file(dir / "missing" / "c.json", to_json(counts)).error(),
            "could not create " + (dir / "missing" / "c.json").string() + ": No such file or directory");

  // An absent source stages as an empty file, replacing what the target held.
  write_bytes(dir / "target", "old");
  ASSERT_TRUE(copy_log_or_create_empty(dir / "absent", dir / "target"));
  EXPECT_EQ(read_bytes(dir / "target"), "");
  write_bytes(dir / "source", "lines\n");
  ASSERT_TRUE(copy_log_or_create_empty(dir / "source", dir / "deeper" / "target"));
  EXPECT_EQ(read_bytes(dir / "deeper" / "target"), "lines\n");
  // Only an absent source counts as empty; one that exists but cannot be copied, such as a folder,
  // is an error.
  EXPECT_EQ(copy_log_or_create_empty(dir / "deeper", dir / "t2")
                .error()
                .rfind("could not copy " + (dir / "deeper").string() + ": ", 0),
            0u);
}

TEST(SupportBundleParts, ManifestListsRegularFilesByName) {
  const TempDir dir = TempDir::create("support-manifest-").value();
  write_bytes(dir / "b.txt", "bb");
  write_bytes(dir / "a.txt", "");
  // A name that begins with another whole name must sort after it: a.txt, then a.txt.bak.
  write_bytes(dir / "a.txt.bak", "x");
  // None of the next three may be listed: the manifest itself, a folder, and a link, even though
  // the link leads to a regular file.
  write_bytes(dir / "manifest.json", "{}");
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(dir / "b.txt", dir / "link");
  const auto manifest = build_manifest(dir.path());
  ASSERT_TRUE(manifest) << manifest.error();
  std::vector<std::string> names;
  for (const auto& file : manifest->files) names.push_back(file.path + ":" + std::to_string(file.total_bytes));
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt:0", "a.txt.bak:1", "b.txt:2"}));
  EXPECT_EQ(manifest->files[0].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(build_manifest(dir / "absent").error(),
            "could not read " + (dir / "absent").string() + ": No such file or directory");
}

}  // namespace
}  // namespace corvane::support_logs
