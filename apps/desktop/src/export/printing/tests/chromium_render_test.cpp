// The PDF renderer with the real browser (Debian's chromium): paper size, footer, relative images,
// a document read in several pieces, and nothing of the browser left afterwards; no port open
// while it prints, and a browser that ends with the process that started it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/core/version.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"
#include "render_checks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::report;
using namespace corvane::report::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// Chromium's own temporary folder goes where TMPDIR says, for as long as an instance lives.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    fs::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

PdfRenderOptions chromium_options(const fs::path& profiles) {
  PdfRenderOptions options;
  BrowserSearchInputs search;
  search.application_paths = {};
  search.path_variable = "/usr/bin";
  options.browser_search = search;
  options.profile_parent = profiles;
  return options;
}

// A 1 x 1 PNG.
constexpr unsigned char kPixel[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                                    0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08,
                                    0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xdd, 0x8d,
                                    0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A 1024 x 768 picture of noise as an uncompressed BMP: no compression makes it smaller, so the
// printed document spans more than two of the pieces it is read from the browser in.
constexpr int kNoiseWidth = 1024;
constexpr int kNoiseHeight = 768;

std::string noise_bmp() {
  const std::uint32_t pixels = kNoiseWidth * kNoiseHeight * 3;  // rows of 3,072 bytes need no padding
  std::string bmp = "BM";
  const auto put = [&bmp](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(54 + pixels, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(kNoiseWidth, 4);
  put(kNoiseHeight, 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(pixels, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  std::uint64_t state = 35;
  for (std::uint32_t i = 0; i < pixels; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    bmp += static_cast<char>(state >> 56);
  }
  return bmp;
}

std::string run(const std::vector<std::string>& argv) {
  auto outcome = corvane::run_process(argv);
  if (!outcome || !outcome->succeeded()) return {};
  return outcome->stdout_text;
}

std::string fixture_page(const std::string& paper) {
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><style>@page { size: " + paper +
                     "; } body { font: 14px sans-serif; } p { margin: 0 0 12px; }</style></head><body>"
                     "<h1>Fixture report</h1><img src=\"media/pixel.png\" width=\"40\" height=\"40\" alt=\"pixel\">"
                     "<img src=\"media/noise.bmp\" width=\"512\" height=\"384\" alt=\"noise\">";
  for (int i = 1; i <= 120; ++i) page += "<p>Message number " + std::to_string(i) + "</p>";
  return page + "</body></html>";
}

TEST(ChromiumRender, PrintsTheFixtureOnItsPaperWithTheFooterAndLeavesNothingBehind) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  auto dir = corvane::TempDir::create();
  ASSERT_TRUE(dir);

  struct Case {
    std::string paper;
    double width;  // points
    double height;
  };
  for (const Case& c : {Case{"A4", 595.28, 841.89}, Case{"letter", 612, 792}}) {
    SCOPED_TRACE(c.paper);
    const fs::path export_dir = *dir / ("export " + c.paper);
    const fs::path profiles = *dir / ("profiles-" + c.paper);
    fs::create_directories(export_dir / "media");
    std::ofstream(export_dir / "media/pixel.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kPixel), sizeof kPixel);
    std::ofstream(export_dir / "media/noise.bmp", std::ios::binary) << noise_bmp();
    std::ofstream(export_dir / "_pdf-source.html") << fixture_page(c.paper);

    const ScopedTmpdir browser_tmp(*dir / ("tmp-" + c.paper));
    PdfRenderOptions options = chromium_options(profiles);
    int browser = -1;
    options.on_browser_started = [&](int pid) { browser = pid; };
    auto artifact = render_pdf_document(export_dir / "_pdf-source.html", export_dir / "report.pdf", nullptr, options);
    ASSERT_TRUE(artifact) << artifact.error().display();
    EXPECT_EQ(artifact->path, export_dir / "report.pdf");
    EXPECT_GT(fs::file_size(export_dir / "report.pdf"), 2 * kPdfReadPiece);

    const std::string info = run({"pdfinfo", (export_dir / "report.pdf").string()});
    std::smatch pages;
    ASSERT_TRUE(std::regex_search(info, pages, std::regex("Pages:\\s+(\\d+)"))) << info;
    const int page_count = std::stoi(pages[1]);
    EXPECT_GE(page_count, 2);
    std::smatch size;
    ASSERT_TRUE(std::regex_search(info, size, std::regex("Page size:\\s+([0-9.]+) x ([0-9.]+) pts"))) << info;
    // Chromium rounds the paper to whole CSS pixels.
    EXPECT_NEAR(std::stod(size[1]), c.width, 0.5);
    EXPECT_NEAR(std::stod(size[2]), c.height, 0.5);

    const std::string text = run({"pdftotext", "-layout", (export_dir / "report.pdf").string(), "-"});
    EXPECT_THAT(text, HasSubstr("Page 1 of " + std::to_string(page_count)));
    EXPECT_THAT(text, HasSubstr("Page " + std::to_string(page_count) + " of " + std::to_string(page_count)));
    EXPECT_THAT(text, HasSubstr("Generated by Corvane v" + std::string(corvane::app::kVersion)));
    EXPECT_THAT(text, HasSubstr("Message number 120"));
    // The image next to the page loads without any file-access switch.
    const std::string images = run({"pdfimages", "-list", (export_dir / "report.pdf").string()});
    EXPECT_THAT(images, HasSubstr("image       1     1")) << images;
    EXPECT_THAT(images, HasSubstr("image    1024   768")) << images;

    ASSERT_GT(browser, 0);
    EXPECT_TRUE(group_is_gone(browser)) << "browser processes are left in group " << browser;
    EXPECT_TRUE(folder_is_empty(profiles)) << "the profile folder is left";
    EXPECT_TRUE(folder_is_empty(*dir / ("tmp-" + c.paper))) << "the browser's temporary folder is left";
  }
}

// Any local account could drive a browser that listens on a TCP port. While Chromium prints, its
// processes listen on none, and the one local socket they listen on lies in a folder only we may
// enter.
TEST(ChromiumRender, NoProcessOfTheBrowserListensOnAPortWhileItPrints) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  auto dir = corvane::TempDir::create();
  ASSERT_TRUE(dir);

  // The check itself finds a port that is listened on: one of this process.
  {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    bool seen = false;
    for (const Listener& found : listeners_of_group(::getpgrp())) seen = seen || found.tcp;
    ::close(listener);
    ASSERT_TRUE(seen) << "the listener check does not see a listening TCP socket";
  }

  const fs::path export_dir = *dir / "export";
  fs::create_directories(export_dir / "media");
  std::ofstream(export_dir / "media/pixel.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(kPixel), sizeof kPixel);
  std::ofstream(export_dir / "_pdf-source.html") << fixture_page("A4");
  const ScopedTmpdir browser_tmp(*dir / "tmp");
  PdfRenderOptions options = chromium_options(*dir / "profiles");
  std::atomic<int> browser{-1};
  options.on_browser_started = [&](int pid) { browser = pid; };

  // Looked at every 20 ms from the browser's start to the end of the render. A local socket must
  // have a name (an abstract one anyone may reach) in a folder of ours nobody else may enter.
  std::atomic<bool> rendering{true};
  int looks_at_a_running_browser = 0;
  std::vector<std::string> reachable;
  std::thread watcher([&] {
    while (rendering) {
      if (const int group = browser; group > 0 && !live_group_members(group).empty()) {
        ++looks_at_a_running_browser;
        for (const Listener& found : listeners_of_group(group)) {
          struct stat folder {};
          const bool private_folder = !found.tcp && found.where.starts_with("/") &&
                                      ::stat(fs::path(found.where).parent_path().c_str(), &folder) == 0 &&
                                      folder.st_uid == ::geteuid() && (folder.st_mode & 0077) == 0;
          // A folder removed since the socket was listed is no way in either.
          if (!private_folder && (found.tcp || fs::exists(fs::path(found.where).parent_path()))) {
            reachable.push_back((found.tcp ? "" : "local socket ") + found.where);
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto artifact = render_pdf_document(export_dir / "_pdf-source.html", export_dir / "report.pdf", nullptr, options);
  rendering = false;
  watcher.join();
  ASSERT_TRUE(artifact) << artifact.error().display();
  EXPECT_GT(looks_at_a_running_browser, 0);
  EXPECT_TRUE(reachable.empty()) << "the browser listens on " << reachable.front();
}

// A kill -9 of the process that started the browser closes that process's ends of the browser's
// pipes, and the browser quits on its own, here in the middle of a page that never finishes
// loading. What is left (the profile folder) goes at the next start.
TEST(ChromiumRender, TheBrowserEndsWhenTheProcessThatStartedItIsKilled) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  auto dir = corvane::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path page = *dir / "_pdf-source.html";
  std::ofstream(page) << "<!doctype html><p>never ready</p><script>for (;;) {}</script>";
  const fs::path profiles = *dir / "profiles";
  const fs::path browser_tmp = *dir / "tmp";
  fs::create_directories(browser_tmp);

  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  const pid_t renderer = ::fork();
  ASSERT_GE(renderer, 0);
  if (renderer == 0) {
    ::close(started[0]);
    ::setenv("TMPDIR", browser_tmp.c_str(), 1);
    PdfRenderOptions options = chromium_options(profiles);
    options.on_browser_started = [&](int pid) {
      if (::write(started[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) ::_exit(4);
    };
    (void)render_pdf_document(page, *dir / "report.pdf", nullptr, options);
    ::_exit(3);  // the render must never end by itself here
  }
  ::close(started[1]);
  int browser = -1;
  pollfd ready{started[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the browser did not start";
  ASSERT_EQ(::read(started[0], &browser, sizeof browser), static_cast<ssize_t>(sizeof browser));
  ::close(started[0]);
  // Until the browser runs with its helpers, and a little longer, so that the render is inside
  // the protocol when it is killed.
  for (int i = 0; i < 3000 && live_group_members(browser).size() < 3; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(live_group_members(browser).empty()) << "the browser ended before its parent was killed";

  ::kill(renderer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(renderer, &status, 0), renderer);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the render ended by itself with status " << WEXITSTATUS(status);
  // Chromium quits within a second here; the bound allows for a loaded machine.
  const bool gone = group_is_gone(browser, 30s);
  if (!gone) ::kill(-browser, SIGKILL);
  EXPECT_TRUE(gone) << "the browser outlived the process that started it";

  EXPECT_EQ(remove_abandoned_pdf_profiles(profiles), 1u);
  EXPECT_TRUE(folder_is_empty(profiles));
  EXPECT_TRUE(folder_is_empty(browser_tmp)) << "the browser's temporary folder is left";
}

}  // namespace
