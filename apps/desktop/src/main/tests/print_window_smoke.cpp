// The print window of the PDF manual-save fallback, end to end under Xvfb: starts Corvane with its
// window, asks for the print window from another thread as an export would, and checks that the
// call succeeds, that a window titled "Save PDF" shows the page, that the GTK print dialog opens
// for it, and that reloading the page opens no second dialog. Saves a picture of the screen with
// the dialog open. Exit status 0 when all of that happened within a minute.
//
//   corvane_print_window_smoke <folder for the page and the picture>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "corvane/export_printing/print_fallback.hpp"
#include "corvane/main/run.hpp"

namespace {

namespace fs = std::filesystem;
constexpr auto kDeadline = std::chrono::seconds(60);

struct Smoke {
  corvane::shell::Shell* shell = nullptr;
  fs::path folder;
  std::thread exporter;
  std::atomic<bool> answered{false};
  std::string failure;  // set by the exporter thread before `answered`
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool dialog_seen = false;
  std::chrono::steady_clock::time_point dialog_seen_at{};
  std::chrono::steady_clock::time_point reloaded_at{};
  bool passed = false;
};

Smoke smoke;

GtkWidget* find_toplevel(const char* type_name, const char* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (!gtk_widget_get_visible(window)) continue;
    const char* window_title = gtk_window_get_title(GTK_WINDOW(window));
    if ((type_name != nullptr && std::string(G_OBJECT_TYPE_NAME(window)) == type_name) ||
        (title != nullptr && window_title != nullptr && std::string(window_title) == title)) {
      found = window;
    }
  }
  g_list_free(windows);
  return found;
}

void save_screen(const fs::path& png) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (picture == nullptr) return;
  gdk_pixbuf_save(picture, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}

void finish(bool passed, const std::string& message) {
  smoke.passed = passed;
  std::fprintf(passed ? stdout : stderr, "print window smoke: %s\n", message.c_str());
  if (smoke.exporter.joinable()) smoke.exporter.join();
  smoke.shell->quit();
}

gboolean poll(gpointer) {
  const auto now = std::chrono::steady_clock::now();
  if (now - smoke.started > kDeadline) {
    finish(false, "nothing happened within a minute");
    return G_SOURCE_REMOVE;
  }
  GtkWidget* dialog = find_toplevel("GtkPrintUnixDialog", nullptr);
  if (!smoke.dialog_seen) {
    if (!smoke.answered || dialog == nullptr) return G_SOURCE_CONTINUE;
    if (!smoke.failure.empty()) {
      finish(false, "the call failed: " + smoke.failure);
      return G_SOURCE_REMOVE;
    }
    GtkWidget* window = find_toplevel(nullptr, "Save PDF");
    if (window == nullptr) {
      finish(false, "no window titled \"Save PDF\"");
      return G_SOURCE_REMOVE;
    }
    smoke.dialog_seen = true;
    smoke.dialog_seen_at = now;
    return G_SOURCE_CONTINUE;
  }
  if (smoke.reloaded_at == std::chrono::steady_clock::time_point{}) {
    // The page behind the dialog gets a moment to paint before the picture.
    if (now - smoke.dialog_seen_at < std::chrono::seconds(1)) return G_SOURCE_CONTINUE;
    save_screen(smoke.folder / "print-window.png");
    if (dialog != nullptr) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    GtkWidget* window = find_toplevel(nullptr, "Save PDF");
    webkit_web_view_reload(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))));
    smoke.reloaded_at = now;
    return G_SOURCE_CONTINUE;
  }
  if (dialog != nullptr && now - smoke.reloaded_at > std::chrono::milliseconds(200)) {
    finish(false, "the reloaded page opened a second print dialog");
    return G_SOURCE_REMOVE;
  }
  if (now - smoke.reloaded_at > std::chrono::seconds(2)) {
    finish(true,
           "the print dialog opened once for the page; picture in " + (smoke.folder / "print-window.png").string());
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_print_window_smoke <folder>\n");
    return 2;
  }
  smoke.folder = argv[1];
  fs::create_directories(smoke.folder);
  std::ofstream(smoke.folder / "report.print.html")
      << "<!doctype html><html><head><meta charset=\"utf-8\"><style>@page { size: A4; }</style></head>"
         "<body><h1>Printable report</h1><p>Saved by hand from the print dialog.</p></body></html>";

  corvane::app::RunOptions options;
  options.on_ready = [](corvane::shell::Shell& shell) {
    smoke.shell = &shell;
    // As an export does: from a thread of its own, while the main thread runs the window.
    smoke.exporter = std::thread([] {
      auto opened = corvane::report::open_macos_pdf_print_dialog(*smoke.shell, smoke.folder / "report.print.html");
      if (!opened) smoke.failure = opened.error().display();
      smoke.answered = true;
    });
    g_timeout_add(50, poll, nullptr);
  };
  char* program[] = {argv[0], nullptr};
  int status = corvane::app::run(1, program, options);
  return status == 0 && smoke.passed ? 0 : 1;
}
