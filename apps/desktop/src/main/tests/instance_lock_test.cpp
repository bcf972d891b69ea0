// One Corvane per data folder: the lock of the data folder, taken twice.
#include "corvane/main/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "corvane/common/temp_dir.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, ASecondTakerOfTheSameFolderIsToldThatCorvaneRuns) {
  TempDir temp = *TempDir::create("instance-lock-");
  const fs::path data = temp.path() / "share" / "com.corvane.desktop";

  auto first = take_instance_lock(data);
  ASSERT_TRUE(first) << first.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_NE(::fcntl(first->descriptor(), F_GETFD) & FD_CLOEXEC, 0) << "no program we start may keep the lock";

  // The lock belongs to the open file, so even a second taker in this process is refused.
  auto second = take_instance_lock(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().already_running);
  EXPECT_EQ(second.error().message, "Corvane is already running");
  EXPECT_TRUE(take_instance_lock(temp.path() / "other")) << "another data folder is another Corvane";

  *first = InstanceLock();
  EXPECT_TRUE(take_instance_lock(data)) << "free again once the first is gone";
}

TEST(InstanceLock, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  TempDir temp = *TempDir::create("instance-lock-");
  const fs::path data = temp.path() / "data";
  fs::create_directories(data);
  fs::create_symlink(temp.path() / "elsewhere", data / kInstanceLockFileName);
  auto taken = take_instance_lock(data);
  ASSERT_FALSE(taken);
  EXPECT_FALSE(taken.error().already_running);
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere"));
}

}  // namespace
}  // namespace corvane::app
