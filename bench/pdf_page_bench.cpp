// corvane-bench pdf-page [--style formal|conversational] [--counts 1000,10000,50000] [--keep folder]:
// how the printing time of the printable report page grows with the number of messages.
//
// For each count the page of a synthetic group conversation (mixed scripts, every tenth message
// with an attachment, the statistics and the attachment inventory on) is written, then printed as
// an export prints it (render_pdf_document: Chromium driven over the DevTools protocol, the PDF
// read from it as a stream). Chromium's own `--print-to-pdf` is not what is timed: it hands the
// whole PDF through one message of the page's DevTools session, a cost that grows faster than
// the PDF and that an export never pays. Printed are the seconds to write and to print each page,
// the writer's peak resident memory, and the growth ratio of the last two counts,
// (time(n2) / time(n1)) / (n2 / n1): 1.0 is linear.
//
// The conversational style is measured against the formal one: at each count the same messages are
// printed in the formal style too, right after (so that a busy moment of a shared machine hits both
// alike), and its growth ratio is the floor. The last line is the conversational growth over the
// formal growth.
//
// --keep writes the pages and PDFs into the folder and leaves them there.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/export_formats/html_document.hpp"
#include "corvane/export_model/report_input.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"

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

  const std::string_view name = style == exports::PdfTranscriptStyle::Formal ? "formal" : "conversational";
  const fs::path page = folder / fmt::format("page-{}-{}.html", name, count);
  const fs::path pdf = folder / fmt::format("page-{}-{}.pdf", name, count);
  PageTimes times;
  bench::Stopwatch write_clock;
  if (auto written = report::write_html_document(page, input, settings); !written) die(written.error().display());
  times.write_seconds = write_clock.seconds();

  bench::Stopwatch print_clock;
  auto printed = report::render_pdf_document(page, pdf, nullptr);
  times.print_seconds = print_clock.seconds();
  if (!printed) die("the render failed: " + printed.error().display());
  return times;
}

// One count's times, and the formal style's times of the same messages when it is the floor.
struct Printed {
  std::uint64_t count = 0;
  PageTimes times;
  std::optional<PageTimes> formal;
};

// (time(big) / time(small)) / (big / small): 1.0 when the time grows as the messages do.
double growth_of(double small_time, double big_time, const Printed& small, const Printed& big) {
  return big_time / small_time / (static_cast<double>(big.count) / static_cast<double>(small.count));
}

double growth(const Printed& small, const Printed& big) {
  return growth_of(small.times.print_seconds, big.times.print_seconds, small, big);
}

double formal_growth(const Printed& small, const Printed& big) {
  return growth_of(small.formal->print_seconds, big.formal->print_seconds, small, big);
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

  const bool conversational = style == exports::PdfTranscriptStyle::Conversational;
  bench::figure("style", conversational ? "conversational" : "formal");
  std::vector<Printed> printed;
  for (const std::uint64_t count : counts) {
    Printed at{count, measure(folder, count, style), {}};
    bench::figure(fmt::format("write seconds at {}", count), at.times.write_seconds);
    bench::figure(fmt::format("print seconds at {}", count), at.times.print_seconds);
    if (conversational) {
      at.formal = measure(folder, count, exports::PdfTranscriptStyle::Formal);
      bench::figure(fmt::format("formal print seconds at {}", count), at.formal->print_seconds);
      bench::figure(fmt::format("conversational / formal at {}", count),
                    at.times.print_seconds / at.formal->print_seconds);
    }
    printed.push_back(at);
  }
  bench::figure("writer peak rss KiB", static_cast<double>(bench::peak_rss_kib()));
  if (printed.size() < 2) return 0;

  const Printed& small = printed[printed.size() - 2];
  const Printed& big = printed.back();
  const std::string ratio_name = fmt::format("(t{} / t{}) / {:g}", big.count, small.count,
                                             static_cast<double>(big.count) / static_cast<double>(small.count));
  const double ratio = growth(small, big);
  if (!conversational) {
    bench::figure("growth ratio " + ratio_name, ratio);
    return 0;
  }
  const double formal_ratio = formal_growth(small, big);
  bench::figure("formal growth ratio " + ratio_name, formal_ratio);
  bench::figure("growth ratio " + ratio_name, ratio);
  bench::figure("growth ratio against formal", ratio / formal_ratio);
  return 0;
}

// The name holds a dash, which CORVANE_BENCHMARK cannot spell.
const bench::Registrar kPdfPageBench("pdf-page", run_pdf_page_bench);

}  // namespace
