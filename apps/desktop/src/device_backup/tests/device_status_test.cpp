/*
 * Drives the inspection and listing of connected iPhones against fake command-line tools and
 * checks the status codes, texts and figures that come out. A test first sets the fake's answers,
 * then calls the code, and some tests also read the fake's call log to see what was asked. An
 * inspection goes in a fixed order: the name, the pairing, then questions to ideviceinfo. A failed
 * pairing or a time-out settles the status and ends the later questions. The storage arithmetic
 * and the size formatting are plain functions and are tested directly, without a fake.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/device_backup/device_status.hpp"
#include "corvane/test_support/fake_tools.hpp"

namespace corvane::device_backup {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;

constexpr std::string_view kId = "00008110-001A2B3C4D5E801E";
// Sorts before kId, since the sixth character is 0 here and 1 there. The sorting test relies on
// this when two devices share a name.
constexpr std::string_view kOtherId = "00008030-000C19E83C8A802E";

// Inspects one device and unwraps the result, so that tests can read fields directly. Without
// app_data there is no folder whose free space could be compared, so a device is not refused for
// lack of space.
ConnectedBackupDevice inspect(const FakeTools& fake, std::string_view id,
                              std::optional<fs::path> app_data = std::nullopt) {
  auto device = inspect_connected_backup_device(std::nullopt, app_data, id);
  // The streamed text is evaluated only when the expectation fails, so error() is not touched on a
  // result that holds a device.
  EXPECT_TRUE(device) << device.error().display();
  (void)fake;
  // After a failure the caller gets a default device, so its own expectations still run and no
  // empty result is dereferenced.
  return device ? *device : ConnectedBackupDevice{};
}

// The exit code is 1 throughout, so the printed text alone must select the status code and the
// advice shown to the user.
TEST(DeviceStatus, FailedPairingValidationByPhraseGroup) {
  struct Case {
    std::string output;
    std::string code;
    std::string detail;
  };
  // The first row contains both a passcode phrase and "Not paired with this host", and locked must
  // win. Upper-case rows show that letter case does not matter. Text that fits no group yields its
  // first line that is not a NOTE: "lockdownd returned -17" is taken, while "NOTE: retrying"
  // before it and "more" after it are dropped. If only notes remain, a fixed sentence stands in.
  const std::vector<Case> cases = {
      {"ERROR: Could not validate with device because a passcode is set. Not paired with this host either.", "locked",
       "Unlock the iPhone, keep it awake during backup, and try again."},
      {"ERROR: Device is PASSWORD PROTECTED", "locked", "Unlock the iPhone, keep it awake during backup, and try again."},
      {"ERROR: Device 1 is not paired with this host", "trust_required",
       "Trust this Mac on the iPhone, then keep the phone unlocked and connected by USB."},
      {"ERROR: Please accept the trust dialog on the screen of device 1, then attempt to pair again.", "trust_pending",
       "Approve the trust prompt on the iPhone, then keep the phone unlocked and connected by USB."},
      {"ERROR: Pairing dialog response pending", "trust_pending",
       "Approve the trust prompt on the iPhone, then keep the phone unlocked and connected by USB."},
      {"ERROR: Device 1 said that the USER DENIED PAIRING", "trust_denied",
       "Trust this Mac on the iPhone, then try again."},
      {"ERROR: Pairing prohibited over this connection", "pairing_blocked",
       "This iPhone is refusing pairing over the current connection. Reconnect it by USB and trust this Mac again."},
      {"No device found with udid 1.", "unavailable",
       "Connect the iPhone by USB, unlock it, and trust this Mac if prompted."},
      {"NOTE: retrying\nlockdownd returned -17\nmore", "needs_attention", "lockdownd returned -17"},
      {"NOTE: only a note", "needs_attention", "libimobiledevice could not validate this iPhone for backup."},
  };
  FakeTools fake;
  fake.set_name(kId, "Anna's iPhone");
  for (const Case& c : cases) {
    // Replaces the previous case's answer. The name answer stays, which is why the name can be
    // checked for each failure.
    fake.set_pairing(kId, c.output, 1);
    const ConnectedBackupDevice device = inspect(fake, kId);
    EXPECT_EQ(device.status_code, c.code) << c.output;
    EXPECT_EQ(device.status_detail, c.detail) << c.output;
    EXPECT_FALSE(device.ready_for_backup);
    // The locked flag must agree with the status code: true for the passcode and password rows,
    // false for the other failures.
    EXPECT_EQ(device.locked, c.code == "locked");
    EXPECT_EQ(device.device_name, "Anna's iPhone");
    // Nothing past the pairing is read for a device that did not validate.
    EXPECT_FALSE(device.product_type);
    EXPECT_FALSE(device.storage.approximate_backup_bytes);
  }
  // Without the fake's answer the stand-in prints the real tool's text for a missing device.
  std::filesystem::remove(fake.dir() / fmt::format("pair.{}.out", kId));
  EXPECT_EQ(inspect(fake, kId).status_code, "unavailable");
}

// Walks one validated device through ready, locked and short of space by changing single answers
// between inspections. The order matters, because each change stays in force for the inspections
// after it.
TEST(DeviceStatus, ValidatedDevicesReadyLockedOrShortOfSpace) {
  FakeTools fake;
  TempDir app_data_parent = *TempDir::create();
  const fs::path app_data = app_data_parent / "not-yet" / "com.corvane.desktop";  // measured on its parent
  fake.add_ready_device(kId, "Anna's iPhone");

  ConnectedBackupDevice ready = inspect(fake, kId, app_data);
  EXPECT_EQ(ready.status_code, "ready");
  EXPECT_EQ(ready.status_label, "Ready");
  EXPECT_TRUE(ready.ready_for_backup);
  EXPECT_EQ(ready.product_type, "iPhone15,2");
  EXPECT_EQ(ready.storage.device_storage_used_bytes, 500000u);
  EXPECT_EQ(ready.storage.device_storage_total_bytes, 1000000u);
  // The approximate size is the used bytes less twice the system capacity, the rule that
  // StorageFigures checks: 500000 - 498000 leaves 2000, so a system capacity of 1000.
  EXPECT_EQ(ready.storage.approximate_backup_bytes, 498000u);
  EXPECT_TRUE(ready.storage.available_local_space_bytes);
  // Sizes are divided by 1024 and rounded to one decimal: 500000 / 1024 = 488.28 and 1000000 /
  // 1024 = 976.56.
  EXPECT_EQ(ready.status_detail,
            "This iPhone reports 488.3 KB used out of 976.6 KB total. Keep the iPhone unlocked during backup. If it "
            "tends to auto-lock, set Auto-Lock to Never temporarily.");

  // Pairing still validates here, so the lock is found by the later question. The status code is
  // the same as for a pairing refused over a passcode, but the advice differs.
  fake.set_info(kId, "DeviceLocked", "Yes");
  ConnectedBackupDevice locked = inspect(fake, kId, app_data);
  EXPECT_EQ(locked.status_code, "locked");
  EXPECT_TRUE(locked.locked);
  EXPECT_EQ(locked.status_detail,
            "Keep the iPhone unlocked during backup. If it auto-locks, set Auto-Lock to Never temporarily and try "
            "again.");
  fake.set_info(kId, "DeviceLocked", "maybe");  // unknown words count as unlocked
  EXPECT_EQ(inspect(fake, kId, app_data).status_code, "ready");

  // A data partition far larger than any disk here.
  fake.set_info(kId, "TotalDataCapacity", "4611686018427387904");
  // This is 2 to the power of 62. Divided by 2 to the power of 40 it gives the 4194304.0 TB
  // expected in the text below.
  fake.set_info(kId, "TotalDiskCapacity", "4611686018427387904");
  // With nothing free, the used figure equals the whole data capacity.
  fake.set_info(kId, "AmountDataAvailable", "0");
  // Without a system figure nothing is subtracted, so the space needed is the full used amount and
  // the text shows the same number three times.
  fs::remove(fake.dir() / fmt::format("info.{}.TotalSystemCapacity", kId));
  ConnectedBackupDevice short_of_space = inspect(fake, kId, app_data);
  EXPECT_EQ(short_of_space.status_code, "insufficient_local_space");
  EXPECT_EQ(short_of_space.status_label, "Not enough disk space");
  EXPECT_FALSE(short_of_space.ready_for_backup);
  // Only the start is compared, because the free space named after it depends on the machine that
  // runs the test.
  EXPECT_TRUE(short_of_space.status_detail.starts_with(
      "This iPhone reports 4194304.0 TB used out of 4194304.0 TB total. Corvane needs approx. 4194304.0 TB free on "
      "this Mac "
      "to create the temporary backup, but only "))
      << short_of_space.status_detail;
  // Without a folder to measure there is nothing to compare: ready.
  EXPECT_EQ(inspect(fake, kId).status_code, "ready");
}

// A phone that encrypts its backups is backed up like any other; the flag tells the interface to
// ask for its backup password.
TEST(DeviceStatus, APhoneThatEncryptsItsBackupsIsReadyAndSaysSo) {
  FakeTools fake;
  fake.add_ready_device(kId, "Anna's iPhone");
  // Three spellings must count as yes. The answer is replaced on each pass, and the device stays
  // ready in all three.
  for (std::string_view answer : {"true", "1", "Yes"}) {
    fake.set_info(kId, "WillEncrypt", answer);
    const ConnectedBackupDevice device = inspect(fake, kId);
    EXPECT_EQ(device.status_code, "ready") << answer;
    EXPECT_TRUE(device.ready_for_backup);
    EXPECT_TRUE(device.encrypts_backups) << answer;
  }
  // The flag has to be asked for in the com.apple.mobile.backup domain, so the logged command line
  // is checked as well as the result.
  EXPECT_NE(fake.calls().find(fmt::format("ideviceinfo -u {} -q com.apple.mobile.backup -k WillEncrypt", kId)),
            std::string::npos)
      << fake.calls();
  fake.set_info(kId, "WillEncrypt", "false");
  EXPECT_FALSE(inspect(fake, kId).encrypts_backups);
  fs::remove(fake.dir() / fmt::format("info.{}.WillEncrypt", kId));  // not readable: nothing known against it
  EXPECT_FALSE(inspect(fake, kId).encrypts_backups);
  // Whatever else stands in the way still does.
  fake.set_info(kId, "WillEncrypt", "true");
  // The lock takes precedence over readiness even while WillEncrypt is true. The spelling "1"
  // counts as locked, just as "Yes" does in the test above.
  fake.set_info(kId, "DeviceLocked", "1");
  EXPECT_EQ(inspect(fake, kId).status_code, "locked");
}

// What idevicepair validate prints, word for word: libimobiledevice 1.3.0 as Debian 12 ships it
// (some lockdown errors only as their number) and the later releases, which name the pairing
// refusal over the connection.
TEST(DeviceStatus, PairingTextsOfTheRealTools) {
  const std::string id(kId);
  struct Case {
    std::string output;
    std::string code;
  };
  // The numbered lines for -17, -21, -19, -18 and -36 each follow the worded line with the same
  // meaning and must give the same status. Error -8 belongs to no group and falls to
  // needs_attention. The refusal over the connection spans two lines and is recognised by its
  // first.
  const std::vector<Case> cases = {
      {"ERROR: Could not validate with device " + id +
           " because a passcode is set. Please enter the passcode on the device and retry.",
       "locked"},
      {"ERROR: Could not connect to lockdownd, error code -17", "locked"},
      {"ERROR: Device " + id + " is not paired with this host", "trust_required"},
      {"ERROR: Could not connect to lockdownd, error code -21", "trust_required"},
      {"ERROR: Please accept the trust dialog on the screen of device " + id + ", then attempt to pair again.",
       "trust_pending"},
      {"ERROR: Could not connect to lockdownd, error code -19", "trust_pending"},
      {"ERROR: Device " + id + " said that the user denied the trust dialog.", "trust_denied"},
      {"ERROR: Could not connect to lockdownd, error code -18", "trust_denied"},
      {"ERROR: Pairing is not possible over this connection.\nTo perform a wireless pairing use the -w command line "
       "switch. See usage or man page for details.",
       "pairing_blocked"},
      {"ERROR: Device " + id + " returned unhandled error code -36", "pairing_blocked"},
      {"No device found with udid " + id + ".", "unavailable"},
      {"ERROR: Pairing with device " + id + " failed.", "needs_attention"},
      {"ERROR: Could not connect to lockdownd, error code -8", "needs_attention"},
  };
  FakeTools fake;
  fake.set_name(kId, "Anna's iPhone");
  for (const Case& c : cases) {
    fake.set_pairing(kId, c.output, 1);
    const ConnectedBackupDevice device = inspect(fake, kId);
    EXPECT_EQ(device.status_code, c.code) << c.output;
    // Unclassified output is passed on as the detail. Both such rows are a single line without a
    // NOTE, so the detail equals the output exactly.
    if (c.code == "needs_attention") {
      EXPECT_EQ(device.status_detail, c.output);
    }
  }
}

// A device whose lockdown stops answering: its first time-out ends the questions, and it is not
// ready, whatever it said before.
TEST(DeviceInspection, ADeviceThatStopsAnsweringIsAskedNothingMore) {
  using Clock = std::chrono::steady_clock;
  FakeTools fake;
  fake.add_ready_device(kId, "Anna's iPhone");
  // Only ideviceinfo hangs. The name and the pairing still answer, so the inspection gets as far
  // as its first information question.
  fake.set_hanging(kId, "ideviceinfo");
  const auto started = Clock::now();
  // The last argument is the moment by which the device must have answered, two seconds after the
  // start. The six-second bound below leaves room for ending the hanging tool on a slow machine.
  auto device = inspect_connected_backup_device(std::nullopt, std::nullopt, kId, started + std::chrono::seconds(2));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(6));
  // A time-out is reported as a device with its own status, not as a failed call, so the listing
  // can still show it.
  ASSERT_TRUE(device);
  EXPECT_EQ(device->status_code, "not_responding");
  EXPECT_EQ(device->status_label, "Not responding");
  EXPECT_EQ(device->status_detail,
            "This iPhone stopped answering. Disconnect it, connect it again by USB, unlock it, and try again.");
  EXPECT_FALSE(device->ready_for_backup);
  // What was learned before the time-out is kept: the name comes from the first question, which
  // was answered.
  EXPECT_EQ(device->device_name, "Anna's iPhone");
  const std::string calls = fake.calls();
  // The log holds one line per tool call, so counting line ends counts the calls. A fourth would
  // mean that the inspection went on asking after the time-out.
  EXPECT_EQ(std::ranges::count(calls, '\n'), 3) << calls;  // the name, the pairing, one question
}

// Devices are asked side by side: one that hangs holds up the listing once, not per question, and
// the others are reported as they are.
TEST(DeviceListing, AHangingDeviceHoldsUpTheListingByOneDeadline) {
  using Clock = std::chrono::steady_clock;
  FakeTools fake;
  fake.add_ready_device(kId, "Anna's iPhone");
  // The second device hangs at its very first question, the name. That is why it appears under the
  // default name below and not as "Work".
  fake.set_hanging(kOtherId, "idevice_id");
  fake.add_ready_device(kOtherId, "Work");
  fake.set_list(fmt::format("{}\n{}\n", kId, kOtherId));
  auto started = Clock::now();
  auto devices = list_connected_backup_devices(std::nullopt, std::nullopt, started + std::chrono::seconds(2));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(6));
  ASSERT_TRUE(devices) << devices.error().display();
  ASSERT_EQ(devices->size(), 2u);
  // Results are sorted by name, not by which device finished first: "Anna's iPhone" comes before
  // "Connected iPhone".
  EXPECT_EQ((*devices)[0].device_id, kId);
  EXPECT_EQ((*devices)[0].status_code, "ready");
  EXPECT_EQ((*devices)[1].device_name, "Connected iPhone");
  EXPECT_EQ((*devices)[1].status_code, "not_responding");
  // The name question timed out, so the pairing of this device must not be asked at all.
  EXPECT_EQ(fake.calls().find(fmt::format("idevicepair -u {}", kOtherId)), std::string::npos);

  // With the program's own limits, a hanging device is listed within 20 seconds.
  fake.set_list(fmt::format("{}\n", kOtherId));
  started = Clock::now();
  devices = list_connected_backup_devices(std::nullopt, std::nullopt);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].status_code, "not_responding");
}

TEST(DeviceStatus, StorageFigures) {
  // Inputs come first, in the order compute_storage_figures takes them, then the two expected
  // results. An empty value means that the device did not report the figure, or that nothing can
  // be computed.
  struct Case {
    std::optional<std::uint64_t> disk, system, data, free;
    std::optional<std::uint64_t> used, approx;
  };
  // Used is data minus free, and approx is used minus twice the system: 100 - 40 = 60, then 60 -
  // 20 = 40. A result below zero becomes 0, as with 60 - 62. Without a data figure the capacity is
  // disk minus system: 100 - 30 = 70, and 70 - 20 = 50 used. If system is missing too, the disk
  // size serves: 100 - 20 = 80. The last row must give 0 and not a wrapped product.
  const Case cases[] = {
      {std::nullopt, 10, 100, 40, 60, 40},
      {std::nullopt, 31, 100, 40, 60, 0},
      {200, 10, 100, 150, 50, 30},                 // free above the data capacity: disk - free
      {120, 10, 100, 150, std::nullopt, std::nullopt},  // above both: nothing to estimate
      {100, 30, std::nullopt, 20, 50, 0},          // capacity from disk - system
      {100, std::nullopt, std::nullopt, 20, 80, 80},
      {100, 0xFFFFFFFFFFFFFFFFull, 100, 20, 80, 0},  // 2 x system beyond 64 bits
  };
  for (const Case& c : cases) {
    const DeviceStorageFigures figures = compute_storage_figures(c.disk, c.system, c.data, c.free);
    EXPECT_EQ(figures.device_storage_used_bytes, c.used);
    EXPECT_EQ(figures.approximate_backup_bytes, c.approx);
    // The local space required is the estimate itself, with no margin added, and it is empty when
    // the estimate is empty.
    EXPECT_EQ(figures.required_local_space_bytes, c.approx);
    // The total is the reported disk size only. In the first two rows it stays empty although a
    // data capacity of 100 is known.
    EXPECT_EQ(figures.device_storage_total_bytes, c.disk);
  }
}

// Units step by 1024. Plain bytes have no decimal, larger units have one. TB is the last unit, so
// 2 to the power of 50 prints as 1024.0 TB.
TEST(DeviceStatus, ByteSizes) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},     {1536, "1.5 KB"},
      {1ull << 20, "1.0 MB"}, {1ull << 40, "1.0 TB"}, {1ull << 50, "1024.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(DeviceNames, EchoedIdsLeadToTheNameLookupAndFailuresToTheDefault) {
  FakeTools fake;
  // Pairing fails on purpose: finding a name must not depend on it, and the inspection then ends
  // without further questions.
  fake.set_pairing(kId, "ERROR: not paired with this host", 1);
  // The echoed id (any case) is no name: ideviceinfo -s is asked.
  fake.set_name(kId, "00008110-001a2b3c4d5e801e");
  fake.set_info(kId, "DeviceName", "Work phone");
  EXPECT_EQ(inspect(fake, kId).device_name, "Work phone");
  EXPECT_NE(fake.calls().find(fmt::format("ideviceinfo -s -u {} -k DeviceName", kId)), std::string::npos);
  // The first tool still echoes the id and the second now has no answer, so the default name is
  // used and the echoed id is not shown.
  fs::remove(fake.dir() / fmt::format("info.{}.DeviceName", kId));
  EXPECT_EQ(inspect(fake, kId).device_name, "Connected iPhone");
  fs::remove(fake.dir() / fmt::format("name.{}", kId));
  EXPECT_EQ(inspect(fake, kId).device_name, "Connected iPhone");
}

// Separates an empty listing from a failed one. No output with exit code 0 and a missing usbmuxd
// both mean no devices, while the other non-zero exits become errors with a text for the user.
TEST(DeviceListing, OutcomesOfTheListingTool) {
  FakeTools fake;
  fake.set_list("", 0);
  auto none = list_connected_backup_devices(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // What the real tool prints on Linux without a device (usbmuxd runs only while one is plugged in).
  fake.set_no_usbmuxd();
  auto unplugged = list_connected_backup_devices(std::nullopt, std::nullopt);
  ASSERT_TRUE(unplugged) << unplugged.error().display();
  EXPECT_TRUE(unplugged->empty());

  // The tool's own error line becomes the message, without its line end.
  fake.set_list("ERROR: Could not get device list: usbmuxd returned -13\n", 255);
  EXPECT_EQ(list_connected_backup_devices(std::nullopt, std::nullopt).error().display(),
            "ERROR: Could not get device list: usbmuxd returned -13");

  // This phrase is recognised in mixed case and behind a NOTE line, and is replaced by advice on
  // connecting the phone. Output made only of notes, as in the next case, falls back to a fixed
  // sentence.
  fake.set_list("NOTE: scanning\nERROR: No Device Found\n", 1);
  EXPECT_EQ(list_connected_backup_devices(std::nullopt, std::nullopt).error().display(),
            "Connect your iPhone first, unlock it, and trust this Mac if prompted.");
  fake.set_list("NOTE: only\n", 1);
  EXPECT_EQ(list_connected_backup_devices(std::nullopt, std::nullopt).error().display(),
            "libimobiledevice could not list connected iPhones.");
}

TEST(DeviceListing, SortedByNameThenIdAndHostileIdsNeverReachATool) {
  FakeTools fake;
  const std::string third = "00008101-0011223344556677";
  fake.add_ready_device(kId, "Same");
  fake.add_ready_device(kOtherId, "Same");
  fake.add_ready_device(third, "Alpha");
  // Two good ids are bare lines, the third is padded with spaces that must be trimmed. The blank
  // line and the ones shaped like an option, a path and a shell command must be dropped without
  // failing the listing.
  fake.set_list(fmt::format("{}\n  {}  \n\n--help\n../../../../tmp/x-0000000000\n{}\n$(touch pwned)aaaaaaaaaaaaaaaa\n",
                            kId, kOtherId, third));
  auto devices = list_connected_backup_devices(std::nullopt, std::nullopt);
  ASSERT_TRUE(devices) << devices.error().display();
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[0].device_id, third);
  // Both are named "Same", so the id decides: 00008030 comes before 00008110, although the tool
  // listed them the other way round.
  EXPECT_EQ((*devices)[1].device_id, kOtherId);
  EXPECT_EQ((*devices)[2].device_id, kId);
  const std::string calls = fake.calls();
  EXPECT_EQ(calls.find("--help"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("../"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("pwned"), std::string::npos) << calls;

  // An id passed in directly is refused with an error, whereas the listing silently drops such
  // lines.
  auto refused = inspect_connected_backup_device(std::nullopt, std::nullopt, "-u ../../x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), std::string(kInvalidDeviceIdText));
}

TEST(DeviceListing, MissingToolsFailTheListing) {
  TempDir empty = *TempDir::create();
  // Neither place may offer a tool: the variable has no value and PATH points at an empty folder.
  // The listing must then fail, and not report that no devices are connected.
  testing::ScopedEnv tool_dir("CORVANE_LIBIMOBILEDEVICE_BIN_DIR", std::nullopt);
  testing::ScopedEnv path("PATH", empty.path().string());
  auto listed = list_connected_backup_devices(std::nullopt, std::nullopt);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, MacosBackupError::Kind::DeviceQuery);
  EXPECT_TRUE(listed.error().display().starts_with("Corvane could not find its bundled iPhone backup tools."));
}

}  // namespace
}  // namespace corvane::device_backup
