// Turning the printable report page into report.pdf with a headless Chromium-family browser driven
// over the DevTools protocol on a pair of pipes, or, without such a browser, handing the page to
// the print callback so that the user saves the PDF by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "corvane/export_model/error.hpp"
#include "corvane/export_model/report_artifact.hpp"
#include "corvane/export_printing/browser_search.hpp"

namespace corvane::report {

// Shows the printable page to the user (the print dialog). Called at most once per render, on the
// rendering thread, only when no browser is installed; it may block.
using PdfPrintCallback = std::function<exports::ExportResult<void>(const std::filesystem::path& printable_page)>;

// How long each step of a render may take. A browser that stops answering is killed when its
// deadline passes, and the export fails with a text naming the step.
struct PdfRenderDeadlines {
  // From the browser's start until it lists our page.
  std::chrono::milliseconds page_target{15'000};
  // One question for the browser's target list.
  std::chrono::milliseconds list_request{2'000};
  // Between two looks at the target list.
  std::chrono::milliseconds poll_interval{150};
  // When our page is not listed under its URL after this long, it is opened once more through the
  // protocol, and that page is the one printed.
  std::chrono::milliseconds own_page_grace{500};
  // Attaching to the page, each command but the two below, and each piece of the printed
  // document read from the browser.
  std::chrono::milliseconds command{30'000};
  // Waiting until the page is ready, and printing it, each: `print` for any page, plus
  // `print_per_mib` for each MiB of the page, at most `print_most` (see print_deadline_for). The
  // printed document is read from the browser within the same time again.
  std::chrono::milliseconds print{300'000};
  std::chrono::milliseconds print_per_mib{60'000};
  std::chrono::milliseconds print_most{7'200'000};
};

// The deadline for readying, and for printing, a page of `page_bytes`: `print` plus `print_per_mib`
// for each MiB (in proportion, from the first byte), at most `print_most`.
std::chrono::milliseconds print_deadline_for(std::uintmax_t page_bytes, const PdfRenderDeadlines& deadlines);

// The printed document is read from the browser in pieces of at most this many bytes, each
// written to the file as it arrives.
inline constexpr std::size_t kPdfReadPiece = std::size_t{1} << 20;

struct PdfRenderOptions {
  PdfRenderDeadlines deadlines;
  // Where the browser is looked for; the process environment when absent.
  std::optional<BrowserSearchInputs> browser_search;
  // The folder that receives the browser's temporary profile; the system's temporary folder when
  // empty.
  std::filesystem::path profile_parent;
  // Told the browser's process id (also its process group's) right after it started; for
  // diagnostics and tests.
  std::function<void(int pid)> on_browser_started;
};

// The instructions of a report that the user has to save from the print dialog.
inline constexpr const char* kPdfManualSaveInstructions =
    "Automatic PDF rendering was unavailable on this Mac. A printable HTML file was opened in the macOS print "
    "dialog. Use PDF > Save as PDF to create the final PDF.";

// Prints `source_page` to `report_pdf`. The PDF is written under a temporary name and renamed, so
// a failed render leaves an earlier file at `report_pdf` as it was. No browser process and no
// temporary profile outlive the call. Without a browser, the page is moved to
// `<report_pdf stem>.print.html` and handed to `print_callback`; the answer then names that page
// and asks for a manual save.
exports::ExportResult<exports::GeneratedReportArtifact> render_pdf_document(const std::filesystem::path& source_page,
                                                                            const std::filesystem::path& report_pdf,
                                                                            const PdfPrintCallback* print_callback);
exports::ExportResult<exports::GeneratedReportArtifact> render_pdf_document(const std::filesystem::path& source_page,
                                                                            const std::filesystem::path& report_pdf,
                                                                            const PdfPrintCallback* print_callback,
                                                                            const PdfRenderOptions& options);

// The browser's temporary profile of a render is a folder `corvane-pdf-<pid>-<ms>[-<n>]` of the
// profile parent, <pid> being the rendering process.
inline constexpr std::string_view kPdfProfilePrefix = "corvane-pdf-";

// At start-up: what renders of a process that was killed left behind. The browser quits when the
// killed process's ends of its pipes close, but the profile folder stays, and a browser that was
// wedged may still run. Every profile folder of this user in `profile_parent` (the system's
// temporary folder when empty) whose process no longer runs is removed, after the browsers still
// using it have been killed, together with the folder the browser made in the temporary folder.
// Folders of that name that another account made, and links, are left alone. Each profile takes a
// quarter of a second at least, and up to ten when its browser has to be killed; a stop request
// ends the work between two waits, leaving the rest for the next start. Answers how many profile
// folders were removed.
std::size_t remove_abandoned_pdf_profiles(const std::filesystem::path& profile_parent = {});
std::size_t remove_abandoned_pdf_profiles(const std::filesystem::path& profile_parent, std::stop_token stop);

// The page footer the browser prints: the application and its version on the left, "Page N of M"
// on the right.
std::string build_pdf_footer_template();

}  // namespace corvane::report
