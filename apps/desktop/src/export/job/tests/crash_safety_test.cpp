// An export killed with SIGKILL at a random moment, twenty times per format, in a child process.
// After what the next start does (fail_interrupted_export_jobs, remove_failed_export_leftovers,
// remove_abandoned_pdf_profiles): no job is left queued or running, every file under a
// deliverable's final name is complete, no temporary of an export stays, and no browser of a PDF
// render runs on and no folder of one stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/common/proc_files.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/export_job/runner.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"
#include "corvane/store/library_file.hpp"
#include "corvane/test_support/fake_app.hpp"

namespace corvane::exports::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "6372617368207361666574792074657374206c696272617279206b6579212121";
constexpr int kKills = 20;
// Kills that come after the export has ended cut nothing short; they are repeated, up to this
// many rounds in all.
constexpr int kMaxRounds = 4 * kKills;
constexpr const char* kChromium = "/usr/bin/chromium";

enum class Format { Json, Xlsx, Pdf };

struct FormatCase {
  Format format;
  const char* name;
  int messages;     // enough for the export to take a while, so that kills land inside it
  int attachments;  // files of 16 KiB copied into media/
};

void PrintTo(const FormatCase& format, std::ostream* out) { *out << format.name; }

// The whole file; empty when it cannot be read.
std::string read_bytes(const fs::path& path) { return read_whole_file(path).value_or(""); }

// A name only an export's temporaries have: <name>.tmp-<pid>-<n> of our own writers,
// <name>.zip.XXXXXX of the ZIP writer, and the printable page of a PDF, which a finished export
// deletes.
bool is_temporary_name(const std::string& name) {
  static const std::regex temporary(R"(.+\.tmp-[0-9]+-[0-9]+|.+\.zip\.[A-Za-z0-9]{6}|_pdf-source\.html)");
  return std::regex_match(name, temporary);
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// A ZIP (an XLSX is one) whose end record sits at its end and whose central directory ends right
// where that record begins: a file cut short has neither.
bool is_complete_zip(const std::string& bytes) {
  constexpr std::size_t kEndRecord = 22;
  if (bytes.size() < kEndRecord) return false;
  const std::size_t lowest = bytes.size() > kEndRecord + 65535 ? bytes.size() - kEndRecord - 65535 : 0;
  for (std::size_t at = bytes.size() - kEndRecord + 1; at-- > lowest;) {
    if (bytes.compare(at, 4, "PK\x05\x06") != 0) continue;
    const std::uint64_t directory_size = le32(bytes, at + 12);
    const std::uint64_t directory_offset = le32(bytes, at + 16);
    return directory_offset + directory_size == at;
  }
  return false;
}

bool is_complete_pdf(const std::string& bytes) {
  const std::size_t end = bytes.find_last_not_of(" \r\n");
  return bytes.starts_with("%PDF-") && end != std::string::npos && end >= 4 && bytes.compare(end - 4, 5, "%%EOF") == 0;
}

// Why a file under one of the final names is not complete; empty when it is (or has no such name).
std::string incomplete_deliverable(const fs::path& path) {
  const std::string name = path.filename().string();
  const bool json = name == "report.json" || name == "manifest.json";
  const bool zip = name == "report.xlsx" || path.extension() == ".zip";
  const bool pdf = name == "report.pdf";
  if (!json && !zip && !pdf) return {};
  const std::string bytes = read_bytes(path);
  if (json && !nlohmann::json::accept(bytes)) return "not a whole JSON document";
  if (zip && !is_complete_zip(bytes)) return "not a whole ZIP archive";
  if (pdf && !is_complete_pdf(bytes)) return "not a whole PDF document";
  return {};
}

// Processes whose arguments mention `text` (the browser names its profile in them).
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string arguments = read_bytes(it->path() / "cmdline");
    if (arguments.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// "<pid> (<state>, group <pgid>, parent <ppid>): <arguments>", for a failure's message.
std::string describe_process(pid_t pid) {
  const std::string stat = read_proc_stat(pid).value_or("");
  std::string arguments = read_bytes(fmt::format("/proc/{}/cmdline", pid));
  std::replace(arguments.begin(), arguments.end(), '\0', ' ');
  const auto field = [&](int number) { return proc_stat_field(stat, number).value_or("?"); };
  return fmt::format("{} ({}, group {}, parent {}): {}", pid, field(3), field(5), field(4), arguments.substr(0, 400));
}

class ExportCrashTest : public ::testing::TestWithParam<FormatCase> {
 protected:
  void SetUp() override {
    if (GetParam().format == Format::Pdf && ::access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << kChromium << " is not installed";
    }
    dir_ = TempDir::create().value();
    fs::create_directories(media_dir());
    fs::create_directories(browser_temp());
    write_library(GetParam().messages, GetParam().attachments);
  }

  // A failed round may leave a browser behind: it must not outlive the test.
  void TearDown() override {
    if (dir_.path().empty()) return;
    for (const pid_t pid : processes_mentioning(browser_temp().string())) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }

  fs::path library_path() const { return dir_.path() / "library.sqlite3"; }
  fs::path media_dir() const { return dir_.path() / "retained"; }
  fs::path export_root() const { return dir_.path() / "exports"; }
  // The children's temporary folder, where a PDF render makes its browser profile.
  fs::path browser_temp() const { return dir_.path() / "tmp"; }

  void exec(store::Connection& db, const std::string& sql) {
    auto done = db.exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message << " in " << sql.substr(0, 80);
  }

  void write_library(int messages, int attachments) {
    auto opened = store::open_library_encrypted(library_path(), kKey);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store::Connection& db = *opened;
    exec(db, "BEGIN");
    exec(db, "INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
             "owner_phone_number, imported_at_ms) VALUES ('imp', '/b', '/b/sms.db', 'ios17', 'ready', "
             "'+48 600 100 200', 1600000000000)");
    exec(db, "INSERT INTO handles (id, import_id, source_handle_id, value, normalized_value, display_name) VALUES "
             "(1, 'imp', 1, '+48 601 000 001', '+48601000001', 'Anna'), "
             "(2, 'imp', 2, 'bob@example.com', 'bob@example.com', NULL)");
    exec(db, fmt::format("INSERT INTO chats (id, import_id, source_chat_id, display_name, service_name, "
                         "participant_count, message_count) VALUES (1, 'imp', 1, 'Chat', 'iMessage', 2, {})",
                         messages));
    exec(db, "INSERT INTO chat_handles (chat_id, handle_id) VALUES (1, 1), (1, 2)");
    exec(db, fmt::format("WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < {0}) "
                         "INSERT INTO messages (id, import_id, source_message_id, chat_id, handle_id, guid, text, "
                         "service_name, from_me, is_read, has_attachments, timestamp_utc_ms, created_at_ms) "
                         "SELECT n, 'imp', n, 1, 1 + n % 2, 'G-' || n, 'message number ' || n || ' of the chat', "
                         "'iMessage', n % 2, 1, 0, 1600000000000 + n * 60000, 1 FROM seq",
                         messages));
    for (int i = 0; i < attachments; ++i) {
      const fs::path file = media_dir() / fmt::format("{}.jpg", i);
      std::ofstream(file, std::ios::binary) << std::string(16 * 1024, static_cast<char>('a' + i % 26));
      const int message_id = 1 + i * (messages / attachments);
      exec(db, fmt::format("INSERT INTO attachments (id, import_id, source_attachment_id, original_filename, "
                           "resolved_disk_path, mime_type, total_bytes, created_at_ms) VALUES ({0}, 'imp', {0}, "
                           "'IMG_{0}.jpg', '{1}', 'image/jpeg', 16384, 1)",
                           i + 1, file.string()));
      exec(db, fmt::format("INSERT INTO message_attachments (message_id, attachment_id) VALUES ({}, {})", message_id,
                           i + 1));
      exec(db, fmt::format("UPDATE messages SET has_attachments = 1 WHERE id = {}", message_id));
    }
    exec(db, "COMMIT");
  }

  // Runs one export in a child process and answers its process id.
  pid_t start_export() {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::setenv("TMPDIR", browser_temp().c_str(), 1);
    app::testing::FakeApp app;
    const ExportJobEnvironment environment{.library_path = library_path(),
                                           .library_key = kKey,
                                           .default_export_root = export_root(),
                                           .log_path = dir_.path() / "logs" / "export.log",
                                           .app = app};
    StartJsonExportRequest json;
    json.import_id = "imp";
    json.chat_id = 1;
    json.owner_label = "Device owner";
    json.time_zone = "Europe/Warsaw";
    json.include_media = true;
    json.include_technical_appendix = true;
    json.include_attachment_appendix = true;
    json.create_zip_package = true;
    bool done = false;
    switch (GetParam().format) {
      case Format::Json:
        done = generate_json_export(environment, json).has_value();
        break;
      case Format::Xlsx:
        done = generate_xlsx_export(environment, StartXlsxExportRequest{json}).has_value();
        break;
      case Format::Pdf: {
        StartPdfExportRequest pdf;
        pdf.import_id = json.import_id;
        pdf.chat_id = json.chat_id;
        pdf.owner_label = json.owner_label;
        pdf.time_zone = json.time_zone;
        pdf.include_media = true;
        pdf.include_statistics_section = true;
        pdf.create_zip_package = true;
        done = generate_pdf_export(environment, pdf, nullptr).has_value();
        break;
      }
    }
    ::_exit(done ? 0 : 3);
  }

  // What the next start does before any export runs.
  void restart() {
    auto marked = fail_interrupted_export_jobs(library_path(), kKey);
    ASSERT_TRUE(marked.has_value()) << marked.error().display();
    auto removed = remove_failed_export_leftovers(library_path(), kKey);
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    report::remove_abandoned_pdf_profiles(browser_temp());
  }

  void expect_clean_state(const std::string& round) {
    auto opened = store::open_library_encrypted(library_path(), kKey);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto rows = opened->prepare("SELECT id, status, coalesce(error_text, '') FROM export_jobs");
    ASSERT_TRUE(rows.has_value());
    while (rows->step().value()) {
      const std::string status = rows->column_text(1);
      EXPECT_TRUE(status == "completed" || status == "failed") << round << ": job " << rows->column_text(0) << " is "
                                                               << status;
      if (status == "failed") {
        EXPECT_EQ(rows->column_text(2), kInterruptedExportText) << round;
      }
    }

    std::error_code error;
    for (fs::recursive_directory_iterator it(export_root(), error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file()) continue;
      const std::string why = incomplete_deliverable(it->path());
      EXPECT_TRUE(why.empty()) << round << ": " << it->path() << " is " << why;
      EXPECT_FALSE(is_temporary_name(it->path().filename().string())) << round << ": " << it->path() << " stayed";
    }

    for (const pid_t pid : processes_mentioning(browser_temp().string())) {
      ADD_FAILURE() << round << ": a browser still runs: " << describe_process(pid);
    }
    for (const auto& entry : fs::directory_iterator(browser_temp())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(report::kPdfProfilePrefix) || name.starts_with("org.chromium.Chromium."))
          << round << ": " << entry.path() << " stayed";
    }
  }

  TempDir dir_;
};

TEST_P(ExportCrashTest, KilledExportsLeaveNoRunningJobHalfWrittenFileOrBrowser) {
  // Exports that are not killed tell how long an export takes here: the shorter of two, since the
  // first also pays for cold caches (for PDF, the browser's first start), and kills timed by it
  // would mostly land after later exports had ended.
  int status = 0;
  auto duration = std::chrono::microseconds::max();
  for (int run = 0; run < 2; ++run) {
    const auto started = Clock::now();
    const pid_t whole = start_export();
    ASSERT_EQ(::waitpid(whole, &status, 0), whole);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the uninterrupted export failed";
    duration = std::min(duration, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
  }
  RecordProperty("uninterrupted_export_ms", static_cast<int>(duration.count() / 1000));

  std::mt19937 random(20240301);
  // A shared machine's load changes while the test runs: when an export ends before its kill, it
  // runs faster now than it did when measured, so later kills come from a shorter window (never
  // below an eighth of the measured time, so that they still spread over the export's stages).
  auto window = duration;
  int cut_short = 0;
  for (int round = 1; round <= kMaxRounds && cut_short < kKills; ++round) {
    std::uniform_int_distribution<std::int64_t> moment(0, window.count());
    const std::chrono::microseconds delay(moment(random));
    const pid_t child = start_export();
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
      ++cut_short;
    } else {
      window = std::max(duration / 8, window * 3 / 4);
    }
    restart();
    expect_clean_state(fmt::format("kill {} after {} us of {} us", round, delay.count(), duration.count()));
    if (HasFailure()) return;
  }
  // The kills must land inside exports to test anything.
  EXPECT_EQ(cut_short, kKills) << "only " << cut_short << " of " << kMaxRounds << " kills landed inside an export";
}

INSTANTIATE_TEST_SUITE_P(Formats, ExportCrashTest,
                         ::testing::Values(FormatCase{Format::Json, "Json", 3000, 30},
                                           FormatCase{Format::Xlsx, "Xlsx", 3000, 30},
                                           FormatCase{Format::Pdf, "Pdf", 1000, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::exports::testing
