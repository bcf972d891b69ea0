/*
 * Asks the app to open a print window for an HTML page on disk, then blocks the calling thread
 * until the outcome is known. The request goes out with a callable that writes its result into a
 * shared channel, and the caller sleeps on that channel's condition variable. The wait ends in one
 * of three ways: an answer arrives, the last copy of the callable is destroyed, or the time runs
 * out.
 */
#include "corvane/export_printing/print_fallback.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "corvane/common/clock.hpp"
#include "corvane/common/text.hpp"
#include "corvane/export_printing/file_url.hpp"

namespace corvane::report {

namespace fs = std::filesystem;
using exports::ExportError;
using exports::ExportResult;

namespace {

// Carries one answer from the shell's main thread to the waiting export thread. The shell holds
// the sending side (the answer callable); when the last copy of it goes away unanswered, the
// waiting side learns at once that no answer will come.
struct AnswerChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<void, app::PrintWindowError>> answer;
  bool senders_gone = false;
  // Only the first to swap it may answer.
  std::atomic<bool> answered{false};
};

class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  // Copies of the callable share one sender, so this runs once, when the last copy goes. It also
  // runs after a normal answer, so senders_gone alone does not mean failure.
  ~AnswerSender() {
    std::lock_guard lock(channel_->mutex);
    channel_->senders_gone = true;
    channel_->changed.notify_all();
  }

  void send(std::expected<void, app::PrintWindowError> answer) {
    // A second answer is dropped, so the outcome the waiter reads cannot change under it.
    if (channel_->answered.exchange(true)) return;
    std::lock_guard lock(channel_->mutex);
    channel_->answer = std::move(answer);
    channel_->changed.notify_all();
  }

 private:
  // Shared ownership keeps the channel valid for an answer that comes after the waiter has timed
  // out and returned.
  std::shared_ptr<AnswerChannel> channel_;
};

ExportError renderer_error(std::string text) { return ExportError::renderer(std::move(text)); }

}  // namespace

std::string macos_pdf_zip_skipped_reason() {
  return "ZIP packaging was skipped because the macOS manual-save fallback did not create a PDF file automatically.";
}

ExportResult<void> open_macos_pdf_print_dialog(app::AppHandle& app, const fs::path& printable_page,
                                               std::chrono::milliseconds wait) {
  std::error_code error;
  // canonical needs an existing file; with the error_code overload a missing page becomes an error
  // result instead of an exception.
  const fs::path canonical = fs::canonical(printable_page, error);
  if (error) {
    return std::unexpected(renderer_error(
        fmt::format("Could not resolve printable HTML path {}: {}", display_path(printable_page), error.message())));
  }
  auto url = file_url_from_path(canonical);
  if (!url)
    return std::unexpected(renderer_error(fmt::format("Could not create a file URL for {}", display_path(canonical))));

  app::PrintWindowRequest request;
  request.label = fmt::format("pdf-print-fallback-{}", current_time_ms());
  request.title = "Save PDF";
  request.url = std::move(*url);
  request.width = 980;
  request.height = 1200;
  request.min_width = 760;
  request.min_height = 640;

  auto channel = std::make_shared<AnswerChannel>();
  {
    // The inner scope drops this function's own reference to the sender before the wait. Held any
    // longer, it would keep senders_gone false, and a discarded callable would cost the full
    // timeout.
    auto sender = std::make_shared<AnswerSender>(channel);
    app::PrintWindowAnswer answer = [sender](std::expected<void, app::PrintWindowError> outcome) {
      sender->send(std::move(outcome));
    };
    if (auto scheduled = app.open_print_window(std::move(request), std::move(answer)); !scheduled) {
      return std::unexpected(
          renderer_error(fmt::format("Could not schedule the macOS print window: {}", scheduled.error())));
    }
  }

  std::unique_lock lock(channel->mutex);
  // The predicate is tested before sleeping, so an answer sent before this line is not missed.
  channel->changed.wait_for(lock, wait, [&] { return channel->answer.has_value() || channel->senders_gone; });
  // The answer is checked before senders_gone, because both can be set by the time the waiter
  // wakes.
  if (channel->answer) {
    if (*channel->answer) return {};
    const app::PrintWindowError& failure = channel->answer->error();
    if (failure.stage == app::PrintWindowError::Stage::Window) {
      return std::unexpected(
          renderer_error(fmt::format("Could not create the macOS print window: {}", failure.message)));
    }
    return std::unexpected(renderer_error(fmt::format("Could not open the macOS print dialog: {}", failure.message)));
  }
  if (channel->senders_gone) return std::unexpected(renderer_error("The macOS print dialog could not be opened."));
  return std::unexpected(renderer_error("Timed out while opening the macOS print dialog."));
}

}  // namespace corvane::report
