// corvane-bench pdf-page [--style formal|conversational] [--counts 1000,10000,50000] [--keep folder]:
// how the printing time of the printable report page grows with the number of messages.
//
// For each count the page of a synthetic group conversation (mixed scripts, every tenth message
// with an attachment, the statistics and the attachment inventory on) is written, then printed by
// Chromium directly: `chromium --headless --no-sandbox --disable-gpu --print-to-pdf`, with a
// profile folder of its own. Printed are the seconds to write and to print each page, the writer's
// peak resident memory, and last the growth ratio (time(50k) / time(10k)) / 5: 1.0 is linear.
//
// --keep writes the pages and PDFs into the folder and leaves them there.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"
#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/export_formats/html_document.hpp"
#include "corvane/export_model/report_input.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr std::int64_t kStartMs = 1'700'000'000'000;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "pdf-page bench: {}\n", what);
  std::exit(1);
}

// Messages made on the fly, so that the benchmark holds no list either.
class SyntheticMessages final : public exports::ExportMessageSource {
 public:
  explicit SyntheticMessages(std::uint64_t count) : count_(count) {}

  exports::ExportResult<void> for_each_message(
      const exports::ExportVisitor<store::ExportMessageRecord>& visit) const override {
    static const char* const texts[] = {
        "Hello, are we still on for tomorrow?",
        "Zażółć gęślą jaźń — spotkamy się w Łodzi o 18:00.",
        "明天见！我们在车站门口集合。",
        "Отличная идея, увидимся в субботу 👍",
        "Running a little late, see you in ten minutes 🚗",
        "Voilà l’adresse : 12 rue de l’École, Besançon.",
        "Can you send the photos from the weekend? The ones by the lake were great.\nThanks!",
    };
    static const char* const senders[] = {"+48 600 100 200", "anna@example.com", "+1 555 0100"};
    for (std::uint64_t i = 0; i < count_; ++i) {
      store::ExportMessageRecord message;
      message.id = static_cast<std::int64_t>(i + 1);
      message.source_message_id = static_cast<std::int64_t>(100000 + i);
      // One message every 7 minutes: 10,000 messages span about 49 days.
      message.timestamp_utc_ms = kStartMs + static_cast<std::int64_t>(i) * 7 * 60'000;
      message.text = texts[i % 7];
      message.from_me = i % 3 == 0;
      message.service_name = i % 5 == 0 ? "SMS" : "iMessage";
      message.deleted_best_effort = i % 97 == 0;
      if (!message.from_me) {
        message.sender_value = senders[i % 3];
        if (i % 2 == 0) message.sender_display_name = "Contact " + std::to_string(i % 3);
      }
      if (auto visited = visit(message); !visited) return visited;
    }
    return {};
  }
  exports::ExportResult<void> for_each_reaction(
      const exports::ExportVisitor<store::ExportReactionRecord>&) const override {
    return {};
  }

 private:
  std::uint64_t count_;
};

exports::RenderAttachmentsByMessage attachments_for(std::uint64_t count) {
  exports::RenderAttachmentsByMessage attachments;
  for (std::uint64_t i = 0; i < count; i += 10) {
    exports::RenderAttachment attachment;
    attachment.attachment.id = static_cast<std::int64_t>(i);
    attachment.attachment.message_id = static_cast<std::int64_t>(i + 1);
    attachment.attachment.mime_type = i % 20 == 0 ? "image/jpeg" : "application/pdf";
    attachment.attachment.total_bytes = 150'000 + i;
    attachment.attachment.sha256 = std::string(64, 'a');
    attachment.filename = fmt::format("IMG_{:05}.jpg", i);
    attachment.is_image = i % 20 == 0;
    attachment.is_pdf = !attachment.is_image;
    attachments[attachment.attachment.message_id].push_back(std::move(attachment));
  }
  return attachments;
}

struct PageTimes {
  double write_seconds = 0;
  double print_seconds = 0;
};

PageTimes measure(const fs::path& folder, std::uint64_t count, exports::PdfTranscriptStyle style) {
  store::ExportChatScopeSummary scope;
  scope.import_id = "bench-import";
  scope.backup_path = "/backups/00008030-001A";
  scope.device_name = "Bench iPhone";
  scope.title = "Bench group";
  scope.participant_count = 4;
  scope.owner_phone_number = "+48 500 000 000";
  scope.first_message_at_ms = kStartMs;
  scope.last_message_at_ms = kStartMs + static_cast<std::int64_t>(count) * 7 * 60'000;
  exports::StartHtmlExportRequest request;
  request.time_zone = "Europe/Warsaw";
  request.owner_label = "Bench Owner";
  request.include_contact_names = true;
  request.include_attachment_appendix = true;
  request.include_message_index_appendix = true;
  const std::vector<store::ExportParticipantRecord> participants = {
      {"Contact 0", "+48 600 100 200", std::nullopt}, {std::nullopt, "anna@example.com", std::nullopt}};
  const exports::RenderAttachmentsByMessage attachments = attachments_for(count);
  const SyntheticMessages messages(count);
  const exports::ReportInput input{scope,       request,     messages, count, participants, attachments,
                                   kStartMs + 1, count / 10, 0,        0};

  report::PageSettings settings;
  settings.format = exports::ExportFormat::Pdf;
  settings.paper_size = exports::PdfExportPaperSize::A4;
  settings.include_header_section = true;
  settings.include_statistics_section = true;
  settings.transcript_style = style;

  const fs::path page = folder / fmt::format("page-{}.html", count);
  const fs::path pdf = folder / fmt::format("page-{}.pdf", count);
  PageTimes times;
  bench::Stopwatch write_clock;
  if (auto written = report::write_html_document(page, input, settings); !written) die(written.error().display());
  times.write_seconds = write_clock.seconds();

  auto profile = TempDir::create("corvane-bench-chromium-");
  if (!profile) die("no temporary folder: " + profile.error().message());
  ProcessOptions options;
  options.timeout = std::chrono::minutes(30);
  bench::Stopwatch print_clock;
  auto printed = run_process({kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                              "--user-data-dir=" + profile->path().string(), "--print-to-pdf=" + pdf.string(),
                              "file://" + page.string()},
                             options);
  times.print_seconds = print_clock.seconds();
  if (!printed) die("chromium did not start: " + printed.error().message());
  if (!printed->succeeded() || !fs::exists(pdf)) die("chromium failed: " + printed->stderr_text);
  return times;
}

std::vector<std::uint64_t> parse_counts(const std::string& text) {
  std::vector<std::uint64_t> counts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = text.find(',', start);
    counts.push_back(std::stoull(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return counts;
}

int run_pdf_page_bench(const std::vector<std::string>& args) {
  if (::access(kChromium, X_OK) != 0) die(std::string(kChromium) + " is not installed");
  exports::PdfTranscriptStyle style = exports::PdfTranscriptStyle::Formal;
  std::vector<std::uint64_t> counts = {1000, 10000, 50000};
  std::optional<fs::path> keep;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--style") {
      style = args[i + 1] == "conversational" ? exports::PdfTranscriptStyle::Conversational
                                              : exports::PdfTranscriptStyle::Formal;
    } else if (args[i] == "--counts") {
      counts = parse_counts(args[i + 1]);
    } else if (args[i] == "--keep") {
      keep = args[i + 1];
    } else {
      die("unknown argument " + args[i]);
    }
  }
  std::optional<TempDir> temporary;
  fs::path folder;
  if (keep) {
    fs::create_directories(*keep);
    folder = *keep;
  } else {
    auto created = TempDir::create("corvane-bench-pdf-");
    if (!created) die("no temporary folder: " + created.error().message());
    temporary = std::move(*created);
    folder = temporary->path();
  }

  bench::figure("style", style == exports::PdfTranscriptStyle::Formal ? "formal" : "conversational");
  std::optional<double> seconds_10k;
  std::optional<double> seconds_50k;
  for (const std::uint64_t count : counts) {
    const PageTimes times = measure(folder, count, style);
    bench::figure(fmt::format("write seconds at {}", count), times.write_seconds);
    bench::figure(fmt::format("print seconds at {}", count), times.print_seconds);
    if (count == 10000) seconds_10k = times.print_seconds;
    if (count == 50000) seconds_50k = times.print_seconds;
  }
  bench::figure("writer peak rss KiB", static_cast<double>(bench::peak_rss_kib()));
  if (seconds_10k && seconds_50k) bench::figure("growth ratio (t50k / t10k) / 5", *seconds_50k / *seconds_10k / 5.0);
  return 0;
}

// The name holds a dash, which CORVANE_BENCHMARK cannot spell.
const bench::Registrar kPdfPageBench("pdf-page", run_pdf_page_bench);

}  // namespace
