// corvane-bench pdf [messages]: printing a long report page to PDF.
//
// A simple page of [messages] (10,000 by default) messages is written to a temporary folder. Our
// render (a browser started for the render, driven over the DevTools protocol, the PDF decoded and
// written) is timed against the same browser printing the same page file by itself with
// `--headless --print-to-pdf`, in the same run. Each is run twice, taking turns at going first,
// and the faster run counts.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench.hpp"
#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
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

}  // namespace

CORVANE_BENCHMARK(pdf) {
  const int messages = args.empty() ? kDefaultMessages : std::stoi(args[0]);
  const auto browser = corvane::report::find_pdf_browser(corvane::report::BrowserSearchInputs::from_environment());
  if (!browser) die("no Chromium-family browser was found");

  auto dir = corvane::TempDir::create("corvane-pdf-bench-");
  if (!dir) die(dir.error().message());
  const fs::path page = *dir / "_pdf-source.html";
  std::ofstream(page) << message_page(messages);
  const auto page_url = corvane::report::file_url_from_path(fs::canonical(page));

  figure("messages", messages);
  figure("page_mib", static_cast<double>(fs::file_size(page)) / (1024.0 * 1024.0));
  figure("browser", browser->string());

  double render_best = 0;
  double baseline_best = 0;
  for (int run = 0; run < kRuns; ++run) {
    const fs::path ours = *dir / fmt::format("report-{}.pdf", run);
    auto render = [&] {
      Stopwatch rendering;
      auto rendered = corvane::report::render_pdf_document(page, ours, nullptr);
      const double seconds = rendering.seconds();
      if (!rendered) die(rendered.error().display());
      if (rendered->manual_save_required) die("no PDF was printed");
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
  figure("render_seconds", render_best);
  figure("baseline_seconds", baseline_best);
  figure("render_to_baseline_time_ratio", render_best / baseline_best);
  return 0;
}
