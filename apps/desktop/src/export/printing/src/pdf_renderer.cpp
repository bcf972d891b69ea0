#include "corvane/export_printing/pdf_renderer.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/common/clock.hpp"
#include "corvane/common/file_write.hpp"
#include "corvane/common/process.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/config.hpp"
#include "corvane/export_model/file_output.hpp"
#include "corvane/export_printing/base64.hpp"
#include "corvane/export_printing/devtools_client.hpp"
#include "corvane/export_printing/file_url.hpp"
#include "pdf_leftovers.hpp"

namespace corvane::report {

namespace fs = std::filesystem;
using exports::ExportError;
using exports::ExportResult;
using exports::GeneratedReportArtifact;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNoBrowserText =
    "No supported PDF renderer was found. Install Google Chrome, Chromium, or Microsoft Edge.";
constexpr const char* kNoPageInTimeText = "PDF renderer did not expose a debuggable page in time.";

// Waits for the page's load event, its fonts and two frames, so that the print shows the page as
// finished. The promise settles before the command answers (awaitPromise). It answers the address
// of the document it ran in.
constexpr const char* kReadinessScript = R"js((async () => {
  if (document.readyState !== 'complete') {
    await new Promise((resolve) => window.addEventListener('load', resolve, { once: true }));
  }
  if (document.fonts && document.fonts.ready) {
    try {
      await document.fonts.ready;
    } catch (_) {
    }
  }
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  return location.href;
})())js";

ExportError renderer_error(std::string text) { return ExportError::renderer(std::move(text)); }

// "the temporary folder /tmp is full: No space left on device" when the temporary folder the
// browser writes to has less than 1 MiB left.
std::optional<std::string> full_temporary_folder() {
  std::error_code error;
  const fs::path folder = fs::temp_directory_path(error);
  if (error) return std::nullopt;
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize >= (std::uint64_t{1} << 20)) return std::nullopt;
  return fmt::format("the temporary folder {} is full: {}", display_path(folder),
                     std::make_error_code(std::errc::no_space_on_device).message());
}

// The browser's private profile: <parent>/corvane-pdf-<pid>-<ms>, made here for this render only
// (mode 0700). Two renders of this process in the same millisecond get a suffix rather than share
// one profile, which would make the second browser hand its page to the first and quit.
ExportResult<fs::path> create_profile_folder(const fs::path& requested_parent) {
  std::error_code error;
  const fs::path parent = requested_parent.empty() ? fs::temp_directory_path(error) : requested_parent;
  if (error) return std::unexpected(ExportError::filesystem(error));
  fs::create_directories(parent, error);
  if (error) return std::unexpected(ExportError::filesystem(error));
  const std::string base = fmt::format("{}{}-{}", kPdfProfilePrefix, ::getpid(), current_time_ms());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path folder = parent / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST)
      return std::unexpected(ExportError::filesystem(std::error_code(errno, std::generic_category())));
  }
  return std::unexpected(ExportError::filesystem(std::make_error_code(std::errc::file_exists)));
}

// Owns the running browser, our ends of its DevTools pipes and its profile folder from the
// browser's start to the end of the render. Releasing it closes the pipes, kills the browser's
// whole process group, reaps the browser and removes what the browser left in the temporary
// folder and the profile folder; a failing step never keeps the next from running.
class ChromePdfBrowserGuard {
 public:
  ChromePdfBrowserGuard(BackgroundProcess process, DevToolsPipe pipe, fs::path profile)
      : process_(std::move(process)), pipe_(std::move(pipe)), profile_(std::move(profile)) {}
  ChromePdfBrowserGuard(const ChromePdfBrowserGuard&) = delete;
  ChromePdfBrowserGuard& operator=(const ChromePdfBrowserGuard&) = delete;
  ~ChromePdfBrowserGuard() { release(); }

  const BackgroundProcess& process() const { return process_; }
  DevToolsPipe& pipe() { return pipe_; }

  void release() {
    // Read before the pipes close: a browser that is quitting unlinks it first.
    const auto browser_folder = profile_.empty() ? std::nullopt : detail::browser_temporary_folder(profile_);
    pipe_.close();
    process_.kill_group();
    if (browser_folder) detail::remove_browser_temporary_folder(*browser_folder);
    if (!profile_.empty()) {
      std::error_code ignored;
      fs::remove_all(profile_, ignored);
      profile_.clear();
    }
  }

 private:
  BackgroundProcess process_;
  DevToolsPipe pipe_;
  fs::path profile_;
};

// Our page: the page listed under our URL, or the page we opened ourselves. Any other page is
// never guessed at, however few there are.
std::optional<ChromeDevToolsTarget> choose_target(const std::vector<ChromeDevToolsTarget>& targets,
                                                  const std::string& page_url,
                                                  const std::optional<std::string>& own_page_id) {
  for (const auto& target : targets) {
    if (target.type != "page") continue;
    if (target.url == page_url || (own_page_id && target.id == *own_page_id)) return target;
  }
  return std::nullopt;
}

// Opens our page in a new tab; the new page's id, or nothing.
std::optional<std::string> open_own_page(DevToolsPipe& pipe, const std::string& page_url,
                                         std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
  auto created = pipe.send_command("Target.createTarget", json{{"url", page_url}}, timeout);
  if (!created || !created->is_object()) return std::nullopt;
  const auto id = created->find("targetId");
  if (id == created->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// How a browser that failed ended, read without reaping it (the guard reaps it with its group):
// "PDF renderer exited before it exposed a debuggable page (exit status 1)." or "(signal 9)".
// A browser that closed its end of the pipe is on its way out: it is given up to `grace` to end,
// so that the text says how it ended rather than that it was slow.
std::string browser_ended_text(const BackgroundProcess& browser, std::chrono::milliseconds grace) {
  const auto give_up = Clock::now() + grace;
  siginfo_t info{};
  for (;;) {
    info = siginfo_t{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(browser.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited != 0) return kNoPageInTimeText;
    if (info.si_pid != 0) break;
    if (Clock::now() >= give_up) return kNoPageInTimeText;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string how = info.si_code == CLD_EXITED ? fmt::format("exit status {}", info.si_status)
                                                     : fmt::format("signal {}", info.si_status);
  return fmt::format("PDF renderer exited before it exposed a debuggable page ({}).", how);
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Finds the page target of our page: asks the browser for its targets every poll interval until
// our page is listed, the deadline passes or the browser has gone. The first question waits in
// the pipe until the browser has started and reads it.
ExportResult<ChromeDevToolsTarget> wait_for_chrome_pdf_target(DevToolsPipe& pipe, const BackgroundProcess& browser,
                                                              const std::string& page_url,
                                                              const PdfRenderDeadlines& deadlines) {
  const auto started = Clock::now();
  const auto deadline = started + deadlines.page_target;
  std::optional<std::string> own_page_id;
  bool opened_own_page = false;
  for (;;) {
    const auto elapsed = Clock::now() - started;
    if (elapsed > deadlines.page_target) return std::unexpected(renderer_error(kNoPageInTimeText));
    // A browser that failed, or closed its end, lists nothing any more.
    if (browser.has_failed() || pipe.closed_by_browser()) {
      constexpr std::chrono::milliseconds kEndingGrace{5000};
      const auto grace = std::min(kEndingGrace, remaining(deadline));
      return std::unexpected(renderer_error(browser_ended_text(browser, grace)));
    }
    // A failed question or an unreadable answer is one failed look; the next may succeed.
    const auto wait = std::min(deadlines.list_request, std::max(remaining(deadline), std::chrono::milliseconds(1)));
    auto listed = pipe.send_command("Target.getTargets", json::object(), wait);
    if (listed) {
      if (auto targets = parse_devtools_targets(*listed)) {
        if (auto chosen = choose_target(*targets, page_url, own_page_id)) return *chosen;
        if (!opened_own_page && elapsed >= deadlines.own_page_grace) {
          opened_own_page = true;
          own_page_id = open_own_page(pipe, page_url, std::min(deadlines.command, remaining(deadline)));
          if (own_page_id) continue;  // look for it at once
        }
      }
    }
    if (pipe.closed_by_browser()) continue;
    std::this_thread::sleep_for(
        std::min(deadlines.poll_interval, std::max(remaining(deadline), std::chrono::milliseconds(1))));
  }
}

// Attaches to the page: its commands then go to the session this answers.
ExportResult<std::string> attach_to_page(DevToolsPipe& pipe, const ChromeDevToolsTarget& target,
                                         const PdfRenderDeadlines& deadlines) {
  auto attached =
      pipe.send_command("Target.attachToTarget", json{{"targetId", target.id}, {"flatten", true}}, deadlines.command);
  if (!attached) return std::unexpected(attached.error());
  const auto session = attached->is_object() ? attached->find("sessionId") : attached->end();
  if (session == attached->end() || !session->is_string() || session->get_ref<const std::string&>().empty()) {
    return std::unexpected(
        renderer_error(fmt::format("PDF renderer target {} did not expose a DevTools session.", target.id)));
  }
  return session->get<std::string>();
}

// The browser lists our page as soon as it starts loading it, while the tab may still hold its
// first, blank document. A readiness script that ran there would let the blank page be printed,
// and one still waiting there when our page commits fails with its destroyed context. So the
// script is run again, after a poll interval, while it fails that way or reports the blank
// document, for at most `settle_limit`; after that its answer stands.
ExportResult<void> wait_for_pdf_page_ready(DevToolsPipe& pipe, const std::string& session,
                                           std::chrono::milliseconds timeout, std::chrono::milliseconds settle_limit,
                                           std::chrono::milliseconds poll_interval) {
  const auto give_up = Clock::now() + settle_limit;
  for (;;) {
    auto answered = pipe.send_command(
        "Runtime.evaluate", json{{"expression", kReadinessScript}, {"awaitPromise", true}, {"returnByValue", true}},
        timeout, session);
    const bool may_retry = Clock::now() < give_up;
    if (!answered) {
      if (pipe.last_command_refused() && may_retry) {
        std::this_thread::sleep_for(poll_interval);
        continue;
      }
      return std::unexpected(answered.error());
    }
    // Otherwise what the script reports, an exception included, does not matter.
    const json* value = nullptr;
    if (answered->is_object()) {
      const auto result = answered->find("result");
      if (result != answered->end() && result->is_object()) {
        const auto inner = result->find("value");
        if (inner != result->end()) value = &*inner;
      }
    }
    if (value != nullptr && value->is_string() && *value == "about:blank" && may_retry) {
      std::this_thread::sleep_for(poll_interval);
      continue;
    }
    return {};
  }
}

json print_to_pdf_parameters() {
  return json{
      // The document is read from a stream in pieces (read_printed_document), never answered in
      // one message.
      {"transferMode", "ReturnAsStream"},
      {"displayHeaderFooter", true},
      {"headerTemplate", "<div></div>"},
      {"footerTemplate", build_pdf_footer_template()},
      {"printBackground", true},
      // The page's @page rule (A4 or Letter) sets the paper.
      {"preferCSSPageSize", true},
      {"marginTop", 0.2362204724409449},      // 6 mm
      {"marginBottom", 0.35433070866141736},  // 9 mm
      {"marginLeft", 0.2362204724409449},
      {"marginRight", 0.2362204724409449},
  };
}

// One piece's answer (Base64, a third larger than the piece, in a small envelope) fits in a
// message the pipe takes.
static_assert((kPdfReadPiece + 2) / 3 * 4 + 4096 < kDevToolsMessageLimit);

// The text member `name` of a DevTools result, or null.
const std::string* text_member(const json& result, const char* name) {
  if (!result.is_object()) return nullptr;
  const auto member = result.find(name);
  return member != result.end() && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// Copies the printed document from the browser's stream `handle` to `fd`, one piece of at most
// kPdfReadPiece bytes per IO.read, each decoded and written before the next is asked for: the
// process holds one piece at a time (its answer, the parsed answer and the decoded bytes, a few MiB)
// however large the document. Each piece waits at most `piece_deadline`; no piece is asked for
// once `whole_deadline` has passed (a browser answering empty pieces without end).
ExportResult<void> read_printed_document(DevToolsPipe& pipe, const std::string& session, const std::string& handle,
                                         int fd, std::chrono::milliseconds piece_deadline,
                                         std::chrono::milliseconds whole_deadline) {
  const auto give_up = Clock::now() + whole_deadline;
  for (;;) {
    if (Clock::now() >= give_up) {
      return std::unexpected(renderer_error(
          fmt::format("PDF renderer did not send the whole document within {}.", describe_deadline(whole_deadline))));
    }
    auto piece =
        pipe.send_command("IO.read", json{{"handle", handle}, {"size", kPdfReadPiece}}, piece_deadline, session);
    if (!piece) {
      // The browser keeps the printed document in the temporary folder and says only that reading
      // it failed: a full folder is the usual reason, and is said.
      if (pipe.last_command_refused()) {
        if (auto full = full_temporary_folder()) {
          return std::unexpected(renderer_error(fmt::format("{} ({})", piece.error().display(), *full)));
        }
      }
      return std::unexpected(piece.error());
    }
    const std::string* data = text_member(*piece, "data");
    if (data == nullptr) {
      return std::unexpected(renderer_error("PDF renderer returned an unexpected response without document data."));
    }
    const auto encoded = piece->find("base64Encoded");
    std::expected<void, std::error_code> written;
    if (encoded != piece->end() && encoded->is_boolean() && encoded->get<bool>()) {
      auto decoded = decode_base64(*data);
      if (!decoded) {
        return std::unexpected(
            renderer_error(fmt::format("Could not decode the PDF renderer output: {}", decoded.error())));
      }
      written = write_all(fd, *decoded);
    } else {
      written = write_all(fd, *data);
    }
    if (!written) return std::unexpected(ExportError::filesystem(written.error()));
    const auto eof = piece->find("eof");
    if (eof != piece->end() && eof->is_boolean() && eof->get<bool>()) return {};
  }
}

// The commands of a print, in the page's session: the page readied and printed, the document read
// from its stream into a file beside `report_pdf` that replaces it once complete.
ExportResult<void> render_pdf_via_devtools(DevToolsPipe& pipe, const std::string& session, const fs::path& report_pdf,
                                           const PdfRenderDeadlines& deadlines,
                                           std::chrono::milliseconds print_deadline) {
  // First, so that a crash of the page's renderer at any later step is told at once
  // (Inspector.targetCrashed) rather than found at the end of a deadline of up to hours.
  if (auto inspected = pipe.send_command("Inspector.enable", json::object(), deadlines.command, session);
      !inspected) {
    return std::unexpected(inspected.error());
  }
  if (auto enabled = pipe.send_command("Page.enable", json::object(), deadlines.command, session); !enabled) {
    return std::unexpected(enabled.error());
  }
  if (auto media =
          pipe.send_command("Emulation.setEmulatedMedia", json{{"media", "print"}}, deadlines.command, session);
      !media) {
    return std::unexpected(media.error());
  }
  if (auto ready = wait_for_pdf_page_ready(pipe, session, print_deadline, deadlines.command, deadlines.poll_interval);
      !ready) {
    return std::unexpected(ready.error());
  }
  auto printed = pipe.send_command("Page.printToPDF", print_to_pdf_parameters(), print_deadline, session);
  if (!printed) return std::unexpected(printed.error());
  const std::string* stream = text_member(*printed, "stream");
  if (stream == nullptr || stream->empty()) {
    return std::unexpected(renderer_error("PDF renderer returned an unexpected response without document data."));
  }
  const std::string handle = *stream;

  // Under a temporary name first: a failed read or write never replaces an earlier report with
  // part of a file (the temporary goes when `pending` does).
  auto pending = exports::PendingFile::create(report_pdf);
  if (!pending) return std::unexpected(pending.error());
  if (auto read = read_printed_document(pipe, session, handle, pending->fd(), deadlines.command, print_deadline);
      !read) {
    return std::unexpected(read.error());
  }
  // The document is whole: a browser that fails to release its stream does not change it, and
  // goes with the browser.
  (void)pipe.send_command("IO.close", json{{"handle", handle}}, deadlines.command, session);
  return pending->commit();
}

std::vector<std::string> browser_arguments(const fs::path& browser, const fs::path& profile,
                                           const std::string& page_url) {
  std::vector<std::string> argv = {
      browser.string(),
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--hide-scrollbars",
  };
  // Chromium refuses to run as root with its sandbox; nobody else loses it.
  if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
  // The protocol runs over the browser's descriptors 3 and 4, never over a port: any local account
  // could drive a browser listening on one, read the report it prints and open files as us.
  argv.emplace_back("--remote-debugging-pipe");
  argv.push_back("--user-data-dir=" + profile.string());
  argv.push_back(page_url);
  return argv;
}

ExportResult<GeneratedReportArtifact> hand_over_without_browser(const fs::path& source_page, const fs::path& report_pdf,
                                                                const PdfPrintCallback* print_callback) {
  if (print_callback == nullptr || !*print_callback) return std::unexpected(renderer_error(kNoBrowserText));
  fs::path printable = report_pdf;
  printable.replace_extension("print.html");
  std::error_code error;
  fs::remove(printable, error);
  if (error) return std::unexpected(ExportError::filesystem(error));
  fs::rename(source_page, printable, error);
  if (error) return std::unexpected(ExportError::filesystem(error));
  if (auto shown = (*print_callback)(printable); !shown) return std::unexpected(shown.error());
  // The export's document is now the printable page; an older PDF beside it would pass for it.
  fs::remove(report_pdf, error);
  if (error) return std::unexpected(ExportError::filesystem(error));
  return GeneratedReportArtifact{.path = printable,
                                 .artifact_type = "html_document",
                                 .report_kind = "html",
                                 .manual_save_required = true,
                                 .manual_save_instructions = std::string(kPdfManualSaveInstructions)};
}

}  // namespace

// The time a page may take grows with the page from its first byte. Measured here (Debian's
// chromium on 16 shared cores, the whole print from loading the page): a conversational page of
// about 16 MiB in 130 to 240 s; one of 50,000 messages (18.7 MiB) in 331 to 650 s, 18 to 35 s per
// MiB, as its printing grows faster than the page; a formal page of 50,000 messages (20.8 MiB) in
// 188 to 285 s. The defaults, 300 s and 60 s per MiB (1,260 s at 16 MiB, 1,420 s at 18.7 MiB),
// leave a machine five times slower than this one time for the pages near 16 MiB, and twice the
// slowest print measured; `print_most`, 2 hours (reached at 115 MiB), keeps a browser that stopped
// from holding the export longer.
std::chrono::milliseconds print_deadline_for(std::uintmax_t page_bytes, const PdfRenderDeadlines& deadlines) {
  const double mib = static_cast<double>(page_bytes) / (1024.0 * 1024.0);
  const double ms =
      static_cast<double>(deadlines.print.count()) + static_cast<double>(deadlines.print_per_mib.count()) * mib;
  const double most = static_cast<double>(std::max(deadlines.print_most, deadlines.print).count());
  return std::chrono::milliseconds(std::llround(std::min(ms, most)));
}

std::string build_pdf_footer_template() {
  return fmt::format(
      "<style>"
      "body{{margin:0;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;color:#6b7280;font-size:8px;"
      "line-height:1;width:100%;}}"
      ".footer{{width:100%;padding:1.2mm 14mm 0;display:flex;align-items:center;justify-content:space-between;"
      "box-sizing:border-box;border-top:1px solid #d1d5db;}}"
      ".footer-right{{white-space:nowrap;text-align:right;}}"
      "</style>"
      "<div class=\"footer\"><span>Generated by Corvane v{}</span>"
      "<span class=\"footer-right\">Page <span class=\"pageNumber\"></span> of <span class=\"totalPages\"></span>"
      "</span></div>",
      app::kVersion);
}

ExportResult<GeneratedReportArtifact> render_pdf_document(const fs::path& source_page, const fs::path& report_pdf,
                                                          const PdfPrintCallback* print_callback) {
  return render_pdf_document(source_page, report_pdf, print_callback, PdfRenderOptions{});
}

ExportResult<GeneratedReportArtifact> render_pdf_document(const fs::path& source_page, const fs::path& report_pdf,
                                                          const PdfPrintCallback* print_callback,
                                                          const PdfRenderOptions& options) {
  std::error_code error;
  if (report_pdf.has_parent_path()) {
    fs::create_directories(report_pdf.parent_path(), error);
    if (error) return std::unexpected(ExportError::filesystem(error));
  }
  // An earlier report at the target stays until the new one replaces it.

  const BrowserSearchInputs search =
      options.browser_search ? *options.browser_search : BrowserSearchInputs::from_environment();
  const auto browser = find_pdf_browser(search);
  if (!browser) return hand_over_without_browser(source_page, report_pdf, print_callback);

  const fs::path canonical = fs::canonical(source_page, error);
  if (error) {
    return std::unexpected(renderer_error(
        fmt::format("Could not resolve PDF source HTML path {}: {}", display_path(source_page), error.message())));
  }
  const auto page_url = file_url_from_path(canonical);
  if (!page_url) {
    return std::unexpected(
        renderer_error(fmt::format("Could not create a file URL for {}", display_path(source_page))));
  }
  const std::uintmax_t page_bytes = fs::file_size(canonical, error);
  const auto print_deadline = print_deadline_for(error ? 0 : page_bytes, options.deadlines);

  auto profile = create_profile_folder(options.profile_parent);
  if (!profile) return std::unexpected(profile.error());
  auto pipe = DevToolsPipe::create();
  if (!pipe) {
    fs::remove_all(*profile, error);
    return std::unexpected(
        renderer_error(fmt::format("Could not create the local PDF renderer client: {}", pipe.error())));
  }
  BackgroundProcessOptions handed_over;
  handed_over.descriptors = {{pipe->browser_command_end(), 3}, {pipe->browser_answer_end(), 4}};
  auto process = start_background_process(browser_arguments(*browser, *profile, *page_url), handed_over);
  pipe->close_browser_ends();
  if (!process) {
    fs::remove_all(*profile, error);
    return std::unexpected(renderer_error(
        fmt::format("Failed to launch PDF renderer {}: {}", display_path(*browser), process.error().message())));
  }
  ChromePdfBrowserGuard guard(std::move(*process), std::move(*pipe), std::move(*profile));
  if (options.on_browser_started) options.on_browser_started(guard.process().pid());

  auto target = wait_for_chrome_pdf_target(guard.pipe(), guard.process(), *page_url, options.deadlines);
  if (!target) return std::unexpected(target.error());
  auto session = attach_to_page(guard.pipe(), *target, options.deadlines);
  if (!session) return std::unexpected(session.error());
  // From here the browser has our page: its crash, its loss or the browser's end fails the print
  // within moments.
  guard.pipe().watch_page(target->id, *session);
  guard.pipe().watch_browser([&process = guard.process()] { return process.has_ended(); });
  auto rendered = render_pdf_via_devtools(guard.pipe(), *session, report_pdf, options.deadlines, print_deadline);
  guard.release();
  if (!rendered) return std::unexpected(rendered.error());

  if (!fs::is_regular_file(report_pdf, error)) {
    return std::unexpected(renderer_error(fmt::format("PDF renderer did not create {}", display_path(report_pdf))));
  }
  return GeneratedReportArtifact{.path = report_pdf,
                                 .artifact_type = "pdf_document",
                                 .report_kind = "pdf",
                                 .manual_save_required = false,
                                 .manual_save_instructions = std::nullopt};
}

}  // namespace corvane::report
