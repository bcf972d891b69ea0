// The window, end to end: starts Corvane as a user would (under Xvfb in the tests), waits until
// the interface's script has called the core through the bridge and shown the answer, saves a
// picture of the window, checks that the page cannot navigate away from its origin and, given the
// screen's size, that the window fits on it; then quits on SIGTERM, as a session's end does. Exit
// status 0 when all of that happened within a minute.
//
// Under Xvfb as root, WebKitGTK 2.50 needs no environment tweaks here: it renders in software
// through Mesa and its web process starts without a sandbox of its own.
//
//   corvane_window_smoke <picture.png> [<screen width> <screen height>]
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "corvane/main/run.hpp"

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);
// The page marks its frame with the platform that the core reported through the bridge.
constexpr const char* kProbe =
    "(() => { const e = document.querySelector('.window-shell[data-platform]'); return e ? e.dataset.platform : ''; "
    "})()";

struct Smoke {
  corvane::shell::Shell* shell = nullptr;
  std::string picture;
  std::optional<std::pair<int, int>> screen;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool probing = false;
  bool passed = false;
  std::string last_text;
};

Smoke smoke;

// The width and height a PNG file's header gives, or nothing.
std::optional<std::pair<int, int>> png_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[24] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  const auto number = [&](int at) {
    return static_cast<int>((header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3]);
  };
  return std::pair{number(16), number(20)};
}

// The window, as its picture shows it, lies within the screen.
bool fits_on_screen() {
  if (!smoke.screen) return true;
  const auto size = png_size(smoke.picture);
  if (!size) {
    std::fprintf(stderr, "window smoke: the picture's size cannot be read\n");
    return false;
  }
  std::printf("window smoke: the window is %dx%d on a %dx%d screen\n", size->first, size->second, smoke.screen->first,
              smoke.screen->second);
  return size->first <= smoke.screen->first && size->second <= smoke.screen->second;
}

gboolean check_still_on_origin(gpointer) {
  smoke.shell->evaluate_in_main_window("location.href", [](std::expected<std::string, std::string> href) {
    const std::string origin = smoke.shell->server().origin() + "/";
    if (href && href->starts_with(origin)) {
      std::printf("window smoke: navigation away from %s was refused\n", origin.c_str());
      smoke.passed = fits_on_screen();
    } else {
      std::fprintf(stderr, "window smoke: the page left its origin: %s\n", href ? href->c_str() : href.error().c_str());
    }
    // Ends the way a session's end or Ctrl+C ends the program.
    ::kill(::getpid(), SIGTERM);
  });
  return G_SOURCE_REMOVE;
}

gboolean take_picture(gpointer) {
  auto saved = smoke.shell->snapshot_main_window(smoke.picture);
  if (!saved) {
    std::fprintf(stderr, "window smoke: no picture: %s\n", saved.error().c_str());
    smoke.shell->quit();
    return G_SOURCE_REMOVE;
  }
  std::printf("window smoke: the page answered \"%s\"; picture in %s\n", smoke.last_text.c_str(),
              smoke.picture.c_str());
  // The window keeps its page on its own origin, even for a page that would load (the same server
  // under another name answers, if only with a refusal).
  const std::string elsewhere = "http://localhost:" + std::to_string(smoke.shell->server().port()) + "/elsewhere";
  smoke.shell->evaluate_in_main_window("location.assign('" + elsewhere + "'); 'asked'",
                                       [](std::expected<std::string, std::string>) {});
  g_timeout_add(700, check_still_on_origin, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean poll(gpointer) {
  if (std::chrono::steady_clock::now() - smoke.started > kDeadline) {
    std::fprintf(stderr,
                 "window smoke: the page did not reach the core within a minute (last text: \"%s\", %llu "
                 "answered calls)\n",
                 smoke.last_text.c_str(),
                 static_cast<unsigned long long>(smoke.shell->server().answered_calls("main")));
    smoke.shell->quit();
    return G_SOURCE_REMOVE;
  }
  if (smoke.probing || smoke.shell->server().answered_calls("main") == 0) return G_SOURCE_CONTINUE;
  smoke.probing = true;
  smoke.shell->evaluate_in_main_window(kProbe, [](std::expected<std::string, std::string> text) {
    smoke.probing = false;
    if (!text) return;
    smoke.last_text = *text;
    if (!smoke.last_text.empty()) {
      // Give the page a moment to paint what it just rendered.
      g_timeout_add(500, take_picture, nullptr);
      smoke.probing = true;  // stop polling
    }
  });
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: corvane_window_smoke <picture.png> [<screen width> <screen height>]\n");
    return 2;
  }
  smoke.picture = argv[1];
  if (argc == 4) smoke.screen = std::pair{std::atoi(argv[2]), std::atoi(argv[3])};
  corvane::app::RunOptions options;
  options.on_ready = [](corvane::shell::Shell& shell) {
    smoke.shell = &shell;
    g_timeout_add(100, poll, nullptr);
  };
  char* program[] = {argv[0], nullptr};
  int status = corvane::app::run(1, program, options);
  return status == 0 && smoke.passed ? 0 : 1;
}
