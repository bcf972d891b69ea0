// Running an outside program safely: argv only (never a shell), stdin from /dev/null, in a process
// group of its own, with a time limit after which the whole group is killed, and with its standard
// output and error captured.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace corvane {

struct ProcessOptions {
  // After this long the program's whole process group gets SIGKILL.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // The folder the program starts in; the caller's when absent.
  std::optional<std::filesystem::path> working_directory;
  // Each stream keeps at most this many bytes; the rest is read and dropped so the program never
  // blocks on a full pipe.
  std::size_t max_output_bytes = 64 * 1024 * 1024;
};

struct ProcessOutcome {
  enum class End { Exited, Signaled, TimedOut };

  End end = End::Exited;
  int exit_code = 0;  // End::Exited: the exit status
  int signal = 0;     // End::Signaled: the signal that ended it
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool succeeded() const { return end == End::Exited && exit_code == 0; }
};

// argv[0] is the program: a path, or a bare name searched in PATH. An error only when the program
// could not be started at all (not found, not executable, empty argv, ...); everything that
// happens after the start is in the outcome.
std::expected<ProcessOutcome, std::error_code> run_process(const std::vector<std::string>& argv,
                                                           const ProcessOptions& options = {});

}  // namespace corvane
