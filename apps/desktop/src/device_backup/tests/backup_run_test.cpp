/*
 * Exercises a whole backup run against fake command-line tools whose behaviour is a small shell
 * script per test. A BackupRunner holds the cancel flag, the process cell and the collected
 * progress reports, and calling it performs one run in a temporary home. The tests cover refusal
 * before the tool starts, cancelling in the middle, locating the written backup and the
 * descriptors the tool inherits. The last two check the progress records and failure texts
 * directly, without running a tool.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/device_backup/backup_run.hpp"
#include "corvane/test_support/descriptors.hpp"
#include "corvane/test_support/fake_tools.hpp"

namespace corvane::device_backup {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using Clock = std::chrono::steady_clock;

// The hex letters are lower case, which lets a test below have the tool write an upper-case folder
// for the same id.
constexpr std::string_view kId = "00008110-001a2b3c4d5e801e";

// The cancel flag and cell are shared with the run, so a test can stop it from another thread. The
// mutex guards reports, which the progress callback may fill while the test thread counts them.
struct BackupRunner {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ToolProcessCell> cell = std::make_shared<ToolProcessCell>();
  std::vector<BackupRunProgress> reports;
  std::mutex mutex;

  BackupResult<BackupCaptureResult> operator()(const fs::path& home, std::string_view id = kId) {
    return run_backup_to_temporary_home(home, id, std::nullopt, cancel, cell, [this](const BackupRunProgress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    });
  }
  std::size_t report_count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
};

TEST(BackupRun, ACancelBeforeTheStartTouchesNothing) {
  FakeTools fake;
  TempDir home = *TempDir::create();
  BackupRunner run;
  // Set before the run begins, so neither the home folder nor any call to the fake tool may
  // appear.
  run.cancel->store(true);
  auto result = run(home / "home");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "connected iPhone backup was cancelled");
  EXPECT_FALSE(fs::exists(home / "home"));
  EXPECT_EQ(fake.calls(), "");
}

TEST(BackupRun, HostileDeviceIdsNeverReachTheToolOrAPath) {
  FakeTools fake;
  TempDir home = *TempDir::create();
  // Each id is long enough for the 20-character minimum of is_valid_device_id, so its characters
  // are what rule it out: a dot, the letter v, and a slash.
  for (std::string_view id : {"../../../../tmp/escape0000", "--version-0000000000000", "0000000000000000000/x"}) {
    BackupRunner run;
    auto result = run(home / "home", id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MacosBackupError::Kind::BackupFailed);
  }
  EXPECT_EQ(fake.calls(), "");
  EXPECT_FALSE(fs::exists(home / "home"));
}

// A tool that ignores SIGTERM and keeps a helper in its group: only the run's own stop ends both.
TEST(BackupRun, ACancelDuringTheRunKillsTheWholeGroupWithinASecond) {
  FakeTools fake;
  // In these scripts $2 is the device id and $5 the backup root, so they depend on the order of
  // the arguments the run passes. An ignored signal stays ignored in child processes, so the
  // sleeping helper shrugs off SIGTERM too. Its pid is written last, after the partial file is
  // complete.
  fake.set_backup_script(R"sh(trap '' TERM
mkdir -p "$5/$2"
head -c 4096 /dev/zero > "$5/$2/partial"
sleep 60 &
echo $! > "$(dirname "$0")/helper.pid"
while true; do sleep 1; done
)sh");
  TempDir home = *TempDir::create();
  BackupRunner run;
  // The call blocks until the tool has ended, so it runs on another thread while this one cancels
  // it.
  auto running = std::async(std::launch::async, [&] { return run(home / "home"); });
  const auto wait_until = Clock::now() + std::chrono::seconds(10);
  // Waits for a process to signal, a first report and a started helper, so that the cancel lands
  // in the middle of the run. The deadline keeps a broken start from looping forever.
  while ((run.cell->current() == 0 || run.report_count() == 0 || !fs::exists(fake.dir() / "helper.pid")) &&
         Clock::now() < wait_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(run.cell->current(), 0);
  const auto cancelled_at = Clock::now();
  run.cancel->store(true);
  run.cell->signal_group(SIGTERM);  // ignored by this tool
  ASSERT_EQ(running.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(1));
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MacosBackupError::Kind::Cancelled);
  EXPECT_EQ(run.cell->current(), 0);
  // A late stop request finds no process to signal.
  EXPECT_FALSE(run.cell->signal_group(SIGTERM));
  // The helper would sleep for 60 seconds if left alone, so finding it gone this early shows that
  // the stop reached the whole group and not just the leader.
  const pid_t helper = std::stoi(test_support::read_file(fake.dir() / "helper.pid"));
  EXPECT_FALSE(testing::still_running(helper)) << "the helper outlived the stopped backup";
  // Reports came from the growing folder.
  std::lock_guard lock(run.mutex);
  ASSERT_FALSE(run.reports.empty());
  EXPECT_EQ(run.reports.back().stage, "backing_up");
  // This is the size of the single file the script wrote before it began to loop.
  EXPECT_EQ(run.reports.back().copied_bytes, 4096u);
  EXPECT_EQ(run.reports.back().file_count, 1u);
}

// Each row is a script and its expected outcome: a folder means success, and no folder means that
// the error text must match. An empty Manifest.db is enough for a folder to be taken as the
// backup, even under a name other than the id. The aborted row also shows that the "ERROR: "
// prefix is left out of the message.
TEST(BackupRun, FindingTheBackupTheToolWrote) {
  struct Case {
    std::string_view name;
    std::string_view script;
    std::optional<std::string_view> folder;  // expected backup folder below the root
    std::string_view error;                  // else the expected error text
  };
  const Case cases[] = {
      {"upper-case folder", R"sh(u=$(echo "$2" | tr a-f A-F); mkdir -p "$5/$u"; : > "$5/$u/Manifest.db")sh",
       "00008110-001A2B3C4D5E801E", ""},
      {"the one other backup", R"sh(mkdir -p "$5/elsewhere"; : > "$5/elsewhere/Manifest.db")sh", "elsewhere", ""},
      {"aborted", R"sh(echo "Backup Aborted" >&2; echo "ERROR: Backup Aborted" >&2)sh", std::nullopt, "Backup Aborted"},
      {"silent", "exit 0", std::nullopt,
       "The backup service reported success, but no usable snapshot was created in the temporary workspace."},
      // The tool's own success line is no reason for a failure.
      {"success without a backup", "echo 'Backup Successful.'", std::nullopt,
       "The backup service reported success, but no usable snapshot was created in the temporary workspace."},
      {"sync lock", "echo 'Could not lock file'; exit 1", std::nullopt,
       "Corvane could not acquire the iPhone sync lock. Close Finder's device window and any other Apple device "
       "tools, then try again."},
  };
  for (const Case& c : cases) {
    // Tools, home and runner are new for each row, so a backup left by one script cannot satisfy
    // the next.
    FakeTools fake;
    fake.set_backup_script(c.script);
    TempDir home = *TempDir::create();
    BackupRunner run;
    auto result = run(home / "home");
    if (c.folder) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().display();
      EXPECT_EQ(result->backup_path, backup_root_for(home / "home") / *c.folder) << c.name;
      EXPECT_FALSE(result->password);
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
    }
    // The cell must be empty after success and failure alike, or a later stop could signal a pid
    // that is no longer the tool's.
    EXPECT_EQ(run.cell->current(), 0);
  }
}

// The tool holds its standard streams only: nothing of ours, sockets included, even those opened
// without close-on-exec.
TEST(BackupRun, TheToolHoldsOnlyItsStandardStreams) {
  // Opened before the run and kept open through it, so the tool would inherit them if the run did
  // not prevent it.
  test_support::InheritableSockets sockets;
  ASSERT_TRUE(sockets.ready());
  FakeTools fake;
  const fs::path listing = fake.dir() / "descriptors";
  // The word after an sh -c script becomes its $0, which is how the listing path reaches the
  // script. exec replaces the outer shell, so the lister keeps the same process and its
  // descriptors.
  fake.set_backup_script(
      fmt::format("exec /bin/sh -c '{}' '{}'\n", test_support::kListDescriptorsScript, listing.string()));
  TempDir home = *TempDir::create();
  BackupRunner run;
  EXPECT_FALSE(run(home / "home")) << "it wrote no backup";
  EXPECT_EQ(test_support::descriptor_numbers(test_support::read_file(listing)), (std::vector<int>{0, 1, 2}));
}

TEST(BackupRun, ProgressRecords) {
  // 2ull << 30 is 2147483648 bytes. The expected "2.0 GB" shows that sizes count in powers of
  // 1024, since decimal units would give 2.1.
  const BackupRunProgress two_gib = backup_progress_record(2ull << 30, 12, 60);
  EXPECT_NEAR(two_gib.fraction, 0.216, 1e-9);
  EXPECT_EQ(two_gib.detail,
            "Copied 2.0 GB into the temporary backup so far across 12 files. Keep the iPhone unlocked and connected "
            "by USB.");
  const BackupRunProgress waiting = backup_progress_record(0, 0, 3);
  // While no bytes have arrived, the third argument alone moves the bar: 3 gives 0.08 + 0.0133,
  // about 0.093. The record above does not follow this rule, as 60 would give about 0.347 there.
  EXPECT_NEAR(waiting.fraction, 0.08 + 3.0 / 225.0, 1e-9);
  EXPECT_EQ(waiting.detail,
            "Waiting for the iPhone backup to begin writing files. Keep the iPhone unlocked and connected by USB.");
  // Even the largest byte count stops at 0.60.
  EXPECT_NEAR(backup_progress_record(~0ull, 1, 100000).fraction, 0.60, 1e-9);
}

// Known phrases from either stream map to advice, and a specific line wins over a general "Backup
// Failed" beside it. Otherwise an ERROR line is preferred over a later plain one, with repeated
// prefixes removed, so "ERROR: ERROR: disk full" gives "disk full". With no ERROR line the last
// line is used, and when nothing remains, as with a bare "ERROR:", a general sentence stands in.
TEST(BackupRun, FailureTexts) {
  struct Case {
    std::string out, err, text;
  };
  const std::vector<Case> cases = {
      {"ERROR: No device found\nBackup Failed", "", "Connect your iPhone by USB, unlock it, and trust this Mac if "
                                                    "prompted, then try again."},
      {"", "ERROR: Device locked (-17)", "Unlock the iPhone, keep it awake during backup, and try again."},
      {"Please accept the trust dialog", "", "Trust this Mac on the iPhone, keep the phone unlocked, and try again."},
      {"ERROR: Can't get password input in non-interactive mode", "",
       "This iPhone is configured for encrypted backups and Corvane could not read a usable backup password "
       "automatically."},
      {"", "ERROR: Device refused to start the backup process",
       "The iPhone refused to start the backup process. Keep it unlocked and connected, then try again."},
      // libimobiledevice 1.3.0 names some lockdown errors only by number.
      {"ERROR: Could not connect to lockdownd, error code -17", "",
       "Unlock the iPhone, keep it awake during backup, and try again."},
      {"ERROR: Could not connect to lockdownd, error code -21", "",
       "Trust this Mac on the iPhone, keep the phone unlocked, and try again."},
      {"ERROR: Timeout while locking for sync", "",
       "Another sync or backup session is already using the iPhone. Close Finder's device window and any other Apple "
       "device tools, then try again."},
      {"Backup Failed (Error Code -4)", "", "libimobiledevice reported that the iPhone backup failed."},
      {"Receiving files\nERROR: ERROR: disk full\nfinished with status 1", "", "disk full"},
      {"Receiving files\nstatus 1", "", "status 1"},
      {"", "", "libimobiledevice could not create a backup from this iPhone."},
      {"ERROR:", "", "libimobiledevice could not create a backup from this iPhone."},
  };
  for (const Case& c : cases) {
    // The false marks the tool as failed. The bar in the message separates the two streams, so a
    // failing row can be recognised.
    EXPECT_EQ(format_backup_failure(ToolOutput{c.out, c.err, false}), c.text) << c.out << "|" << c.err;
  }
}

}  // namespace
}  // namespace corvane::device_backup
