// The crash hook: every uncaught exception and every fatal signal leaves a support-log entry of
// category "crash", level "error", event "app.crashed" and data {"message": <report>} (and so its
// mirror in errors.jsonl) before the previous handling goes on.
//
// - Uncaught exceptions reach std::terminate; the hook's terminate handler records the entry, then
//   calls the terminate handler that was installed before it (libstdc++'s report on standard error,
//   then abort).
// - Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) are handled async-signal-safely: the
//   handler formats the report into a stack buffer and write(2)s it into a pipe opened at install
//   time, where a thread started at install time records it; the handler waits for that (at most a
//   few seconds), restores the previous disposition and lets the signal take its course.
// - A crash on a thread that holds the support-log lock drops its entry rather than wait for itself.
//
// Worker pools must not let an exception reach std::terminate when the failure belongs to one task:
// catch at the task boundary, report, and fail that task only:
//
//     pool.post([=] {
//       try {
//         run_task();
//       } catch (...) {
//         support_logs::report_panic(std::current_exception());
//         mark_task_failed();
//       }
//     });
#pragma once

#include <exception>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace corvane::support_logs {

inline constexpr std::string_view kCrashEventName = "app.crashed";

// Installs the crash hook for the process, recording into `app_data_dir`. Only the first call does
// anything; later calls (with any folder) are ignored. Writes nothing to disk.
void install_panic_hook(const std::filesystem::path& app_data_dir);

// For failures caught at a task boundary: records the crash entry into the folder of the installed
// hook (nothing when none is installed), then writes the report to standard error, as the default
// handling of an uncaught failure would.
void report_panic(std::string_view message, std::source_location where = std::source_location::current());
void report_panic(std::exception_ptr failure, std::source_location where = std::source_location::current());

// "<type>: <what()>" for a caught exception ("unknown exception" when it is not a std::exception).
std::string describe_exception(std::exception_ptr failure);

}  // namespace corvane::support_logs
