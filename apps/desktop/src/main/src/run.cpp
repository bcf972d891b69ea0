#include "corvane/main/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/commands/device_backup.hpp"
#include "corvane/core/config.hpp"
#include "corvane/core/dispatcher.hpp"
#include "corvane/main/command_bodies.hpp"
#include "corvane/main/instance_lock.hpp"
#include "corvane/main/setup.hpp"
#include "corvane/platform/app_data.hpp"
#include "corvane/shell/embedded_assets.hpp"
#include "corvane/updater/install.hpp"

namespace corvane::app {

namespace {

constexpr int kFatalExitCode = 101;
constexpr int kAlreadyRunningExitCode = 1;
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kFatalExitCode);
}

// What the application is built from before its loop starts: the configuration, the access
// rules and the asset table are compiled in; building the context checks that the interface
// is there to be served.
struct AppContext {
  bool interface_present = false;
};

struct ContextJob {
  AppContext context;
  std::exception_ptr failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context.interface_present = shell::find_embedded_asset("/index.html") != nullptr;
    if (!job->context.interface_present) throw std::runtime_error("the embedded interface has no entry page");
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack while this thread waits.
AppContext build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread{};
  if (status == 0) status = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (status != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(status));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.failure) {
    std::string reason;
    try {
      std::rethrow_exception(job.failure);
    } catch (const std::exception& error) {
      reason = error.what();
    } catch (...) {
      reason = "unknown failure";
    }
    fatal("the generated application context failed during its creation: " + reason);
  }
  return job.context;
}

// The soft limit on open descriptors goes up to the hard one: the server, the imports and the
// exports each hold files and sockets, and the usual soft limit of 1024 is soon reached under
// load. The programs we start hold only their standard streams (and a pipe), so a program that
// cannot handle descriptor numbers above 1024 is not troubled by the higher limit it inherits.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0 || limit.rlim_max != RLIM_INFINITY) return;
  // No hard limit: the kernel's own ceiling is the most a process may have open.
  unsigned long long ceiling = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  if (ceiling > limit.rlim_cur) {
    raised.rlim_cur = static_cast<rlim_t>(ceiling);
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
}

// One Corvane per data folder (instance_lock.hpp). The one-time move of the former application's
// folder comes first: once the lock file is there the folder is no longer empty, and the move
// would never happen. No data folder (no home): nothing to share, nothing to lock.
std::optional<InstanceLock> lock_data_folder() {
  auto folder = platform::app_data_dir(kBundleIdentifier);
  if (!folder) return std::nullopt;
  migrate_legacy_app_support_dir(*folder);
  auto lock = take_instance_lock(*folder);
  if (lock) return std::move(*lock);
  if (lock.error().already_running) {
    std::fprintf(stderr, "%s.\n", kAlreadyRunningText);
    std::fflush(stderr);
    std::exit(kAlreadyRunningExitCode);
  }
  fatal("error while running Corvane: " + lock.error().message);
}

// How long a quit waits for the long commands still running before the process ends without them.
constexpr auto kQuitGrace = std::chrono::seconds(3);

// A quit must end the process promptly, but the shell waits for every long command when it goes,
// and a command may be in a step that cannot stop where it stands: an unlock derives its key from
// the password for as long as the backup's keybag asks (up to a minute or so), with every other
// import refused meanwhile. So once the event loop has ended, a second SIGINT or SIGTERM ends the
// process at once (their default action, neither caught nor blocked any more), and if the shell
// has not finished after a grace period the process ends by itself. What a command cut short
// leaves is what a crash leaves: the library rolls an unfinished import back, and the next start
// removes its folders and its decrypted copies.
class QuitDeadline {
 public:
  // `before_exit` runs on the watcher's thread just before the process ends without the shell.
  explicit QuitDeadline(std::function<void()> before_exit) : before_exit_(std::move(before_exit)) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGINT, &default_action, nullptr);
    sigaction(SIGTERM, &default_action, nullptr);
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
    watcher_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (done_changed_.wait_for(lock, kQuitGrace, [this] { return done_; })) return;
      std::fputs("corvane: quitting without waiting any longer for the commands still running\n", stderr);
      if (before_exit_) before_exit_();
      std::_Exit(0);
    });
  }
  QuitDeadline(const QuitDeadline&) = delete;
  QuitDeadline& operator=(const QuitDeadline&) = delete;
  // The shell has finished in time.
  ~QuitDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    watcher_.join();
  }

 private:
  std::function<void()> before_exit_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watcher_;
};

void print_usage() {
  std::printf(
      "Usage: corvane [--headless]\n"
      "\n"
      "Opens the Corvane window. With --headless, serves the interface without a window and\n"
      "prints the one-time address to open it at.\n");
}

}  // namespace

RunOptions parse_command_line(int argc, char** argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--headless") {
      options.headless = true;
    } else if (argument == "--help" || argument == "-h") {
      print_usage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "corvane: unknown argument %s\n", argv[i]);
      print_usage();
      std::exit(2);
    }
  }
  return options;
}

int run(int argc, char** argv, RunOptions options) {
  std::vector<char*> original_argv(argv, argv + argc);
  original_argv.push_back(nullptr);

  (void)build_context_on_large_stack();
  raise_descriptor_limit();
  // Held until the process ends or execs itself for a restart (the descriptor closes on exec).
  const std::optional<InstanceLock> instance_lock = lock_data_folder();

  // Dropped after the shell: asked to stop, and waited for, when the program ends.
  std::jthread background_sweeps;
  auto created = shell::Shell::create({.headless = options.headless}, &argc, &argv);
  if (!created) fatal("error while running Corvane: " + created.error());
  std::unique_ptr<shell::Shell> shell = std::move(*created);

  Dispatcher dispatcher(*shell, shell->blocking_spawner());
  register_command_bodies(dispatcher);
  shell->set_dispatcher(&dispatcher);

  shell::Shell& handle = *shell;
  MenuInstaller install_menu;
  if (!options.headless) {
    install_menu = [&handle](const shell::MenuBar& menu) {
      return handle.install_menu(menu, [&handle](std::string_view id) { handle_menu_event(handle, id); });
    };
  }
  auto outcome =
      shell->run([&] { return setup_application(handle, install_menu, &background_sweeps); }, options.on_ready);
  // A device backup's tool runs in a process group of its own and would go on copying the phone
  // as an orphan: whichever way the program goes, the group is killed first, before a second
  // SIGTERM can end the program. The job then needs the shell once more for its final record.
  const auto stop_device_backup = [](std::chrono::milliseconds wait) {
    commands::stop_connected_backup_for_exit(wait);
  };
  stop_device_backup(std::chrono::milliseconds(0));
  // The shell goes first: it stops the server and waits for the long commands, which use the
  // dispatcher. After a quit, not for long (a restart still waits for them).
  {
    std::optional<QuitDeadline> deadline;
    const bool quitting = outcome && !*outcome;
    if (quitting) deadline.emplace([&] { stop_device_backup(std::chrono::milliseconds(0)); });
    stop_device_backup(quitting ? std::chrono::milliseconds(kQuitGrace) : commands::kStopTimeLimit);
    shell.reset();
  }
  if (!outcome) fatal("Failed to setup app: error encountered during setup hook: " + outcome.error());

  if (*outcome) {
    // A restart: the same executable with the same arguments; nothing in memory survives. The
    // signal mask survives exec, so the one the headless loop set is undone first.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
    // After an installed update, /proc/self/exe names the old file, which the update replaced; the
    // path now holds the new executable, and that is the one to start.
    const auto executable = updater::running_executable_path();
    ::execv(executable ? executable->c_str() : "/proc/self/exe", original_argv.data());
    fatal(std::string("could not restart Corvane: ") + std::strerror(errno));
  }
  return 0;
}

}  // namespace corvane::app
