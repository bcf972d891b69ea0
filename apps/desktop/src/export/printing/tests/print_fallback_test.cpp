// The print-window fallback against a stand-in shell that answers the way each case needs, from
// its own thread as the main thread would.
#include "corvane/export_printing/print_fallback.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/common/temp_dir.hpp"
#include "corvane/export_printing/file_url.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::report;
using namespace std::chrono_literals;
using corvane::app::PrintWindowAnswer;
using corvane::app::PrintWindowError;
using corvane::app::PrintWindowRequest;
using ::testing::StartsWith;

// Checks how open_macos_pdf_print_dialog turns a shell's answer into success or an error text, and
// how long it waits for that answer. A handle that does not override open_print_window serves as
// an application without windows. The shell built on it records each request and answers from a
// second thread, because the caller blocks while it waits. The behaviour chosen for it decides
// whether the answer arrives, arrives twice, is dropped or comes after the limit. That thread uses
// the shell's members, so the destructor wakes and joins it before they go.
class NoWindows : public corvane::app::AppHandle {
 public:
  std::expected<fs::path, std::string> app_data_dir() const override { return fs::path("/nonexistent"); }
  std::expected<fs::path, std::string> resource_dir() const override { return fs::path("/nonexistent"); }
  bool emit(std::string_view, const corvane::Json&) override { return true; }
  bool show_and_focus_window(std::string_view) override { return false; }
  void request_restart() override {}
};

// What the stand-in shell does with a print window.
enum class Shell { Prints, CannotBuild, CannotPrint, ClosedBeforeLoad, NeverAnswers, CannotSchedule, AnswersTwice };

// Good for one window each: a second request would assign to a thread that is still joinable,
// which ends the program.
class StandInShell : public NoWindows {
 public:
  explicit StandInShell(Shell behaviour) : behaviour_(behaviour) {}
  ~StandInShell() override {
    // The wake-up must come before the join, or a thread held in NeverAnswers would be waited for
    // without end. No thread exists when no window was asked for or scheduling was refused.
    give_up_waiting();
    if (main_thread_.joinable()) main_thread_.join();
  }

  // The caller has stopped waiting: a shell that never answers answers now, too late.
  void give_up_waiting() {
    {
      // Set under the mutex so that the change cannot slip in between the waiting thread's check
      // and its sleep. The flag stays set, so a thread that starts waiting later goes straight on,
      // and a second call does no harm.
      std::lock_guard lock(mutex_);
      caller_gone_ = true;
    }
    caller_gone_changed_.notify_all();
  }

  std::expected<void, std::string> open_print_window(PrintWindowRequest request, PrintWindowAnswer answer) override {
    // Stored on the caller's thread before the second one starts, so the tests can read it without
    // a lock.
    requests.push_back(request);
    if (behaviour_ == Shell::CannotSchedule) return std::unexpected(std::string("the event loop has ended"));
    // The lambda is mutable because dropping or moving the answer changes the captured object.
    main_thread_ = std::thread([this, answer = std::move(answer)]() mutable {
      // Gives the caller time to be waiting before the answer comes.
      std::this_thread::sleep_for(50ms);
      switch (behaviour_) {
        case Shell::Prints:
          return answer({});
        case Shell::CannotBuild:
          return answer(std::unexpected(PrintWindowError{PrintWindowError::Stage::Window, "no display"}));
        case Shell::CannotPrint:
          return answer(std::unexpected(PrintWindowError{PrintWindowError::Stage::Print, "no printer backend"}));
        case Shell::ClosedBeforeLoad:
          // Releases the answer without calling it. The caller has to notice that none can come
          // any more and report that, not sit out its limit.
          answer = nullptr;  // the window went away, and its page-load handler with it
          return;
        case Shell::NeverAnswers: {
          // Held past the caller's wait, however long the caller takes to notice, then answered.
          std::unique_lock lock(mutex_);
          caller_gone_changed_.wait(lock, [this] { return caller_gone_; });
          // By now the caller has returned from its wait, so a late answer must not depend on
          // anything that lived only during the call. The member keeps the answer alive until the
          // shell goes.
          kept_ = std::move(answer);
          return kept_({});
        }
        case Shell::AnswersTwice:
          // The first answer counts: the table below expects this error's text, and the success
          // that follows must not replace it.
          answer(std::unexpected(PrintWindowError{PrintWindowError::Stage::Window, "first"}));
          return answer({});
        case Shell::CannotSchedule:
          return;
      }
    });
    return {};
  }

  std::vector<PrintWindowRequest> requests;

 private:
  Shell behaviour_;
  // Joined in the destructor's body, before any member is destroyed, so the order of these fields
  // does not matter to the thread.
  std::thread main_thread_;
  PrintWindowAnswer kept_;
  std::mutex mutex_;
  std::condition_variable caller_gone_changed_;
  bool caller_gone_ = false;
};

class PrintFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = corvane::TempDir::create();
    ASSERT_TRUE(made);
    dir_ = std::move(*made);
    page_ = dir_ / "report.print.html";
    // The unnamed stream is destroyed at the end of this statement, so the page is written and
    // closed before a test uses it.
    std::ofstream(page_) << "<p>printable</p>";
  }
  corvane::TempDir dir_;
  fs::path page_;
};

TEST_F(PrintFallback, OpensTheSavePdfWindowOnTheCanonicalPageUrl) {
  StandInShell shell(Shell::Prints);
  // The window is asked for through a link, while the request must carry the URL of the file it
  // points to.
  fs::create_symlink(page_, dir_ / "link.html");
  auto opened = open_macos_pdf_print_dialog(shell, dir_ / "link.html");
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_EQ(shell.requests.size(), 1u);
  const PrintWindowRequest& request = shell.requests[0];
  EXPECT_THAT(request.label, StartsWith("pdf-print-fallback-"));
  // The label must go on with a positive number after the prefix; std::stoll throws, and so fails
  // the test, if no number follows.
  EXPECT_GT(std::stoll(request.label.substr(std::string("pdf-print-fallback-").size())), 0);
  EXPECT_EQ(request.title, "Save PDF");
  EXPECT_EQ(request.url, file_url_from_path(fs::canonical(page_)));
  EXPECT_EQ(request.width, 980);
  EXPECT_EQ(request.height, 1200);
  EXPECT_EQ(request.min_width, 760);
  EXPECT_EQ(request.min_height, 640);
}

TEST_F(PrintFallback, EachFailureHasItsTextAndOnlyTheTimeOutWaitsOutTheLimit) {
  struct Case {
    Shell shell;
    const char* text;
  };
  const Case cases[] = {
      {Shell::CannotBuild, "Could not create the macOS print window: no display"},
      {Shell::CannotPrint, "Could not open the macOS print dialog: no printer backend"},
      {Shell::ClosedBeforeLoad, "The macOS print dialog could not be opened."},
      {Shell::CannotSchedule, "Could not schedule the macOS print window: the event loop has ended"},
      {Shell::AnswersTwice, "Could not create the macOS print window: first"},
      {Shell::NeverAnswers, "Timed out while opening the macOS print dialog."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StandInShell shell(c.shell);
    // A shell that answers gets a limit no loaded machine reaches, so that its answer, not the
    // time-out, ends the wait.
    const auto limit = c.shell == Shell::NeverAnswers ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60s);
    const auto started = std::chrono::steady_clock::now();
    auto opened = open_macos_pdf_print_dialog(shell, page_, limit);
    const auto waited = std::chrono::steady_clock::now() - started;
    // Called after the time is taken, so releasing a held thread does not count as waiting.
    shell.give_up_waiting();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, corvane::exports::ExportError::Kind::Renderer);
    EXPECT_EQ(opened.error().display(), c.text);
    if (c.shell == Shell::NeverAnswers) {
      // Only a lower bound: the caller must wait the full 300 ms, but a loaded machine may take
      // longer to notice that they have passed.
      EXPECT_GE(waited, limit);
    } else {
      EXPECT_LT(waited, limit) << "answered, not timed out";
    }
  }
}

TEST_F(PrintFallback, AMissingPageOrAShellWithoutWindowsFailsWithoutAWindow) {
  StandInShell shell(Shell::Prints);
  auto missing = open_macos_pdf_print_dialog(shell, dir_ / "gone.html");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Could not resolve printable HTML path " + (dir_ / "gone.html").string() + ": No such file or directory");
  // The page's path is resolved before the shell is asked, so a missing page opens no window.
  EXPECT_TRUE(shell.requests.empty());

  NoWindows headless;
  auto refused = open_macos_pdf_print_dialog(headless, page_);
  ASSERT_FALSE(refused);
  // The refusal comes from the base handle's own open_print_window and gets the same opening words
  // as a shell that cannot schedule.
  EXPECT_EQ(refused.error().display(), "Could not schedule the macOS print window: the application shows no windows");
}

TEST(PrintFallbackTexts, ZipSkippedReason) {
  EXPECT_EQ(macos_pdf_zip_skipped_reason(),
            "ZIP packaging was skipped because the macOS manual-save fallback did not create a PDF file "
            "automatically.");
}

}  // namespace
