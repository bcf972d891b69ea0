// The device-backup commands and job against stand-in tools (fake_tools.hpp) and generated backups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvane/commands/backup_probes.hpp"
#include "corvane/commands/device_backup.hpp"
#include "corvane/commands/ingest.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/device_backup/snapshot.hpp"
#include "corvane/store/imports.hpp"
#include "corvane/test_support/fake_tools.hpp"
#include "corvane/test_support/files.hpp"
#include "corvane/test_support/fixtures.hpp"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using device_backup::testing::FakeTools;

constexpr std::string_view kId = "00008110-001A2B3C4D5E801E";

// An application handle whose events may come from any thread; a hook sees each one as it is sent.
class RecordingApp : public app::AppHandle {
 public:
  explicit RecordingApp(fs::path app_data) : app_data_(std::move(app_data)) {}
  std::expected<fs::path, std::string> app_data_dir() const override { return app_data_; }
  std::expected<fs::path, std::string> resource_dir() const override {
    return std::unexpected(std::string("no resource folder"));
  }
  // Runs on whichever thread sends the event. Other events are accepted and dropped, so the
  // records hold device-backup progress alone.
  bool emit(std::string_view event, const Json& payload) override {
    if (event != kDeviceBackupProgressEvent) return true;
    {
      std::lock_guard lock(mutex_);
      records_.push_back(payload);
    }
    // Called after the lock is released, so a hook that blocks holds up the sending thread but not
    // a test thread reading records() meanwhile.
    if (hook) hook(payload);
    return true;
  }
  bool show_and_focus_window(std::string_view) override { return true; }
  void request_restart() override {}

  // Returns a copy taken under the lock, so a caller can walk it while the job goes on appending.
  // Because the result is a temporary, tests copy its last element by value, or keep the whole
  // vector before taking a reference into it.
  std::vector<Json> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Waits until a record satisfies `wanted`.
  bool wait_for_record(const std::function<bool(const Json&)>& wanted, std::chrono::seconds limit) const {
    // Each round looks through the whole history again, so a record sent before the call counts as
    // well and none can slip by between two polls.
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      for (const Json& record : records()) {
        if (wanted(record)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Read without the lock, so it has to be set before the job is started and left alone while the
  // job runs.
  std::function<void(const Json&)> hook;

 private:
  fs::path app_data_;
  mutable std::mutex mutex_;
  std::vector<Json> records_;
};

// The device name is two spaces, so a job that shows a real name must have taken it from the
// inspection. No backup password is set; tests that need one add it to the returned arguments.
app::CommandArgs start_args(std::string_view device_id, bool replace = false) {
  app::CommandArgs args;
  args.set("deviceId", Json(device_id));
  args.set("deviceName", Json("  "));
  args.set("retainMedia", Json(true));
  args.set("includeVideoAttachments", Json(true));
  args.set("replaceExistingImports", Json(replace));
  return args;
}

// Waits for both the job slot and the busy flag, because either one still set would disturb the
// next start. Returns false if they are not both clear within the limit.
bool wait_for_job_end(std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (!active_connected_backup_job() && !INGEST_IN_PROGRESS.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An absent library, a failed open and a failed query all give an empty list, so a test that
// expects no imports need not care whether a library was created at all.
std::vector<store::ReadyImportSummary> imports_in(const RecordingApp& app) {
  auto library = app::open_existing_local_library(app);
  if (!library || !*library) return {};
  auto imports = store::list_ready_imports(**library);
  return imports ? *imports : std::vector<store::ReadyImportSummary>{};
}

class DeviceBackupJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the folder's life ends in TearDownTestSuite, after the last test
    // that copies from it, and not at static destruction.
    fixtures_ = new TempDir(*TempDir::create("device-backup-fixtures-"));
    auto plain = test_support::generate_fixture("make_ingest_fixtures.py", fixtures_->path(), {"ios16", "bulk"});
    ASSERT_TRUE(plain) << plain.error();
    // The password has a space inside and a letter outside ASCII. The import test adds spaces
    // around it, so trimming must take off the outer ones and leave the inner one.
    auto encrypted =
        test_support::generate_fixture("encrypted_backup.py", fixtures_->path() / "enc",
                                       {"twin", "--only-sms", "--no-plain", "--password", "P\u00e4sswort 1"});
    ASSERT_TRUE(encrypted) << encrypted.error();
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override {
    // A job left over from an earlier test would make this test's start fail as busy; stopping
    // here names the real cause.
    ASSERT_FALSE(INGEST_IN_PROGRESS.load());
    ASSERT_FALSE(active_connected_backup_job());
    fake_.add_ready_device(kId, "Anna's iPhone");
  }
  // The start command returns while the job is still running, and the job uses app_ and the
  // folders under home_. Those members are destroyed after TearDown, so the job must be over by
  // then.
  void TearDown() override { EXPECT_TRUE(wait_for_job_end()); }

  // idevicebackup2 copies a generated backup into <root>/<id>, and takes a moment to finish.
  void backup_copies(const fs::path& source) {
    // mkdir makes just the root "$5". As "$5/$2" does not exist yet, cp -R makes the copy under
    // that very name; had the folder been there, the backup would land one level deeper, inside
    // it.
    fake_.set_backup_script(fmt::format("mkdir -p \"$5\" && cp -R '{}' \"$5/$2\"\nsleep 1\necho 'Backup Successful.'\n",
                                        source.string()));
  }
  // idevicebackup2 writes part of a backup and then waits to be stopped.
  void backup_hangs() {
    // The part is exactly 2048 bytes, the number tests wait for in copiedBytes to know that the
    // tool is running and its output has been measured. The loop has no end of its own, so a job
    // using this script ends through a stop.
    fake_.set_backup_script(
        "mkdir -p \"$5/$2\"\nhead -c 2048 /dev/zero > \"$5/$2/partial\"\nwhile true; do sleep 1; done\n");
  }
  static fs::path backup_of(std::string_view name) { return fixtures_->path() / name / "backup"; }
  // The job's log (the one device-backup log there is).
  std::string job_log() const {
    // Takes the first name that matches, so it is meant for the time when one job has run. The
    // test that starts a second job reads the log before doing so.
    for (const std::string& name : folders("logs")) {
      if (name.starts_with("device-backup-")) return test_support::read_file(app_data_ / "logs" / name);
    }
    return {};
  }

  // A folder that does not exist counts as empty, so a check that nothing is left holds whether
  // the job removed the folder or did not create it.
  std::vector<std::string> folders(std::string_view name) const {
    const fs::path folder = app_data_ / std::string(name);
    return fs::exists(folder) ? test_support::folder_entries(folder) : std::vector<std::string>{};
  }

  FakeTools fake_;
  TempDir home_ = *TempDir::create("device-backup-");
  // Members are initialised in the order they are declared: this path is built from home_ and then
  // handed to app_, so the three must keep this order.
  fs::path app_data_ = home_ / "com.corvane.desktop";
  RecordingApp app_{app_data_};
  static inline TempDir* fixtures_ = nullptr;
};

TEST_F(DeviceBackupJob, ABackupRunsThroughEveryStageToOneFinalRecordAndAKeptSnapshot) {
  backup_copies(backup_of("ios16"));
  // The answer is the job's first state, returned while the backup still runs in the background;
  // the rest of the run is read from the recorded events.
  auto first = start_connected_device_backup_import_command(app_, start_args(kId));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["stage"], "starting");
  EXPECT_EQ((*first)["deviceName"], "Anna's iPhone");  // the inspected name over a blank one
  EXPECT_EQ((*first)["detail"], "Creating a temporary backup workspace and starting the iPhone backup.");
  EXPECT_EQ((*first)["approxTotalBytes"], 498000);
  ASSERT_TRUE(wait_for_job_end());

  const std::vector<Json> records = app_.records();
  // Six or more records are required before front() and back() are used below.
  ASSERT_GE(records.size(), 6u);
  // The first event has its own wording, with "isolated" in it, and is not the text of the answer
  // above.
  EXPECT_EQ(records.front()["detail"],
            "Creating an isolated temporary backup workspace and starting the iPhone backup.");
  std::vector<std::string> stages;
  int finals = 0;
  std::uint64_t last_stamp = 0;
  for (const Json& record : records) {
    // Folds neighbouring records of one stage into one entry: starting, backing_up, backing_up,
    // backup_complete becomes three entries. How many progress records a stage sends depends on
    // timing, so the counts are not compared.
    if (stages.empty() || stages.back() != record["stage"]) stages.push_back(record["stage"]);
    if (record["status"] != "running") ++finals;
    // Equal stamps are allowed, as two records can fall in the same millisecond; going backwards
    // is not.
    EXPECT_GE(record["updatedAtMs"].get<std::uint64_t>(), last_stamp);
    last_stamp = record["updatedAtMs"];
    EXPECT_EQ(record["approxTotalBytes"], 498000);
  }
  EXPECT_EQ(finals, 1);
  ASSERT_GE(stages.size(), 6u);
  // The first two stages are fixed exactly. The later ones are compared by position, which leaves
  // room for further stages between them.
  EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + 2),
            (std::vector<std::string>{"starting", "backing_up"}));
  // Gives the index of a stage's first entry. A stage that is missing gets stages.size(), which
  // fails every comparison where it stands on the left.
  const auto at = [&](std::string_view stage) { return std::ranges::find(stages, stage) - stages.begin(); };
  EXPECT_LT(at("backing_up"), at("backup_complete"));
  EXPECT_LT(at("backup_complete"), at("retaining_snapshot"));
  EXPECT_LT(at("retaining_snapshot"), at("importing"));
  EXPECT_LT(at("importing"), at("importing_messages"));
  EXPECT_EQ(stages.back(), "completed");

  const Json& last = records.back();
  EXPECT_EQ(last["status"], "completed");
  EXPECT_EQ(last["progress"], 1.0);
  EXPECT_TRUE(last["error"].is_null());
  ASSERT_TRUE(last["summary"].is_object());
  const std::string import_id = last["summary"]["importId"];

  // The import points at its kept snapshot; no workspace or pending snapshot is left.
  const auto imports = imports_in(app_);
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].id, import_id);
  // The path must be the kept copy, named after the import, and not the workspace the tool wrote
  // to, since that is removed when the job ends.
  EXPECT_EQ(fs::path(imports[0].backup_path), app_data_ / "managed-backups" / import_id);
  EXPECT_EQ(folders("managed-backups"), std::vector<std::string>{import_id});
  EXPECT_TRUE(folders("backup-runs").empty());
  // A finished job is no longer current, so the query answers null and does not repeat the final
  // record.
  EXPECT_TRUE(current_connected_device_backup_progress_command(app_, {})->is_null());

  const auto logs = folders("logs");
  const auto job_log = std::ranges::find_if(logs, [](const std::string& n) { return n.starts_with("device-backup-"); });
  ASSERT_NE(job_log, logs.end());
  const std::string log = test_support::read_file(app_data_ / "logs" / *job_log);
  EXPECT_NE(log.find(fmt::format("Starting connected-device backup import for device_id={} retain_media=true "
                                 "include_video_attachments=true",
                                 kId)),
            std::string::npos);
  EXPECT_NE(log.find(fmt::format("Connected-device import complete: import_id={}", import_id)), std::string::npos);
}

TEST_F(DeviceBackupJob, ACancelDuringTheBackupEndsWithinASecondAndImportsNothing) {
  backup_hangs();
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, start_args(kId)));
  // The cancel must land while the tool is copying. Waiting for the 2048 bytes of the script
  // proves that it has started and that a progress record has gone out.
  ASSERT_TRUE(app_.wait_for_record([](const Json& r) { return r["copiedBytes"] == 2048; }, std::chrono::seconds(20)));
  const auto asked = Clock::now();
  auto stopped = cancel_connected_device_backup_import_command(app_, {});
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, true);

  // Read without waiting for the job: the cancel command answers true once the job has ended, so
  // the final record is already here.
  const std::vector<Json> records = app_.records();
  const Json& last = records.back();
  EXPECT_EQ(last["status"], "cancelled");
  EXPECT_EQ(last["stage"], "cancelled");
  EXPECT_EQ(last["label"], "Backup stopped");
  EXPECT_EQ(last["detail"], "Connected iPhone backup was stopped. Nothing was imported.");
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_TRUE(last["summary"].is_null());
  EXPECT_EQ(last["copiedBytes"], 2048);
  // A stopped job keeps the progress it had reached and does not jump to 1.0. There are at least
  // two records here, the one waited for above and the final one.
  EXPECT_EQ(last["progress"], records[records.size() - 2]["progress"]);
  EXPECT_EQ(std::ranges::count_if(records, [](const Json& r) { return r["status"] != "running"; }), 1);
  // The library file is made by the import, which this job did not reach.
  EXPECT_FALSE(fs::exists(app_data_ / "library.sqlite3"));
  EXPECT_TRUE(folders("backup-runs").empty());
  EXPECT_TRUE(folders("managed-backups").empty());
  // Once it has ended there is nothing left to stop.
  EXPECT_EQ(*cancel_connected_device_backup_import_command(app_, {}), false);
}

TEST_F(DeviceBackupJob, ACancelDuringTheImportEndsCancelledWithNothingImported) {
  backup_copies(backup_of("bulk"));
  std::atomic<bool> reached{false};
  // Holds the import at its message stage until the stop request is in, so the request lands there.
  app_.hook = [&reached](const Json& record) {
    // Other stages return before the flag is touched. The first importing_messages record sets it
    // and goes on to block; later ones find it set and return at once, so the import is held a
    // single time.
    if (record["stage"] != "importing_messages" || reached.exchange(true)) return;
    const auto job = active_connected_backup_job();
    const auto until = Clock::now() + std::chrono::seconds(10);
    // The shared pointer keeps the job alive during the wait. The time limit lets the job go on if
    // no cancel arrives, so a failing test ends instead of hanging.
    while (job && !job->control.cancel_requested->load() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, start_args(kId)));
  // The two threads meet here: the hook sets reached and blocks the job, this thread then sends
  // the cancel, and the cancel flag releases the hook. The import continues with the request
  // already in place.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!reached.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(reached.load());
  auto stopped = cancel_connected_device_backup_import_command(app_, {});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, true);
  const Json last = app_.records().back();
  EXPECT_EQ(last["status"], "cancelled");
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_TRUE(imports_in(app_).empty());
  EXPECT_TRUE(folders("managed-backups").empty());
  // The start asked for media to be kept, so a cancelled import must also leave no media files
  // behind.
  EXPECT_TRUE(folders("retained-media").empty());
}

TEST_F(DeviceBackupJob, OneImportAtATimeBothWays) {
  backup_hangs();
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, start_args(kId)));
  // Makes sure the first job is under way, with its tool hanging, before the competing starts are
  // tried.
  ASSERT_TRUE(app_.wait_for_record([](const Json& r) { return r["stage"] == "backing_up"; }, std::chrono::seconds(20)));
  // A second device job and a manual import are refused while the job runs; the job goes on.
  EXPECT_EQ(start_connected_device_backup_import_command(app_, start_args(kId)).error(), kIngestBusyText);
  app::CommandArgs manual;
  manual.set("backupPath", Json(backup_of("ios16").string()));
  EXPECT_EQ(ingest_backup_to_store_command(app_, manual).error(), kIngestBusyText);
  auto progress = current_connected_device_backup_progress_command(app_, {});
  ASSERT_TRUE(progress && progress->is_object());
  EXPECT_EQ((*progress)["status"], "running");
  EXPECT_EQ(*cancel_connected_device_backup_import_command(app_, {}), true);
  ASSERT_TRUE(wait_for_job_end());

  // While a manual import holds the flag, a device job is refused and the flag stays held.
  {
    // The hold lasts until the closing brace. It must be gone before TearDown, which waits for the
    // flag to clear.
    auto manual_import = IngestFlagHold::try_take();
    ASSERT_TRUE(manual_import);
    EXPECT_EQ(start_connected_device_backup_import_command(app_, start_args(kId)).error(), kIngestBusyText);
    // The refused start did not take the flag, so it must not clear it on its way out; otherwise a
    // third import could begin beside the manual one.
    EXPECT_TRUE(INGEST_IN_PROGRESS.load());
    EXPECT_FALSE(active_connected_backup_job());
    EXPECT_TRUE(current_connected_device_backup_progress_command(app_, {})->is_null());
    // The running import is not a device job, so the device cancel finds nothing to stop and
    // answers false instead of an error.
    EXPECT_EQ(*cancel_connected_device_backup_import_command(app_, {}), false);
  }
}

TEST_F(DeviceBackupJob, RefusedStartsLeaveNothingBehind) {
  struct Case {
    std::string device_id;
    std::function<void(FakeTools&)> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"../../../../tmp/corvane-x", nullptr, std::string(device_backup::kInvalidDeviceIdText)},
      {"--help", nullptr, std::string(device_backup::kInvalidDeviceIdText)},
      {std::string(kId), [](FakeTools& f) { f.set_info(kId, "DeviceLocked", "1"); },
       "Keep the iPhone unlocked during backup. If it auto-locks, set Auto-Lock to Never temporarily and try again."},
      {std::string(kId), [](FakeTools& f) { f.set_pairing(kId, "ERROR: Device is not paired with this host", 1); },
       "Trust this Mac on the iPhone, then keep the phone unlocked and connected by USB."},
      // A phone that encrypts its backups needs its password before hours of copying.
      {std::string(kId),
       [](FakeTools& f) {
         // Undoes the pairing error and the lock of the two cases before, so that the missing
         // password is the one reason left to refuse.
         f.set_pairing(kId, fmt::format("SUCCESS: Validated pairing with device {}", kId), 0);
         f.set_info(kId, "DeviceLocked", "0");
         f.set_info(kId, "WillEncrypt", "true");
       },
       std::string(kBackupPasswordNeededText)},
  };
  for (const Case& c : cases) {
    if (c.prepare) c.prepare(fake_);
    auto answer = start_connected_device_backup_import_command(app_, start_args(c.device_id));
    ASSERT_FALSE(answer) << c.device_id;
    EXPECT_EQ(answer.error(), c.error);
    // The flag has to be released after each refusal, or the next case would get the busy text in
    // place of its own.
    EXPECT_FALSE(INGEST_IN_PROGRESS.load());
    EXPECT_FALSE(active_connected_backup_job());
  }
  // A refusal is the command's answer and sends no progress event. The call log shows that the odd
  // ids did not reach a tool's command line and that no backup was begun.
  EXPECT_TRUE(app_.records().empty());
  EXPECT_EQ(fake_.calls().find("../"), std::string::npos);
  EXPECT_EQ(fake_.calls().find("--help"), std::string::npos);
  EXPECT_EQ(fake_.calls().find("idevicebackup2"), std::string::npos);
  // Asks for the folder itself, which is stricter than folders(): a refused start does not even
  // create it.
  EXPECT_FALSE(fs::exists(app_data_ / "backup-runs"));
}

// The password given with the start opens the encrypted backup (trimmed, as a folder import's is).
TEST_F(DeviceBackupJob, AnEncryptedPhoneImportsWithTheBackupPasswordGiven) {
  fake_.set_info(kId, "WillEncrypt", "true");
  backup_copies(fixtures_->path() / "enc" / "encrypted");
  app::CommandArgs args = start_args(kId);
  args.set("backupPassword", Json(" P\u00e4sswort 1 "));
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, args));
  ASSERT_TRUE(wait_for_job_end());
  const Json last = app_.records().back();
  EXPECT_EQ(last["status"], "completed") << last.dump();
  EXPECT_EQ(imports_in(app_).size(), 1u);
  // The encrypted copy is kept for a retry after a failure; this import succeeded, so there is
  // none.
  EXPECT_TRUE(folders("kept-device-backups").empty());
  // Searches for the first word alone, which finds the password in the log with or without its
  // outer spaces.
  EXPECT_EQ(job_log().find("P\u00e4sswort"), std::string::npos);
}

// A wrong password keeps the whole encrypted backup where the Backups view lists it for a retry.
TEST_F(DeviceBackupJob, AWrongPasswordKeepsTheEncryptedBackupForARetry) {
  fake_.set_info(kId, "WillEncrypt", "true");
  backup_copies(fixtures_->path() / "enc" / "encrypted");
  app::CommandArgs args = start_args(kId);
  args.set("backupPassword", Json("not the password"));
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, args));
  ASSERT_TRUE(wait_for_job_end());
  const Json last = app_.records().back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"], device_backup::kWrongBackupPasswordText);
  EXPECT_TRUE(imports_in(app_).empty());
  // The failed job moves the backup out of its workspace, so the workspace is gone while one kept
  // copy remains.
  EXPECT_TRUE(folders("backup-runs").empty());
  EXPECT_EQ(folders("kept-device-backups").size(), 1u);
  EXPECT_EQ(job_log().find("not the password"), std::string::npos) << job_log();

  // The search root given here does not exist, so the single row can come from nowhere but the
  // application's own kept backups.
  auto listed = list_backup_probes(app_, std::vector<std::string>{(home_ / "nothing-here").string()});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["rows"].size(), 1u);
  const Json& row = (*listed)["rows"][0];
  EXPECT_EQ(row["encrypted"], true);
  EXPECT_TRUE(row["backupPath"].get<std::string>().starts_with((app_data_ / "kept-device-backups").string()));

  // A second attempt of the same phone replaces the kept backup rather than adding one.
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, args));
  ASSERT_TRUE(wait_for_job_end());
  EXPECT_EQ(folders("kept-device-backups").size(), 1u);
}

// The tool ends well but writes nothing: the job says so, not the tool's own "Backup Successful.".
TEST_F(DeviceBackupJob, ABackupToolThatWroteNoBackupFailsTheJobWithWhatHappened) {
  // Both the message and exit code 0 claim success, yet nothing is written. The job has to look
  // for the snapshot itself and cannot go by either of them.
  fake_.set_backup_script("echo 'Backup Successful.'\nexit 0\n");
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, start_args(kId)));
  ASSERT_TRUE(wait_for_job_end());
  const std::string text =
      "The backup service reported success, but no usable snapshot was created in the temporary workspace.";
  const Json last = app_.records().back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"], text);
  EXPECT_NE(job_log().find(fmt::format("Connected-device backup failed: {}", text)), std::string::npos) << job_log();
}

// A cancel that arrives while the start command still inspects the device wins: the job ends
// cancelled and the backup tool never runs.
TEST_F(DeviceBackupJob, ACancelDuringTheStartsInspectionWins) {
  // Should the tool be run after all, it would hang and show up in the call log.
  backup_hangs();
  // The pairing check answers only once the test lets it: the cancel lands inside the inspection.
  device_backup::testing::write_script(
      fake_.dir() / "idevicepair",
      fmt::format("#!/bin/sh\nd=$(dirname \"$0\")\necho \"idevicepair $*\" >> \"$d/calls.log\"\n"
                  "while [ ! -f \"$d/go\" ]; do sleep 0.05; done\n"
                  "echo \"SUCCESS: Validated pairing with device {}\"\n",
                  kId));
  // Runs on a thread of its own because the start command blocks in the pairing script until the
  // file "go" exists.
  auto starting = std::async(std::launch::async,
                             [this] { return start_connected_device_backup_import_command(app_, start_args(kId)); });
  auto until = Clock::now() + std::chrono::seconds(20);
  std::shared_ptr<ConnectedBackupJob> job;
  // The job is registered before the inspection is over, and that is what gives a cancel something
  // to act on at this point.
  while (!(job = active_connected_backup_job()) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(job);
  // Also on its own thread: the cancel waits for the job to end, and the job cannot end before
  // "go" is written further down.
  auto cancelling = std::async(std::launch::async, [this] { return cancel_connected_device_backup_import_command(app_, {}); });
  until = Clock::now() + std::chrono::seconds(20);
  // The pairing script may be released only once the request is registered; earlier, the start
  // could finish its inspection without seeing it.
  while (!job->control.cancel_requested->load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A zero wait merely asks whether the start has returned. A timeout means it is still held
  // inside the inspection, so the cancel did arrive during it.
  EXPECT_EQ(starting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the start did not wait";
  test_support::write_file(fake_.dir() / "go", "");
  auto stopped = cancelling.get();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, true);
  auto started = starting.get();
  // The start still answers with a value and not an error; that the job was cancelled is told by
  // its final record.
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_for_job_end());
  const Json last = app_.records().back();
  EXPECT_EQ(last["status"], "cancelled");
  EXPECT_EQ(last["detail"], "Connected iPhone backup was stopped. Nothing was imported.");
  EXPECT_EQ(fake_.calls().find("idevicebackup2"), std::string::npos) << fake_.calls();
  EXPECT_TRUE(folders("backup-runs").empty());
}

// Every way out of the program stops the backup tool's whole group at once, and the job still
// ends with its one final record.
TEST_F(DeviceBackupJob, LeavingTheProgramStopsTheBackupTool) {
  // A child shell process inherits an ignored signal, so neither the loop nor the background sleep
  // reacts to SIGTERM. The helper's process id is written beside the script, to show later that
  // the whole group ended and not just the shell.
  fake_.set_backup_script(
      "trap '' TERM\nmkdir -p \"$5/$2\"\nhead -c 2048 /dev/zero > \"$5/$2/partial\"\n"
      "sleep 60 & echo $! > \"$(dirname \"$0\")/helper.pid\"\nwhile true; do sleep 1; done\n");
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, start_args(kId)));
  ASSERT_TRUE(app_.wait_for_record([](const Json& r) { return r["copiedBytes"] == 2048; }, std::chrono::seconds(20)));
  const auto asked = Clock::now();
  // The limit of 20 seconds is twice the time allowed below, so a stop that merely waited out its
  // limit would fail the test.
  stop_connected_backup_for_exit(std::chrono::seconds(20));
  // The tool ignores SIGTERM and never ends by itself: the job ended because its group was killed.
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));
  EXPECT_FALSE(active_connected_backup_job());
  const pid_t helper = std::stoi(test_support::read_file(fake_.dir() / "helper.pid"));
  EXPECT_FALSE(device_backup::testing::still_running(helper));
  EXPECT_EQ(app_.records().back()["status"], "cancelled");
  stop_connected_backup_for_exit(std::chrono::seconds(5));  // nothing running: nothing to do
}

TEST_F(DeviceBackupJob, TheNextJobSweepsLeftoversOfAnInterruptedOne) {
  // One leftover of each kind: a run folder and two pending snapshots that must go, and a plain
  // file and a finished import that must stay.
  test_support::write_file(app_data_ / "backup-runs" / "old-job" / "home" / "x", "x");
  test_support::write_file(app_data_ / "backup-runs" / "stray-file", "kept");
  test_support::write_file(app_data_ / "managed-backups" / "pending-old" / "Manifest.db", "x");
  // The bare prefix with nothing after it, and an empty folder: it counts as a pending snapshot
  // too.
  fs::create_directories(app_data_ / "managed-backups" / "pending-");
  test_support::write_file(app_data_ / "managed-backups" / "import-1" / "Manifest.db", "kept");
  // This job fails at once, which is enough, as the sweep happens before the tool's result
  // matters. The tool's own text is turned into advice for the user.
  fake_.set_backup_script("echo 'ERROR: Could not lock file' >&2\nexit 1\n");
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, start_args(kId)));
  ASSERT_TRUE(wait_for_job_end());
  EXPECT_EQ(app_.records().back()["error"],
            "Corvane could not acquire the iPhone sync lock. Close Finder's device window and any other Apple device "
            "tools, then try again.");
  // The list also shows that the failed job removed its own workspace, not just the old one.
  EXPECT_EQ(folders("backup-runs"), std::vector<std::string>{"stray-file"});
  EXPECT_EQ(folders("managed-backups"), std::vector<std::string>{"import-1"});
  const auto logs = folders("logs");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = test_support::read_file(app_data_ / "logs" / logs[0]);
  EXPECT_NE(log.find(fmt::format("Removed stale connected-backup run {}", (app_data_ / "backup-runs" / "old-job").string())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("Removed stale pending snapshot {}",
                                 (app_data_ / "managed-backups" / "pending-old").string())),
            std::string::npos);
  EXPECT_NE(log.find("Connected-device backup failed: Corvane could not acquire the iPhone sync lock."),
            std::string::npos);
}

TEST_F(DeviceBackupJob, ReplacingOlderImportsHappensOnlyOnceTheNewSnapshotIsKept) {
  backup_copies(backup_of("ios16"));
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, start_args(kId, true)));
  ASSERT_TRUE(wait_for_job_end());
  const std::string first_id = app_.records().back()["summary"]["importId"];
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // import ids are made of milliseconds
  ASSERT_TRUE(start_connected_device_backup_import_command(app_, start_args(kId, true)));
  ASSERT_TRUE(wait_for_job_end());
  const Json last = app_.records().back();
  ASSERT_EQ(last["status"], "completed") << last.dump();
  const std::string second_id = last["summary"]["importId"];
  // Two jobs have run with replacement on, and just the newer import and its snapshot remain.
  auto imports = imports_in(app_);
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].id, second_id);
  EXPECT_EQ(folders("managed-backups"), std::vector<std::string>{second_id});

  // Keeping fails (the pending snapshot is gone): the new import goes, the older one stays as it was.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Imports straight through the inner function, without the job around it. That leaves the state
  // in which a new import exists and its snapshot has not been kept yet.
  IngestDriverRequest request;
  request.backup_path = backup_of("ios16").string();
  auto third = ingest_backup_to_store_inner(app_, request, nullptr, [](const sms_ingest::IngestProgress&) {});
  ASSERT_TRUE(third) << third.error();
  // Importing alone replaces nothing: both the older import and the new one are listed until the
  // snapshot is kept.
  ASSERT_EQ(imports_in(app_).size(), 2u);
  // The pending folder named here does not exist, so the step fails in the file system before the
  // older import may be removed.
  auto kept = keep_device_snapshot(app_, app_data_, app_data_ / "managed-backups" / "pending-gone", *third,
                                   imports[0].backup_id.value_or(""), true, app_data_ / "logs" / "keep.log");
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().starts_with("filesystem error: ")) << kept.error();
  imports = imports_in(app_);
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].id, second_id);
  // The older import keeps its row, its path and its folder, so the failure costs the user nothing
  // they had before.
  EXPECT_EQ(fs::path(imports[0].backup_path), app_data_ / "managed-backups" / second_id);
  EXPECT_EQ(folders("managed-backups"), std::vector<std::string>{second_id});
}

TEST(DeviceBackupStop, WaitsForItsOwnJobAndGivesUpAtTheTimeLimit) {
  // This test uses no tools and starts no job thread. It registers a job by hand, so it controls
  // exactly when that job counts as finished.
  ASSERT_FALSE(INGEST_IN_PROGRESS.load());
  EXPECT_EQ(stop_connected_backup_job(std::chrono::milliseconds(100)), false);  // no job: at once

  // A running job that notices the request late. The busy flag is clear all along: the stop must
  // not take that for the end of this job.
  auto job = std::make_shared<ConnectedBackupJob>();
  // A status of "running" marks the job as unfinished. No lock is needed yet, because no other
  // thread knows the job until it is registered on the next line.
  job->last_progress.status = "running";
  set_active_connected_backup_job(job);
  // Nobody marks the job done, so the call waits its full 200 milliseconds and then gives the
  // error.
  auto stopped = stop_connected_backup_job(std::chrono::milliseconds(200));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kStopTakingLongText);
  EXPECT_TRUE(job->control.cancel_requested->load());  // the request stays in force

  // It ends: a second request now waits for exactly that.
  std::thread finisher([job] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This alone ends the wait below. The 5 second limit there is far above the 100 milliseconds
    // of delay, so a slow machine does not turn it into a timeout.
    job->control.completion->mark_done();
  });
  EXPECT_EQ(stop_connected_backup_job(std::chrono::seconds(5)), true);
  finisher.join();
  {
    // The progress is shared with other readers of the job, so it is changed under the job's own
    // mutex even though the finisher has already joined.
    std::lock_guard lock(job->mutex);
    job->last_progress.status = "cancelled";
  }
  // The job is still registered, but its status is final, so there is nothing to stop and the
  // answer is false.
  EXPECT_EQ(stop_connected_backup_job(std::chrono::milliseconds(100)), false);  // after the final record
  // The slot is shared by the whole process; a job left in it would fail the next test's SetUp.
  clear_active_connected_backup_job(job);
}

TEST(DeviceBackupRows, ListedDevicesCrossAsRowsWithEveryKeyInOrder) {
  FakeTools fake;
  TempDir app_data = *TempDir::create();
  RecordingApp app(app_data.path());
  const std::string trusting = "00008030-000C19E83C8A802E";
  fake.add_ready_device(kId, "Anna's iPhone");
  fake.set_info(kId, "PhoneNumber", "+1 555 0100");
  fake.set_name(trusting, "Work");
  fake.set_pairing(trusting, "ERROR: Please accept the trust dialog on the screen of device", 1);
  // The second phone has just a name and a pairing answer, so the list is set explicitly to hold
  // both ids, one to a line.
  fake.set_list(fmt::format("{}\n{}\n", kId, trusting));
  auto rows = list_connected_backup_devices_command(app, {});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const Json& ready = (*rows)[0];
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so the check holds only while Json keeps keys in the
  // order they were added.
  for (const auto& [key, value] : ready.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "deviceId", "deviceName", "productName", "deviceStorageUsedBytes", "deviceStorageTotalBytes",
                      "approximateBackupBytes", "requiredLocalSpaceBytes", "availableLocalSpaceBytes", "connectionKind",
                      "statusCode", "statusLabel", "statusDetail", "readyForBackup", "locked", "encryptsBackups"}));
  EXPECT_EQ(ready["productName"], "iPhone15,2");
  EXPECT_EQ(ready["connectionKind"], "usb");
  EXPECT_EQ(ready["readyForBackup"], true);
  EXPECT_EQ(ready.dump().find("555"), std::string::npos);  // the phone number stays inside
  const Json& pending = (*rows)[1];
  EXPECT_EQ(pending["statusCode"], "trust_pending");
  // What cannot be read from a phone that has not granted trust is null, not left out.
  EXPECT_TRUE(pending["productName"].is_null());
  EXPECT_TRUE(pending["approximateBackupBytes"].is_null());

  // On Linux, without an iPhone plugged in, usbmuxd is not running: no device, no error.
  fake.set_no_usbmuxd();
  auto none = list_connected_backup_devices_command(app, {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json::array());
}

}  // namespace
}  // namespace corvane::commands
