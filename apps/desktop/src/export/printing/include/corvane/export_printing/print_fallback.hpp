// The manual-save fallback of a PDF export: the printable page opens in a second window of the
// application, titled "Save PDF", whose print dialog lets the user save the PDF.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/core/app_handle.hpp"
#include "corvane/export_model/error.hpp"

namespace corvane::report {

// How long the caller waits for the dialog to be asked to open.
inline constexpr std::chrono::milliseconds kPrintDialogWait{30'000};

// Opens the print window for `printable_page` and waits, at most `wait`, until its print dialog has
// been asked to open; it does not wait for the user. Call it from a thread other than the shell's
// main thread, which builds the window meanwhile. Every failure is ExportError::Renderer.
exports::ExportResult<void> open_macos_pdf_print_dialog(app::AppHandle& app,
                                                        const std::filesystem::path& printable_page,
                                                        std::chrono::milliseconds wait = kPrintDialogWait);

// Why an export that ended as a manual save has no ZIP package.
std::string macos_pdf_zip_skipped_reason();

}  // namespace corvane::report
