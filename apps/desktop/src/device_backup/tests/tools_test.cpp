/*
 * Exercises the path from finding the four command-line tools, through running them, to turning
 * their output into values. The search tests build folders of small shell scripts and steer the
 * lookup through environment variables, so nothing depends on what the machine has installed. The
 * run tests start real processes and use /proc, which ties them to Linux. The text and pipe tests
 * feed the parsing and reading steps directly, with rows or bytes chosen at the edges of what is
 * accepted.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "corvane/device_backup/tools.hpp"
#include "corvane/test_support/fake_tools.hpp"

namespace corvane::device_backup {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::ScopedEnv;
using testing::write_script;

// The same name appears in the error text that the missing-tools test compares word for word, so a
// rename must change both.
constexpr const char* kToolVar = "CORVANE_LIBIMOBILEDEVICE_BIN_DIR";

// The search settles each tool separately: one unusable entry in the tool folder does not send the
// other tools to PATH. Here three come from PATH and idevicepair still comes from the tool folder.
TEST(ToolSearch, LaterCandidatesFillWhatTheToolFolderLacksAndOnlyRunnableFilesCount) {
  TempDir override_dir = *TempDir::create();
  TempDir path_dir = *TempDir::create();
  // In the tool folder: a folder named idevice_id, a non-executable ideviceinfo, a link to a good
  // idevicepair, and no idevicebackup2 at all.
  fs::create_directory(override_dir / "idevice_id");
  test_support::write_file(override_dir / "ideviceinfo", "#!/bin/sh\n");
  ::chmod((override_dir / "ideviceinfo").c_str(), 0644);
  write_script(path_dir / "real-pair", "#!/bin/sh\n");
  // The target has another name and PATH gets no idevicepair, so this link is the only way to find
  // that tool. The expected result is the link's own path, not the file it points to.
  fs::create_symlink(path_dir / "real-pair", override_dir / "idevicepair");
  for (const char* tool : {"idevice_id", "ideviceinfo", "idevicebackup2"}) write_script(path_dir / tool, "#!/bin/sh\n");

  ScopedEnv tool_dir(kToolVar, override_dir.path().string());
  ScopedEnv path("PATH", path_dir.path().string());
  auto tools = discover_tool_paths(std::nullopt);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_EQ(tools->idevice_id, path_dir / "idevice_id");
  EXPECT_EQ(tools->ideviceinfo, path_dir / "ideviceinfo");
  EXPECT_EQ(tools->idevicepair, override_dir / "idevicepair");
  EXPECT_EQ(tools->idevicebackup2, path_dir / "idevicebackup2");
}

TEST(ToolSearch, AnEmptyToolFolderVariableCountsAsUnset) {
  // With the empty value taken literally, the bare name would be found in the working folder.
  TempDir work = *TempDir::create();
  TempDir path_dir = *TempDir::create();
  write_script(work / "idevice_id", "#!/bin/sh\n");
  write_script(path_dir / "idevice_id", "#!/bin/sh\n");
  const fs::path previous = fs::current_path();
  fs::current_path(work.path());
  ScopedEnv tool_dir(kToolVar, std::string());
  ScopedEnv path("PATH", path_dir.path().string());
  const auto found = resolve_tool(std::nullopt, "idevice_id");
  // The working folder belongs to the whole process. It is put back before the first ASSERT,
  // because a failing ASSERT returns at once and would leave later tests running in a temporary
  // folder.
  fs::current_path(previous);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, path_dir / "idevice_id");
}

TEST(ToolSearch, MissingToolsAreNamedTogetherInOrder) {
  TempDir empty = *TempDir::create();
  ScopedEnv tool_dir(kToolVar, std::nullopt);
  ScopedEnv path("PATH", empty.path().string());
  // The folder passed in is empty too, so the argument, the variable and PATH all yield nothing
  // and the error has to list all four tools.
  auto tools = discover_tool_paths(empty.path());
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error(),
            "Corvane could not find its bundled iPhone backup tools. Missing: idevice_id, ideviceinfo, idevicepair, "
            "idevicebackup2. Reinstall the app or set CORVANE_LIBIMOBILEDEVICE_BIN_DIR to a libimobiledevice bin "
            "directory for development.");
}

TEST(ToolOutputText, FirstSignificantLine) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> line;
  };
  // In the first row the NOTE line, the "Usage:" line and the blank line are passed over, and the
  // fourth line comes back trimmed. The "Usage is printed below" row shows that the colon matters:
  // without it the line counts as an answer.
  const Case cases[] = {
      {"NOTE: a note\nUsage: idevicepair\n\n   the answer  \nlater", "the answer"},
      {"NOTE: x\r\n  \r\nUsage: y\n", std::nullopt},
      {"", std::nullopt},
      {"Usage is printed below\n", "Usage is printed below"},
      {"\n\nSUCCESS: Validated\r\n", "SUCCESS: Validated"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_significant_line(c.text), c.line) << c.text;
}

TEST(ToolOutputText, UnsignedDeviceValues) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // The last two values are the largest 64-bit number and one more: the first parses, the second
  // gives no value instead of wrapping round to 0.
  const Case cases[] = {
      {"+123", 123},  {"123  ", 123},         {"-5", std::nullopt},
      {"12a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_device_u64(c.text), c.value) << c.text;
}

TEST(ToolOutputText, DeviceIdsAreCheckedBeforeUse) {
  EXPECT_TRUE(is_valid_device_id("00008110-001A2B3C4D5E801E"));
  EXPECT_TRUE(is_valid_device_id("0123456789abcdef0123456789abcdef01234567"));
  // The accepted ids above have 25 and 40 characters; the second and the seventh entries here have
  // 19 and 65. The others fail by content: a leading dash would read as an option to the tool, and
  // slashes or dots could lead out of a folder.
  const std::string_view hostile_ids[] = {
      "", "0123456789abcdef012", "--help-0123456789abcdef", "../../../../etc/passwd00", "0123456789abcdef0123/..",
      "0123456789abcdef 0123456", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0",
      "g123456789abcdef01234567"};
  for (std::string_view hostile : hostile_ids) {
    EXPECT_FALSE(is_valid_device_id(hostile)) << hostile;
  }
}

TEST(ToolRuns, RunInTheirOwnGroupWithNoInputAndAreKilledWholeAtTheTimeLimit) {
  TempDir dir = *TempDir::create();
  // Field 5 of the stat file is the process group. When it equals the shell's own pid, the tool
  // leads a group of its own, and a signal to that group reaches its helpers without touching the
  // test.
  write_script(dir / "probe", R"sh(#!/bin/sh
echo "stdin=$(readlink /proc/self/fd/0)"
echo "pid=$$ pgid=$(cut -d' ' -f5 /proc/$$/stat)"
)sh");
  auto probe = run_tool(dir / "probe", {});
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->success);
  EXPECT_NE(probe->stdout_text.find("stdin=/dev/null"), std::string::npos) << probe->stdout_text;
  const std::size_t pid_at = probe->stdout_text.find("pid=") + 4;
  const std::string pid = probe->stdout_text.substr(pid_at, probe->stdout_text.find(' ', pid_at) - pid_at);
  EXPECT_NE(probe->stdout_text.find("pgid=" + pid), std::string::npos) << probe->stdout_text;

  // A tool that hangs, with a helper of its own: both end at the limit.
  write_script(dir / "hang", R"sh(#!/bin/sh
sleep 30 &
echo $! > "$(dirname "$0")/helper.pid"
echo "NOTE: waiting"
wait
)sh");
  const auto started = std::chrono::steady_clock::now();
  auto hung = run_tool(dir / "hang", {}, std::chrono::milliseconds(400));
  ASSERT_TRUE(hung);
  // The helper inherits the tool's output pipes. Were only the shell killed, a reader waiting for
  // the end of output could wait out the 30-second sleep, far beyond this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Reaching the limit is still a result, with success false and the reason in stderr_text. Only a
  // tool that cannot be started, as with "absent" below, gives an error.
  EXPECT_FALSE(hung->success);
  EXPECT_EQ(hung->stderr_text, "ERROR: hang did not answer within 0.4 seconds.");
  const pid_t helper = std::stoi(test_support::read_file(dir / "helper.pid"));
  EXPECT_FALSE(testing::still_running(helper)) << "the helper outlived its tool";

  auto missing = run_tool(dir / "absent", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, MacosBackupError::Kind::Filesystem);
}

TEST(ToolRuns, DeviceValuesComeOnlyFromSuccessfulRuns) {
  FakeTools fake;
  const std::string id = "00008110-001A2B3C4D5E801E";
  fake.set_info(id, "DeviceName", "NOTE: cached\nAnna's iPhone");
  EXPECT_EQ(read_device_value(fake.dir() / "ideviceinfo", id, std::nullopt, "DeviceName"), "Anna's iPhone");
  // "ERROR: Device ... not found!" on stdout with exit 255 is no value.
  EXPECT_EQ(read_device_value(fake.dir() / "ideviceinfo", id, std::nullopt, "ProductType"), std::nullopt);
  fake.set_info(id, "TotalDiskCapacity", "+256000");
  EXPECT_EQ(read_device_u64_value(fake.dir() / "ideviceinfo", id, "TotalDiskCapacity"), 256000u);
  // The output 42 would parse as a number, so the missing value can only come from exit status 3.
  write_script(fake.dir() / "ideviceinfo", "#!/bin/sh\necho 42\nexit 3\n");
  EXPECT_EQ(read_device_u64_value(fake.dir() / "ideviceinfo", id, "TotalDiskCapacity"), std::nullopt);
}

TEST(PipeReaders, DecodeInvalidUtf8AsReplacementCharacters) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::optional<PipeReader> reader = spawn_pipe_reader(fds[0]);
  const std::string bytes = "  ok \xff\xfe end \n";
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // The reader sees the end of its input only once the write end is closed, so the close has to
  // come before this join. Each of the two invalid bytes becomes its own U+FFFD (EF BF BD), and
  // the outer spaces and newline are trimmed.
  EXPECT_EQ(join_pipe_reader(reader), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  std::optional<PipeReader> none;
  EXPECT_EQ(join_pipe_reader(none), "");
}

// A backup of many files prints a line for each: only the tail, where the failure is, is kept.
TEST(PipeReaders, KeepOnlyTheLastLinesOfALongOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::optional<PipeReader> reader = spawn_pipe_reader(fds[0]);
  // A pipe holds far less than 20 MiB, so these writes block until the reader drains them; a
  // thread of their own leaves the test free to join the reader.
  std::thread writer([fd = fds[1]] {
    const std::string line = "Receiving files: \xc3\xa9tape 0123456789 abcdefghijklmnopqrstuvwxyz\n";
    std::string chunk;
    while (chunk.size() < 1024 * 1024) chunk += line;
    for (int i = 0; i < 20; ++i) {  // 20 MiB
      // A write to a pipe may take only part of the bytes, so `at` advances by what was accepted
      // and the rest is sent again.
      for (std::size_t at = 0; at < chunk.size();) {
        const ssize_t put = ::write(fd, chunk.data() + at, chunk.size() - at);
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
      }
    }
    const std::string end = "ERROR: Could not receive from mobilebackup2 (-4)\nBackup Failed.\n";
    (void)!::write(fd, end.data(), end.size());
    ::close(fd);
  });
  const std::string text = join_pipe_reader(reader);
  writer.join();
  EXPECT_LE(text.size(), kBackupOutputTailBytes);
  // The lower bound shows that the tail is really filled, not cut down to the last few lines.
  EXPECT_GT(text.size(), kBackupOutputTailBytes / 2);
  EXPECT_TRUE(text.starts_with("Receiving files: \xc3\xa9tape")) << text.substr(0, 80);  // a whole line
  EXPECT_TRUE(text.ends_with("ERROR: Could not receive from mobilebackup2 (-4)\nBackup Failed."));
  // The two-byte "é" in each line makes a cut inside a character visible: the stray half would
  // decode to U+FFFD.
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);  // no character cut in half
}

}  // namespace
}  // namespace corvane::device_backup
