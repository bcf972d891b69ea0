#include "corvane/report/pdf_renderer.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/app_core/config.hpp"
#include "corvane/common/file_write.hpp"
#include "corvane/common/process.hpp"
#include "corvane/common/text.hpp"
#include "corvane/report/base64.hpp"
#include "corvane/report/devtools_client.hpp"
#include "corvane/report/file_url.hpp"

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
constexpr double kMaxPrintDeadlineFactor = 24.0;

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

std::int64_t clock_ms_or_zero() { return std::max<std::int64_t>(0, current_time_ms()); }

// The browser's private profile: <parent>/corvane-pdf-<pid>-<ms>, made here for this render only
// (mode 0700). Two renders of this process in the same millisecond get a suffix rather than share
// one profile, which would make the second browser hand its page to the first and quit.
ExportResult<fs::path> create_profile_folder(const fs::path& requested_parent) {
  std::error_code error;
  const fs::path parent = requested_parent.empty() ? fs::temp_directory_path(error) : requested_parent;
  if (error) return std::unexpected(ExportError::filesystem(error));
  fs::create_directories(parent, error);
  if (error) return std::unexpected(ExportError::filesystem(error));
  const std::string base = fmt::format("{}{}-{}", kPdfProfilePrefix, ::getpid(), clock_ms_or_zero());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path folder = parent / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST)
      return std::unexpected(ExportError::filesystem(std::error_code(errno, std::generic_category())));
  }
  return std::unexpected(ExportError::filesystem(std::make_error_code(std::errc::file_exists)));
}

// Owns the running browser and its profile folder from the browser's start to the end of the
// render. Releasing it kills the browser's whole process group, reaps the browser and removes the
// profile folder; a failing step never keeps the next from running.
class ChromePdfBrowserGuard {
 public:
  ChromePdfBrowserGuard(BackgroundProcess process, fs::path profile)
      : process_(std::move(process)), profile_(std::move(profile)) {}
  ChromePdfBrowserGuard(const ChromePdfBrowserGuard&) = delete;
  ChromePdfBrowserGuard& operator=(const ChromePdfBrowserGuard&) = delete;
  ~ChromePdfBrowserGuard() { release(); }

  const BackgroundProcess& process() const { return process_; }
  const fs::path& profile() const { return profile_; }

  void release() {
    process_.kill_group();
    if (!profile_.empty()) {
      std::error_code ignored;
      fs::remove_all(profile_, ignored);
      profile_.clear();
    }
  }

 private:
  BackgroundProcess process_;
  fs::path profile_;
};

struct DevToolsEndpoint {
  std::uint16_t port = 0;
  std::string browser_path;  // the browser's own websocket path, "/devtools/browser/<id>"
};

// The browser writes DevToolsActivePort into its profile once it listens: the port it was given
// by the system on the first line, its own websocket path on the second. Nothing while the file is
// missing or its first line incomplete.
std::optional<DevToolsEndpoint> read_devtools_active_port(const fs::path& profile) {
  std::ifstream in(profile / "DevToolsActivePort", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end_of_port = text.find('\n');
  if (end_of_port == std::string::npos) return std::nullopt;
  DevToolsEndpoint endpoint;
  unsigned port = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + end_of_port, port);
  if (error != std::errc() || stop != text.data() + end_of_port || port == 0 || port > 65535) return std::nullopt;
  endpoint.port = static_cast<std::uint16_t>(port);
  std::string_view rest = std::string_view(text).substr(end_of_port + 1);
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  if (rest.starts_with('/')) endpoint.browser_path = std::string(rest);
  return endpoint;
}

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

// Opens our page in a new tab through the browser's own endpoint; the new page's id, or nothing.
std::optional<std::string> open_own_page(const DevToolsEndpoint& endpoint, const std::string& page_url,
                                         std::chrono::milliseconds timeout) {
  if (endpoint.browser_path.empty() || timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
  auto connection =
      DevToolsConnection::open(fmt::format("ws://127.0.0.1:{}{}", endpoint.port, endpoint.browser_path), timeout);
  if (!connection) return std::nullopt;
  auto created = connection->send_command("Target.createTarget", json{{"url", page_url}}, timeout);
  connection->close();
  if (!created || !created->is_object()) return std::nullopt;
  const auto id = created->find("targetId");
  if (id == created->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// How a browser that failed ended, read without reaping it (the guard reaps it with its group):
// "PDF renderer exited before it exposed a debuggable page (exit status 1)." or "(signal 9)".
std::string browser_ended_text(const BackgroundProcess& browser) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(browser.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return kNoPageInTimeText;
  }
  const std::string how = info.si_code == CLD_EXITED ? fmt::format("exit status {}", info.si_status)
                                                     : fmt::format("signal {}", info.si_status);
  return fmt::format("PDF renderer exited before it exposed a debuggable page ({}).", how);
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Finds the page target of our page: waits for the browser's DevTools port, then looks at its
// target list every poll interval until our page is listed, the deadline passes or the browser
// has failed.
ExportResult<ChromeDevToolsTarget> wait_for_chrome_pdf_target(const BackgroundProcess& browser, const fs::path& profile,
                                                              const std::string& page_url,
                                                              const PdfRenderDeadlines& deadlines) {
  auto client = DevToolsHttpClient::create();
  if (!client) {
    return std::unexpected(
        renderer_error(fmt::format("Could not create the local PDF renderer client: {}", client.error())));
  }
  const auto started = Clock::now();
  const auto deadline = started + deadlines.page_target;
  std::optional<DevToolsEndpoint> endpoint;
  std::optional<std::string> own_page_id;
  bool opened_own_page = false;
  for (;;) {
    const auto elapsed = Clock::now() - started;
    if (elapsed > deadlines.page_target) return std::unexpected(renderer_error(kNoPageInTimeText));
    // A browser that failed lists nothing any more. One that ended well may have handed over to a
    // process it started in its group, which still counts until the deadline.
    if (browser.has_failed()) return std::unexpected(renderer_error(browser_ended_text(browser)));
    if (!endpoint) endpoint = read_devtools_active_port(profile);
    if (endpoint) {
      // A failed request or an unreadable answer is one failed look; the next may succeed.
      auto body = client->fetch_target_list(endpoint->port, deadlines.list_request);
      std::expected<std::vector<ChromeDevToolsTarget>, std::string> targets = std::unexpected(std::string());
      if (body) targets = parse_devtools_targets(*body);
      if (targets) {
        if (auto chosen = choose_target(*targets, page_url, own_page_id)) return *chosen;
        if (!opened_own_page && elapsed >= deadlines.own_page_grace) {
          opened_own_page = true;
          own_page_id = open_own_page(*endpoint, page_url, std::min(deadlines.command, remaining(deadline)));
          if (own_page_id) continue;  // look for it at once
        }
      }
    }
    std::this_thread::sleep_for(
        std::min(deadlines.poll_interval, std::max(remaining(deadline), std::chrono::milliseconds(1))));
  }
}

// The browser lists our page as soon as it starts loading it, while the tab may still hold its
// first, blank document. A readiness script that ran there would let the blank page be printed,
// and one still waiting there when our page commits fails with its destroyed context. So the
// script is run again, after a poll interval, while it fails that way or reports the blank
// document, for at most `settle_limit`; after that its answer stands.
ExportResult<void> wait_for_pdf_page_ready(DevToolsConnection& connection, std::chrono::milliseconds timeout,
                                           std::chrono::milliseconds settle_limit,
                                           std::chrono::milliseconds poll_interval) {
  const auto give_up = Clock::now() + settle_limit;
  for (;;) {
    auto answered = connection.send_command(
        "Runtime.evaluate", json{{"expression", kReadinessScript}, {"awaitPromise", true}, {"returnByValue", true}},
        timeout);
    const bool may_retry = Clock::now() < give_up;
    if (!answered) {
      if (connection.last_command_refused() && may_retry) {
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

ExportResult<void> render_pdf_via_devtools(const std::string& websocket_url, const fs::path& report_pdf,
                                           const PdfRenderDeadlines& deadlines,
                                           std::chrono::milliseconds print_deadline) {
  auto connection = DevToolsConnection::open(websocket_url, deadlines.command);
  if (!connection) {
    return std::unexpected(
        renderer_error(fmt::format("Could not connect to the PDF renderer websocket: {}", connection.error())));
  }
  if (auto enabled = connection->send_command("Page.enable", json::object(), deadlines.command); !enabled) {
    return std::unexpected(enabled.error());
  }
  if (auto media = connection->send_command("Emulation.setEmulatedMedia", json{{"media", "print"}}, deadlines.command);
      !media) {
    return std::unexpected(media.error());
  }
  if (auto ready = wait_for_pdf_page_ready(*connection, print_deadline, deadlines.command, deadlines.poll_interval);
      !ready) {
    return std::unexpected(ready.error());
  }
  auto printed = connection->send_command("Page.printToPDF", print_to_pdf_parameters(), print_deadline);
  if (!printed) return std::unexpected(printed.error());

  std::string document;
  {
    const auto data = printed->is_object() ? printed->find("data") : printed->end();
    if (data == printed->end() || !data->is_string()) {
      return std::unexpected(renderer_error("PDF renderer returned an unexpected response without document data."));
    }
    auto decoded = decode_base64(data->get_ref<const std::string&>());
    if (!decoded) {
      return std::unexpected(
          renderer_error(fmt::format("Could not decode the PDF renderer output: {}", decoded.error())));
    }
    document = std::move(*decoded);
    *printed = json();  // the Base64 text is not needed any more
  }
  // Under a temporary name first: a failed write never replaces an earlier report with half a file.
  if (auto written = replace_file_atomically(report_pdf, document); !written) {
    return std::unexpected(ExportError::filesystem(written.error()));
  }
  connection->close();
  return {};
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
  // The system picks a free port and the browser writes it into its profile: no port is reserved
  // and released first, so nothing else can take it in between.
  argv.emplace_back("--remote-debugging-port=0");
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

std::chrono::milliseconds print_deadline_for(std::uintmax_t page_bytes, std::chrono::milliseconds base) {
  if (page_bytes <= kPrintDeadlineScaleFrom) return base;
  const double ratio = static_cast<double>(page_bytes) / static_cast<double>(kPrintDeadlineScaleFrom);
  const double factor = std::min(ratio * ratio, kMaxPrintDeadlineFactor);
  return std::chrono::milliseconds(std::llround(static_cast<double>(base.count()) * factor));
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
  const auto print_deadline = print_deadline_for(error ? 0 : page_bytes, options.deadlines.print);

  auto profile = create_profile_folder(options.profile_parent);
  if (!profile) return std::unexpected(profile.error());
  auto process = start_background_process(browser_arguments(*browser, *profile, *page_url));
  if (!process) {
    fs::remove_all(*profile, error);
    return std::unexpected(renderer_error(
        fmt::format("Failed to launch PDF renderer {}: {}", display_path(*browser), process.error().message())));
  }
  ChromePdfBrowserGuard guard(std::move(*process), std::move(*profile));
  if (options.on_browser_started) options.on_browser_started(guard.process().pid());

  auto target = wait_for_chrome_pdf_target(guard.process(), guard.profile(), *page_url, options.deadlines);
  if (!target) return std::unexpected(target.error());
  if (!target->web_socket_debugger_url) {
    return std::unexpected(
        renderer_error(fmt::format("PDF renderer target {} did not expose a websocket endpoint.", target->id)));
  }
  auto rendered =
      render_pdf_via_devtools(*target->web_socket_debugger_url, report_pdf, options.deadlines, print_deadline);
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
