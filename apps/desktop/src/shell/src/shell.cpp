/*
 * Starts the application's server and keeps the process alive around it, either in a GTK main loop
 * with a window or, headless, in a polling loop that waits for a signal or a deadline. create()
 * prepares signals or GTK and starts the server with commands held back; run() builds the window
 * if there is one, runs the setup hook, releases the commands and blocks until something asks to
 * quit. Calls from the page reach the router through the server's callback, while GTK work is
 * handed to the main thread. The state both sides need sits in one heap-allocated Impl, which the
 * callbacks hold by raw pointer.
 */
#include "corvane/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "corvane/core/config.hpp"
#include "corvane/platform/app_data.hpp"
#include "corvane/shell/blocking_pool.hpp"
#include "corvane/shell/bridge.hpp"
#include "corvane/shell/facilities.hpp"
#include "gtk_window.hpp"

namespace corvane::shell {

namespace {

using Clock = std::chrono::steady_clock;

// A restart waits this long after it is asked for, so the command that asked gets its answer.
constexpr auto kRestartDelay = std::chrono::milliseconds(200);

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

gboolean quit_gtk(gpointer) {
  // gtk_main_quit() is only valid inside a running loop, so a quit that arrives at level 0 does
  // nothing. The return value makes a timeout source that calls this fire once.
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The handler of SIGTERM and SIGINT. Its source stays until the loop has ended and run() removes
// it: a source that removed itself here would be removed a second time there.
gboolean quit_on_signal(gpointer) {
  quit_gtk(nullptr);
  return G_SOURCE_CONTINUE;
}

}  // namespace

struct Shell::Impl {
  ShellOptions options;
  std::unique_ptr<Server> server;
  BlockingPool pool;
  BridgeRouter router;
  SaveDialogChoices save_choices;
  std::unique_ptr<MainWindow> window;  // main thread only
  // Set before the quit is scheduled and read by run() after the loop has ended, where it becomes
  // the return value.
  std::atomic<bool> restart{false};
  std::atomic<bool> loop_running{false};
  bool shut_down = false;

  // The headless loop.
  std::mutex mutex;
  std::condition_variable wake;
  bool quit_requested = false;
  // Guarded by the mutex. Empty means that no quit has been asked for; a deadline set before the
  // loop starts still counts and ends it on its first check.
  std::optional<Clock::time_point> quit_at;

  void quit_after(std::chrono::milliseconds delay) {
    if (options.headless) {
      std::lock_guard lock(mutex);
      Clock::time_point when = Clock::now() + delay;
      // The earliest deadline wins. If a restart at 0 ms sets the deadline to 200 ms and quit()
      // follows at 50 ms, the deadline moves to 50 ms; a restart asked for after a quit cannot
      // push it back.
      if (!quit_at || when < *quit_at) quit_at = when;
      wake.notify_all();
      return;
    }
    auto ms = static_cast<guint>(delay.count());
    // Both the main level check and the quit itself belong to the GTK thread, whereas the caller
    // may be on another one.
    run_on_main_thread([ms] {
      if (ms == 0) {
        quit_gtk(nullptr);
      } else {
        g_timeout_add(ms, quit_gtk, nullptr);
      }
    });
  }

  // Once the setup hook has run: the commands that waited for it go, and later ones run at once.
  void open_commands() {
    Impl* self = this;
    (void)server->post([self] { self->router.open_commands(); });
  }

  void run_headless_loop() {
    sigset_t signals = termination_signals();
    for (;;) {
      {
        // The lock covers only the deadline check. Holding it during the wait below would stall
        // quit_after() for up to a whole tick.
        std::lock_guard lock(mutex);
        if (quit_at && Clock::now() >= *quit_at) return;
      }
      struct timespec tick {
        0, 100'000'000
      };
      // A positive result is the number of a pending SIGINT or SIGTERM and ends the loop. A
      // timeout or an interruption gives -1 and leads back to the deadline check, so a deadline is
      // noticed at most about 100 ms late.
      if (sigtimedwait(&signals, nullptr, &tick) > 0) return;
    }
  }
};

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  // The order matters: the server's callback and the pool's tasks use Impl by raw pointer. The
  // server stops first so that it routes no more calls, then the pool's tasks are waited for, and
  // only then does the window go.
  if (impl_->server) impl_->server->stop();
  impl_->pool.join();
  impl_->window.reset();
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellOptions options, int* argc, char*** argv) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.headless) {
    sigset_t signals = termination_signals();
    // Blocked before the server starts, because new threads inherit the mask. A thread with these
    // signals unblocked could take one by its default action and end the process before
    // sigtimedwait() sees it. For the same reason run() needs a thread that has this mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  } else if (!gtk_init_check(argc, argv)) {
    return std::unexpected(
        std::string("could not open a display for the window (start with --headless to serve "
                    "without one)"));
  }

  ServerOptions server_options;
  // A missing data folder does not stop the start-up; the server option just keeps its default.
  if (auto folder = platform::app_data_dir(app::kBundleIdentifier)) server_options.app_data_dir = *folder;
  // Stays valid when the unique_ptr is moved into the Shell, since the move does not change the
  // address of Impl.
  Impl* raw = impl.get();
  // The page may call before the setup hook has run (the window loads it first; headless, a browser
  // may open the start URL at once): its commands wait until the start-up sweeps are done.
  impl->router.hold_commands();
  server_options.on_call = [raw](BridgeCall call) { raw->router.route(std::move(call)); };
  auto server = Server::start(std::move(server_options));
  if (!server) return std::unexpected(server.error());
  impl->server = std::move(*server);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::set_dispatcher(app::Dispatcher* dispatcher) { impl_->router.set_dispatcher(dispatcher); }

app::BlockingSpawner Shell::blocking_spawner() {
  Impl* impl = impl_.get();
  // The spawner holds a plain pointer, so it must not be called once the Shell is gone.
  return [impl](std::function<void()> task) { impl->pool.spawn(std::move(task)); };
}

Server& Shell::server() { return *impl_->server; }

bool Shell::headless() const { return impl_->options.headless; }

std::expected<void, std::string> Shell::install_menu(const MenuBar& menu, MenuEventHandler on_item) {
  if (!impl_->window) return std::unexpected(std::string("there is no window to hold the menu"));
  return impl_->window->install_menu(menu, std::move(on_item));
}

// Blocks until the loop ends. The result is true if a restart was asked for, false for an ordinary
// quit, and an error if the setup hook failed.
std::expected<bool, std::string> Shell::run(SetupHook setup, std::function<void(Shell&)> on_ready) {
  Impl& impl = *impl_;
  std::optional<std::string> setup_error;

  if (impl.options.headless) {
    register_facilities(impl.router, nullptr, impl.save_choices);
    std::printf("%s\n", impl.server->start_url(std::string(app::kMainWindow.label)).c_str());
    // Output to a pipe is buffered in full, so without the flush a process waiting for the start
    // URL might not see it while the loop runs.
    std::fflush(stdout);
    impl.loop_running = true;
    if (setup) {
      if (auto done = setup(); !done) return std::unexpected(done.error());
    }
    impl.open_commands();
    if (on_ready) on_ready(*this);
    impl.run_headless_loop();
    impl.loop_running = false;
    return impl.restart.load();
  }

  MainWindow::Callbacks callbacks;
  callbacks.on_closed = [] { quit_gtk(nullptr); };
  callbacks.on_quit = [] { quit_gtk(nullptr); };
  callbacks.on_focus_change = [this](bool focused) { emit(app::kWindowFocusEvent, Json(focused)); };
  // Outside links open through the application's own command, on the server thread like every
  // other short command; its answer has nowhere to go.
  callbacks.on_external_link = [this](std::string url) {
    impl_->server->post([this, url = std::move(url)] {
      BridgeCall call{.window_label = std::string(app::kMainWindow.label),
                      .command = "open_external_url",
                      .args = Json{{"url", url}},
                      .resolve = [](app::CommandResult) {}};
      impl_->router.route(std::move(call));
    });
  };
  impl.window = std::make_unique<MainWindow>(impl.server->origin(), std::move(callbacks));
  // The facilities are registered before the page loads, so they are in place when its first call
  // arrives.
  register_facilities(impl.router, impl.window.get(), impl.save_choices);
  impl.window->load(impl.server->start_url(std::string(app::kMainWindow.label)));

  guint term = g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  guint interrupt = g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
  // The setup hook runs once the loop runs, with the window already there.
  run_on_main_thread([this, &setup, &on_ready, &setup_error] {
    if (setup) {
      if (auto done = setup(); !done) {
        // Kept in a variable of run() because the hook runs inside the loop and cannot return its
        // error; run() reports it after gtk_main() returns. The held commands are not released in
        // this case.
        setup_error = done.error();
        quit_gtk(nullptr);
        return;
      }
    }
    impl_->open_commands();
    if (on_ready) on_ready(*this);
  });
  impl.loop_running = true;
  gtk_main();
  impl.loop_running = false;
  g_source_remove(term);
  g_source_remove(interrupt);
  if (setup_error) return std::unexpected(*setup_error);
  return impl.restart.load();
}

void Shell::quit() { impl_->quit_after(std::chrono::milliseconds(0)); }

// Touches the window directly instead of posting, so it has to be called on the main thread.
std::expected<void, std::string> Shell::snapshot_main_window(const std::filesystem::path& png) {
  if (!impl_->window) return std::unexpected(std::string("there is no window"));
  return impl_->window->snapshot(png);
}

void Shell::evaluate_in_main_window(const std::string& script,
                                    std::function<void(std::expected<std::string, std::string>)> done) {
  // Without a window the callback is answered at once, before this call returns.
  if (!impl_->window) return done(std::unexpected(std::string("there is no window")));
  impl_->window->evaluate(script, std::move(done));
}

std::expected<std::filesystem::path, std::string> Shell::app_data_dir() const {
  return platform::app_data_dir(app::kBundleIdentifier);
}

std::expected<std::filesystem::path, std::string> Shell::resource_dir() const { return platform::executable_dir(); }

bool Shell::emit(std::string_view event, const Json& payload) { return impl_->server->emit(event, payload); }

bool Shell::show_and_focus_window(std::string_view label) {
  if (impl_->options.headless || label != app::kMainWindow.label) return false;
  Impl* impl = impl_.get();
  run_on_main_thread([impl] {
    // The window is looked at only here, on its own thread. The true returned below therefore
    // means that the request was queued, not that a window was shown.
    if (impl->window) impl->window->present();
  });
  return true;
}

std::expected<void, std::string> Shell::open_print_window(app::PrintWindowRequest request,
                                                          app::PrintWindowAnswer answer) {
  if (impl_->options.headless) return std::unexpected(std::string("the application runs without a window (headless)"));
  // The request is carried out by the loop, so without one the caller gets an error now instead of
  // an answer that may not come. Success means only that the request was queued; the outcome goes
  // to the answer callback.
  if (!impl_->loop_running) return std::unexpected(std::string("the window's event loop is not running"));
  run_on_main_thread([request = std::move(request), answer = std::move(answer)]() mutable {
    show_print_window(std::move(request), std::move(answer));
  });
  return {};
}

void Shell::request_restart() {
  // The flag goes first, so it is already set when the loop ends and run() reads it.
  impl_->restart = true;
  impl_->quit_after(kRestartDelay);
}

bool Shell::chosen_in_save_dialog(std::string_view path) const { return impl_->save_choices.contains(path); }

}  // namespace corvane::shell
