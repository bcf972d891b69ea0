// The crash hook: uncaught exceptions (std::terminate) and fatal signals become crash entries.

#include "corvane/support_logs/panic_hook.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "corvane/support_logs/chain.hpp"
#include "corvane/support_logs/redaction.hpp"
#include "log_lock.hpp"

namespace corvane::support_logs {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = std::size(kFatalSignals);
// How long a crashing thread waits for its entry to be written before the crash goes on.
constexpr int kRecordTimeoutMs = 5000;
// A report travels through the pipe in one write, which the pipe keeps whole up to PIPE_BUF.
constexpr std::size_t kMaxSignalReport = 1024;

struct HookState {
  std::filesystem::path app_data_dir;
  std::terminate_handler previous_terminate = nullptr;
  struct sigaction previous_actions[kSignalCount] = {};
  int request_write_fd = -1;  // signal handler -> recorder thread
  int request_read_fd = -1;
  int ack_write_fd = -1;  // recorder thread -> signal handler
  int ack_read_fd = -1;
  std::unique_ptr<char[]> alternate_stack;
};

// Set once by the first install and kept for the life of the process.
std::atomic<HookState*> installed_hook{nullptr};
// Set when std::terminate runs the hook: the abort that follows is the same crash.
std::atomic<bool> terminating{false};
// The first fatal signal claims the recorder; a second one (another thread, or a fault inside the
// handler itself) does not wait for it.
std::atomic<bool> signal_claimed{false};
// The recorder cannot wait for itself when it is the thread that crashes.
thread_local bool is_recorder_thread = false;

void record_crash(const std::filesystem::path& app_data_dir, std::string_view report) {
  record_event(app_data_dir, "crash", kCrashEventName, "error", nlohmann::json{{"message", sanitize_message(report)}});
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// The frames of the current stack as the C library names them (module, offset, address): where an
// uncaught exception was thrown, since the stack is not unwound before std::terminate.
std::string stack_frames() {
  void* frames[48];
  const int count = ::backtrace(frames, static_cast<int>(std::size(frames)));
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, count), &std::free);
  std::string out;
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    out += "\n  at ";
    out += names ? names.get()[i] : fmt::format("{}", frames[i]);
  }
  return out;
}

[[noreturn]] void on_terminate() {
  HookState* hook = installed_hook.load();
  terminating.store(true);
  if (hook != nullptr && !detail::LogLock::held_by_this_thread()) {
    try {
      const std::exception_ptr failure = std::current_exception();
      std::string report = failure ? "uncaught exception " + describe_exception(failure)
                                   : std::string("std::terminate called without an active exception");
      report += stack_frames();
      record_crash(hook->app_data_dir, report);
    } catch (...) {
    }
  }
  if (hook != nullptr && hook->previous_terminate != nullptr) hook->previous_terminate();
  std::abort();
}

// --- Everything below up to the recorder runs inside a signal handler: no allocation, no locks,
// --- no stdio; only stack buffers and async-signal-safe calls.

struct SignalText {
  char bytes[kMaxSignalReport];
  std::size_t size = 0;

  void add(const char* text) {
    while (*text != '\0' && size < sizeof bytes) bytes[size++] = *text++;
  }
  void add_decimal(std::uint64_t value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0 && size < sizeof bytes) bytes[size++] = digits[--n];
  }
  void add_hex(std::uintptr_t value) {
    add("0x");
    char digits[2 * sizeof value];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    while (n > 0 && size < sizeof bytes) bytes[size++] = digits[--n];
  }
};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV (invalid memory access)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGFPE:
      return "SIGFPE (arithmetic error)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGABRT:
      return "SIGABRT (abort)";
    default:
      return "unexpected signal";
  }
}

std::uintptr_t program_counter(void* context) {
  [[maybe_unused]] const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__linux__) && defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__APPLE__) && defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext->__ss.__pc);
#elif defined(__APPLE__) && defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext->__ss.__rip);
#else
  return 0;
#endif
}

bool write_fully(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Hands the report to the recorder thread and waits (bounded) until it has been written.
void record_from_signal(HookState& hook, int signal, const siginfo_t* info, void* context) {
  SignalText text;
  text.add("fatal signal ");
  text.add(signal_name(signal));
  text.add(" [");
  text.add_decimal(static_cast<std::uint64_t>(signal));
  text.add("]");
  if (info != nullptr && info->si_code > 0) {  // raised by the hardware, not sent
    text.add(", fault address ");
    text.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  if (const std::uintptr_t pc = program_counter(context); pc != 0) {
    text.add(", at pc ");
    text.add_hex(pc);
  }
  // Size and text in one write, so that the pipe keeps them together.
  char message[sizeof(std::uint32_t) + kMaxSignalReport];
  const auto size = static_cast<std::uint32_t>(text.size);
  std::memcpy(message, &size, sizeof size);
  std::memcpy(message + sizeof size, text.bytes, text.size);
  if (!write_fully(hook.request_write_fd, message, sizeof size + text.size)) return;

  pollfd ack{hook.ack_read_fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ack, 1, kRecordTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0) {
    char done;
    [[maybe_unused]] const ssize_t got = ::read(hook.ack_read_fd, &done, 1);
  }
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  HookState* hook = installed_hook.load();
  std::size_t index = 0;
  while (index < kSignalCount && kFatalSignals[index] != signal) ++index;
  if (hook == nullptr || index == kSignalCount) return;

  // An abort that std::terminate makes after recording the crash is the same crash; a thread that
  // holds the support-log lock would wait for itself.
  const bool first = !signal_claimed.exchange(true);
  if (first && !terminating.load() && !is_recorder_thread && !detail::LogLock::held_by_this_thread()) {
    record_from_signal(*hook, signal, info, context);
  }

  // Hand the signal on: restore what was there before; a signal that was sent (raise, abort,
  // kill) is sent again and arrives once this handler returns, a fault repeats when the faulting
  // instruction runs again.
  ::sigaction(signal, &hook->previous_actions[index], nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
  errno = saved_errno;
}

// --- The recorder: an ordinary thread, free to allocate and lock.

bool read_fully(int fd, void* into, std::size_t size) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

void recorder_loop(HookState* hook) {
  is_recorder_thread = true;
  for (;;) {
    std::uint32_t size = 0;
    if (!read_fully(hook->request_read_fd, &size, sizeof size)) return;
    std::string report(size, '\0');
    if (size > kMaxSignalReport || !read_fully(hook->request_read_fd, report.data(), size)) return;
    try {
      record_crash(hook->app_data_dir, report);
    } catch (...) {
    }
    const char done = 1;
    write_fully(hook->ack_write_fd, &done, 1);
  }
}

bool make_pipe(int& read_fd, int& write_fd) {
  int fds[2];
  // Close-on-exec from the start: a program another thread starts meanwhile gets neither end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_fd = fds[0];
  write_fd = fds[1];
  return true;
}

// A stack for the handler on the installing thread, so that a stack overflow there is reported too.
void install_alternate_stack(HookState& hook) {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  constexpr std::size_t kSize = 64 * 1024;
  hook.alternate_stack = std::make_unique<char[]>(kSize);
  stack_t stack{};
  stack.ss_sp = hook.alternate_stack.get();
  stack.ss_size = kSize;
  ::sigaltstack(&stack, nullptr);
}

void install(const std::filesystem::path& app_data_dir) {
  auto* hook = new HookState;  // lives as long as the process
  hook->app_data_dir = app_data_dir;

  const bool pipes =
      make_pipe(hook->request_read_fd, hook->request_write_fd) && make_pipe(hook->ack_read_fd, hook->ack_write_fd);
  installed_hook.store(hook);
  hook->previous_terminate = std::set_terminate(on_terminate);
  if (!pipes) return;  // uncaught exceptions are still recorded
  std::thread(recorder_loop, hook).detach();

  install_alternate_stack(*hook);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &hook->previous_actions[i]);
  }
}

}  // namespace

void install_panic_hook(const std::filesystem::path& app_data_dir) {
  static std::once_flag PANIC_HOOK;
  std::call_once(PANIC_HOOK, [&] { install(app_data_dir); });
}

std::string describe_exception(std::exception_ptr failure) {
  if (!failure) return "no exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return demangle(typeid(error).name()) + ": " + error.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangle(type->name()) : std::string("unknown exception");
  }
}

void report_panic(std::string_view message, std::source_location where) {
  const std::string location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  HookState* hook = installed_hook.load();
  if (hook != nullptr && !detail::LogLock::held_by_this_thread()) {
    record_crash(hook->app_data_dir, fmt::format("{} at {}", message, location));
  }
  fmt::print(stderr, "panicked at {}:\n{}\n", location, message);
  std::fflush(stderr);
}

void report_panic(std::exception_ptr failure, std::source_location where) {
  report_panic(describe_exception(failure), where);
}

}  // namespace corvane::support_logs
