// An encrypted import killed (SIGKILL, no clean-up of any kind) while it holds the decrypted
// Manifest.db and sms.db leaves nothing decrypted readable on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "corvane/sms_ingest/pipeline.hpp"
#include "encrypted_test_support.hpp"

namespace corvane::sms_ingest::encrypted_backup {
namespace {

namespace fs = std::filesystem;
using testing::EncryptedBackupTest;

constexpr const char* kPassword = " Pässwort 1 ";
constexpr const char* kLibraryKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The files of the process `pid` that live in `folder` but have no name there any more.
std::vector<std::string> unnamed_files_held(pid_t pid, const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec) continue;
    const std::string text = target.string();
    if (text.starts_with(folder.string() + "/") && text.ends_with(" (deleted)")) out.push_back(text);
  }
  return out;
}

// Files anywhere below `root` that start like a plaintext SQLite database.
std::vector<std::string> plaintext_databases(const fs::path& root) {
  static constexpr std::string_view kHeader("SQLite format 3\0", 16);
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::array<char, 16> head{};
    in.read(head.data(), head.size());
    if (std::string_view(head.data(), static_cast<std::size_t>(in.gcount())) == kHeader) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

using KilledEncryptedImport = EncryptedBackupTest;

TEST_F(KilledEncryptedImport, LeavesNothingDecryptedOnDisk) {
  generate_twin("twin", {"--only-sms", "--no-plain"});
  struct Case {
    const char* name;
    std::function<bool(const IngestProgress&)> stop_here;
  };
  const Case cases[] = {
      // sms.db has just been written in full (it is smaller than one chunk).
      {"decrypting sms.db", [](const IngestProgress& p) { return p.stage == "decrypting_sms_db" && p.detail; }},
      // Deep in the library transaction, both copies open.
      {"importing messages", [](const IngestProgress& p) { return p.stage == "importing_messages"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = root_ / "data" / c.name;
    std::array<int, 2> pipe_fds{};
    ASSERT_EQ(::pipe(pipe_fds.data()), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      IngestRequest request{.backup_path = (root_ / "twin" / "encrypted").string(),
                            .library_db_path = data / "library.sqlite3",
                            .retained_media_root = data / "retained-media",
                            .library_key = kLibraryKey};
      const ProgressCallback stop = [&](const IngestProgress& p) {
        if (!c.stop_here(p)) return;
        if (::write(pipe_fds[1], "s", 1) != 1) ::_exit(4);
        for (;;) ::pause();  // until killed
      };
      (void)ingest_backup_with_password_and_progress_cancellable(std::move(request), kPassword, nullptr, stop);
      ::_exit(3);  // the import ended without reaching the point
    }
    ::close(pipe_fds[1]);
    pollfd ready{pipe_fds[0], POLLIN, 0};
    char stopped = 0;
    const bool reached = ::poll(&ready, 1, 120'000) == 1 && ::read(pipe_fds[0], &stopped, 1) == 1 && stopped == 's';
    ::close(pipe_fds[0]);
    if (reached) {
      // The decrypted Manifest.db and sms.db exist right now, and have no name.
      EXPECT_GE(unnamed_files_held(child, tmp_).size(), 2u);
      EXPECT_TRUE(fs::is_empty(tmp_)) << ::testing::PrintToString(plaintext_databases(tmp_));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(reached) << "the import never reached the point to be killed at";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_TRUE(fs::is_empty(tmp_));
    // Nothing anywhere (library, its journal, folders) is a readable database: the library and its
    // journal are encrypted, and the backup's own files are too.
    EXPECT_EQ(plaintext_databases(root_.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace corvane::sms_ingest::encrypted_backup
