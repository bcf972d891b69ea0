#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "corvane/device_backup/backup_run.hpp"
#include "corvane/device_backup/tool_group_record.hpp"
#include "corvane/test_support/fake_tools.hpp"

extern char** environ;

namespace corvane::device_backup {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A program in a process group of its own with a helper in the group, as a backup tool left
// running: its leader and the helper's id.
struct Group {
  pid_t leader = -1;
  pid_t helper = -1;
};

Group start_group(const fs::path& dir) {
  const std::string script = fmt::format("sleep 60 & echo $! > '{}'; wait", (dir / "helper.pid").string());
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  Group group;
  ::posix_spawn(&group.leader, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  for (int i = 0; i < 500 && group.helper <= 0; ++i) {
    const std::string text = test_support::read_file(dir / "helper.pid");
    if (!text.empty() && text.back() == '\n') group.helper = std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return group;
}

void end_group(const Group& group) {
  ::kill(-group.leader, SIGKILL);
  ::waitpid(group.leader, nullptr, 0);
}

// A process that has ended and been reaped: its id names nothing (or, later, something else).
pid_t ended_process() {
  const char* argv[] = {"/bin/true", nullptr};
  pid_t pid = -1;
  ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(LeftoverTools, OnlyTheRecordedProgramOfAnEndedOwnerIsStopped) {
  TempDir dir = *TempDir::create();
  const Group group = start_group(dir.path());
  ASSERT_GT(group.helper, 0);
  const auto started = process_start_ticks(group.leader);
  ASSERT_TRUE(started);

  const fs::path file = dir / kToolGroupRecordName;
  ASSERT_TRUE(write_tool_group_record(file, group.leader, dir / "job.log"));
  auto record = read_tool_group_record(file);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->group, group.leader);
  EXPECT_EQ(record->started, *started);
  EXPECT_EQ(record->owner, ::getpid());
  EXPECT_EQ(record->job_log, dir / "job.log");
  EXPECT_FALSE(record->boot_id.empty());

  // This process wrote it and still runs: the tool is its own, not a leftover.
  EXPECT_EQ(stop_leftover_tool_group(*record), LeftoverTool::OwnerRuns);
  EXPECT_TRUE(testing::still_running(group.helper));

  // Another start time or another boot: the number names another program now.
  ToolGroupRecord other = *record;
  other.owner = ended_process();
  other.started = *started + 1;
  EXPECT_EQ(stop_leftover_tool_group(other), LeftoverTool::None);
  other.started = *started;
  other.boot_id = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(stop_leftover_tool_group(other), LeftoverTool::None);
  EXPECT_TRUE(testing::still_running(group.helper));

  // Its owner has ended: the whole group goes.
  record->owner = ended_process();
  EXPECT_EQ(stop_leftover_tool_group(*record), LeftoverTool::Stopped);
  ::waitpid(group.leader, nullptr, 0);
  EXPECT_FALSE(testing::still_running(group.helper));
  EXPECT_EQ(stop_leftover_tool_group(*record), LeftoverTool::None);  // nothing left to stop
  end_group(group);

  EXPECT_FALSE(read_tool_group_record(dir / "absent"));
  test_support::write_file(dir / "damaged", "group=-1\nstarted=12\n");
  EXPECT_FALSE(read_tool_group_record(dir / "damaged"));
}

// The run notes the tool's group while the tool runs, and only then.
TEST(LeftoverTools, TheBackupRunRecordsItsToolWhileItRuns) {
  testing::FakeTools fake;
  fake.set_backup_script("mkdir -p \"$5/$2\"\nwhile true; do sleep 1; done\n");
  TempDir dir = *TempDir::create();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto cell = std::make_shared<ToolProcessCell>();
  const fs::path file = dir / kToolGroupRecordName;
  cell->set_record_file(file, dir / "job.log");
  auto running = std::async(std::launch::async, [&] {
    return run_backup_to_temporary_home(dir / "home", "00008110-001A2B3C4D5E801E", std::nullopt, cancel, cell, {});
  });
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (cell->current() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t tool = cell->current();
  ASSERT_NE(tool, 0);
  auto record = read_tool_group_record(file);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->group, tool);
  EXPECT_EQ(record->started, process_start_ticks(tool));
  cancel->store(true);
  ASSERT_FALSE(running.get());
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace corvane::device_backup
