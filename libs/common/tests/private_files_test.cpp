/*
 * Checks on a real temporary directory that new private folders get mode 0700 under several
 * file-creation masks while an existing parent keeps its mode, and that an existing file can be
 * narrowed to 0600.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "corvane/common/private_files.hpp"
#include "corvane/common/temp_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The process's file-creation mask for the length of a test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

TEST(PrivateFiles, FoldersAreMadeForTheUserAloneWhateverTheMaskAndExistingOnesStayAsTheyAre) {
  TempDir dir = TempDir::create().value();
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms(0755));
  // Mask 0277 takes even the owner's write bit: a plain mkdir with 0700 would give 0500, and an
  // ordinary user could make nothing inside. The mask's decimal value names the folder (022 gives
  // m18), so each round starts with folders that do not exist yet.
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    ScopedUmask scoped(mask);
    const fs::path deep = dir / "shared" / ("m" + std::to_string(mask)) / "b" / "c";
    auto made = create_private_directories(deep);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_TRUE(*made);
    for (const fs::path& folder : {deep, deep.parent_path(), deep.parent_path().parent_path()}) {
      EXPECT_EQ(mode_of(folder), fs::perms(0700)) << folder;
    }
    EXPECT_EQ(mode_of(dir / "shared"), fs::perms(0755));
    EXPECT_FALSE(create_private_directories(deep).value()) << "a second call makes nothing";
  }
  std::ofstream(dir / "file") << "x";
  // A regular file in the middle of the path has to come back as an error.
  EXPECT_EQ(create_private_directories(dir / "file" / "below").error(), std::errc::not_a_directory);

  std::ofstream(dir / "report") << "x";
  fs::permissions(dir / "report", fs::perms(0644));
  ASSERT_TRUE(make_file_private(dir / "report").has_value());
  EXPECT_EQ(mode_of(dir / "report"), fs::perms(0600));
}

}  // namespace
}  // namespace corvane
