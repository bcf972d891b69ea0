// corvane-bench pdf [messages] [--page simple|formal|conversational] [--runs N]: printing a long
// report page to PDF, its time and its memory.
//
// A page of [messages] (10,000 by default) messages is written to a temporary folder: a simple
// table with one row per message, or the printable report page itself in its formal or
// conversational style (a synthetic group chat in several scripts). Our render (a browser started
// for the render, driven over the DevTools protocol, the PDF read from it and written) is timed
// against the same browser printing the same page file by itself with `--headless
// --print-to-pdf`, in the same run. Each is run [runs] times (2 by default), taking turns at going
// first, and the faster run counts.
//
// Memory: this process's resident size just before each render and its peak during the render
// (the kernel's high-water mark, reset before it). The render should hold little more than its
// resting size whatever the size of the PDF; the browser's own memory is not counted.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"
#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/export_formats/html_document.hpp"
#include "corvane/export_model/report_input.hpp"
#include "corvane/export_printing/browser_search.hpp"
#include "corvane/export_printing/file_url.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::bench::figure;
using corvane::bench::Stopwatch;

constexpr int kDefaultMessages = 10000;
constexpr int kRuns = 2;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "pdf bench: {}\n", what);
  std::exit(1);
}

// A printable page of the kind the PDF export writes, without its appendices: a table with one
// row per message.
std::string message_page(int messages) {
  static const char* const words[] = {"hello",     "see you soon", "ok",      "running late", "call me",
                                      "Łódź trip", "école demain", "thanks!", "photo",        "lunch?",
                                      "on my way", "Straße 5",     "sure",    "love it",      "tomorrow"};
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Benchmark report</title><style>"
      "@page { size: A4; } body { font: 10px sans-serif; margin: 0; }"
      "table { width: 100%; border-collapse: collapse; } th, td { border-bottom: 1px solid #ddd; padding: 3px; "
      "text-align: left; vertical-align: top; } tr { break-inside: avoid; }"
      "</style></head><body><h1>Conversation Transcript</h1><table><thead><tr><th>#</th><th>Timestamp</th>"
      "<th>Sender</th><th>Content</th></tr></thead><tbody>";
  for (int i = 0; i < messages; ++i) {
    page += fmt::format("<tr><td>{}</td><td>2024-03-{:02} {:02}:{:02}:{:02}</td><td>{}</td><td>{} {} #{}</td></tr>",
                        i + 1, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 3 == 0 ? "Me" : "+1 555 0100",
                        words[i % 15], words[(i / 15) % 15], i);
  }
  return page + "</tbody></table></body></html>";
}

constexpr std::int64_t kStartMs = 1'700'000'000'000;

// The messages of a group chat made on the fly, in several scripts (so that the PDF embeds their
// fonts), every tenth with a file.
class SyntheticMessages final : public corvane::exports::ExportMessageSource {
 public:
  explicit SyntheticMessages(int count) : count_(count) {}

  corvane::exports::ExportResult<void> for_each_message(
      const corvane::exports::ExportVisitor<corvane::store::ExportMessageRecord>& visit) const override {
    static const char* const texts[] = {
        "Hello, are we still on for tomorrow?",
        "Zażółć gęślą jaźń — spotkamy się w Łodzi o 18:00.",
        "明天见！我们在车站门口集合。",
        "Отличная идея, увидимся в субботу 👍",
        "Can you send the photos from the weekend? The ones by the lake were great.\nThanks!",
    };
    static const char* const senders[] = {"+48 600 100 200", "anna@example.com"};
    for (int i = 0; i < count_; ++i) {
      corvane::store::ExportMessageRecord message;
      message.id = i + 1;
      message.source_message_id = 100000 + i;
      message.timestamp_utc_ms = kStartMs + static_cast<std::int64_t>(i) * 7 * 60'000;
      message.text = texts[i % 5];
      message.from_me = i % 3 == 0;
      message.service_name = "iMessage";
      message.has_attachments = i % 10 == 0;
      if (!message.from_me) message.sender_value = senders[i % 2];
      if (auto visited = visit(message); !visited) return visited;
    }
    return {};
  }
  corvane::exports::ExportResult<void> for_each_reaction(
      const corvane::exports::ExportVisitor<corvane::store::ExportReactionRecord>&) const override {
    return {};
  }

 private:
  int count_;
};

// The printable report page of `messages` synthetic messages, in `style`.
void write_report_page(const fs::path& page, int messages, corvane::exports::PdfTranscriptStyle style) {
  corvane::store::ExportChatScopeSummary scope;
  scope.import_id = "bench-import";
  scope.backup_path = "/backups/00008030-001A";
  scope.device_name = "Bench iPhone";
  scope.title = "Bench group";
  scope.participant_count = 3;
  scope.first_message_at_ms = kStartMs;
  scope.last_message_at_ms = kStartMs + static_cast<std::int64_t>(messages) * 7 * 60'000;
  corvane::exports::StartHtmlExportRequest request;
  request.time_zone = "Europe/Warsaw";
  request.owner_label = "Bench Owner";
  request.include_attachment_appendix = true;
  const std::vector<corvane::store::ExportParticipantRecord> participants = {
      {"Contact 0", "+48 600 100 200", std::nullopt}, {std::nullopt, "anna@example.com", std::nullopt}};
  corvane::exports::RenderAttachmentsByMessage attachments;
  for (int i = 0; i < messages; i += 10) {
    corvane::exports::RenderAttachment attachment;
    attachment.attachment.id = i;
    attachment.attachment.message_id = i + 1;
    attachment.attachment.mime_type = "application/pdf";
    attachment.attachment.total_bytes = 150'000 + i;
    attachment.filename = fmt::format("Document_{:05}.pdf", i);
    attachment.is_pdf = true;
    attachments[attachment.attachment.message_id].push_back(std::move(attachment));
  }
  const SyntheticMessages source(messages);
  const auto count = static_cast<std::uint64_t>(messages);
  const corvane::exports::ReportInput input{scope,       request,      source,     count, participants,
                                            attachments, kStartMs + 1, count / 10, 0,     0};
  corvane::report::PageSettings settings;
  settings.format = corvane::exports::ExportFormat::Pdf;
  settings.paper_size = corvane::exports::PdfExportPaperSize::A4;
  settings.include_header_section = true;
  settings.include_statistics_section = true;
  settings.transcript_style = style;
  if (auto written = corvane::report::write_html_document(page, input, settings); !written) {
    die(written.error().display());
  }
}

}  // namespace

CORVANE_BENCHMARK(pdf) {
  int messages = kDefaultMessages;
  int runs = kRuns;
  std::string kind = "simple";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--page" && i + 1 < args.size()) {
      kind = args[++i];
    } else if (args[i] == "--runs" && i + 1 < args.size()) {
      runs = std::max(1, std::stoi(args[++i]));
    } else {
      messages = std::stoi(args[i]);
    }
  }
  if (kind != "simple" && kind != "formal" && kind != "conversational") {
    die("--page is simple, formal or conversational");
  }
  const auto browser = corvane::report::find_pdf_browser(corvane::report::BrowserSearchInputs::from_environment());
  if (!browser) die("no Chromium-family browser was found");

  auto dir = corvane::TempDir::create("corvane-pdf-bench-");
  if (!dir) die(dir.error().message());
  const fs::path page = *dir / "_pdf-source.html";
  if (kind == "simple") {
    std::ofstream(page) << message_page(messages);
  } else {
    write_report_page(page, messages,
                      kind == "formal" ? corvane::exports::PdfTranscriptStyle::Formal
                                       : corvane::exports::PdfTranscriptStyle::Conversational);
  }
  const auto page_url = corvane::report::file_url_from_path(fs::canonical(page));

  figure("messages", messages);
  figure("page", kind);
  figure("page_mib", static_cast<double>(fs::file_size(page)) / (1024.0 * 1024.0));
  figure("browser", browser->string());

  double render_best = 0;
  double baseline_best = 0;
  double above_resting_most = 0;
  for (int run = 0; run < runs; ++run) {
    const fs::path ours = *dir / fmt::format("report-{}.pdf", run);
    auto render = [&] {
      std::ofstream("/proc/self/clear_refs") << "5";
      const long resting = corvane::bench::resident_kib();
      Stopwatch rendering;
      auto rendered = corvane::report::render_pdf_document(page, ours, nullptr);
      const double seconds = rendering.seconds();
      if (!rendered) die(rendered.error().display());
      if (rendered->manual_save_required) die("no PDF was printed");
      const long peak = corvane::bench::peak_rss_kib();
      figure(fmt::format("run{}_resting_rss_mib", run + 1), static_cast<double>(resting) / 1024.0);
      figure(fmt::format("run{}_render_peak_rss_mib", run + 1), static_cast<double>(peak) / 1024.0);
      above_resting_most = std::max(above_resting_most, static_cast<double>(peak - resting) / 1024.0);
      return seconds;
    };

    const fs::path theirs = *dir / fmt::format("baseline-{}.pdf", run);
    auto print_by_itself = [&] {
      const fs::path profile = *dir / fmt::format("baseline-profile-{}", run);
      std::vector<std::string> argv = {browser->string(),
                                       "--headless",
                                       "--disable-gpu",
                                       "--no-first-run",
                                       "--no-default-browser-check",
                                       "--user-data-dir=" + profile.string()};
      if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
      argv.push_back("--print-to-pdf=" + theirs.string());
      argv.push_back(*page_url);
      corvane::ProcessOptions options;
      options.timeout = std::chrono::hours(1);
      Stopwatch printing;
      auto printed = corvane::run_process(argv, options);
      const double seconds = printing.seconds();
      if (!printed || !printed->succeeded() || !fs::exists(theirs)) die("the browser's own print failed");
      return seconds;
    };

    // Alternating which goes first evens out a machine that warms up or gets busier.
    double render_seconds = 0;
    double baseline_seconds = 0;
    if (run % 2 == 0) {
      render_seconds = render();
      baseline_seconds = print_by_itself();
    } else {
      baseline_seconds = print_by_itself();
      render_seconds = render();
    }
    figure(fmt::format("run{}_render_seconds", run + 1), render_seconds);
    figure(fmt::format("run{}_baseline_seconds", run + 1), baseline_seconds);
    if (run == 0 || render_seconds < render_best) render_best = render_seconds;
    if (run == 0 || baseline_seconds < baseline_best) baseline_best = baseline_seconds;
    if (run == 0) {
      figure("render_pdf_mib", static_cast<double>(fs::file_size(ours)) / (1024.0 * 1024.0));
      figure("baseline_pdf_mib", static_cast<double>(fs::file_size(theirs)) / (1024.0 * 1024.0));
    }
  }
  figure("render_peak_above_resting_mib", above_resting_most);
  figure("render_seconds", render_best);
  figure("baseline_seconds", baseline_best);
  figure("render_to_baseline_time_ratio", render_best / baseline_best);
  return 0;
}
