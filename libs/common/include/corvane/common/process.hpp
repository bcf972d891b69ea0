// Running an outside program safely: argv only (never a shell), stdin from /dev/null, in a process
// group of its own, with a time limit after which the whole group is killed, and with its standard
// output and error captured; it holds no other descriptor of ours, whether or not it was opened
// close-on-exec. A program that must keep running while the caller talks to it is a
// BackgroundProcess instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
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

// A program left running while the caller goes on: argv only, standard input, output and error on
// /dev/null, in a process group of its own (its id is the program's id). The owner ends it with
// kill_group(), which the destructor also calls: SIGKILL to the whole group, so that whatever the
// program started in its group ends with it, then the program is reaped.
struct BackgroundProcessOptions;

class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  // The program's id, which is also its process group's; -1 once the group was killed.
  pid_t pid() const { return pid_; }
  // True once the program itself has ended. It is left unreaped, so its id (and with it the group's)
  // cannot be reused before kill_group() runs.
  bool has_ended() const;
  // True once the program has ended with a non-zero status or through a signal; also left unreaped.
  bool has_failed() const;
  // SIGKILL to the process group, then waits for the program. Does nothing the second time.
  void kill_group();

 private:
  friend std::expected<BackgroundProcess, std::error_code> start_background_process(
      const std::vector<std::string>& argv, const BackgroundProcessOptions& options);
  explicit BackgroundProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// What a background program gets besides its arguments.
struct BackgroundProcessOptions {
  // Descriptors of ours that the program receives under other numbers: {ours, the program's}. Ours
  // stay open here; the caller closes them once the program has started. The program holds no
  // other descriptor besides its standard streams, however ours were opened.
  std::vector<std::pair<int, int>> descriptors;
};

// argv[0] is the program, as for run_process. An error only when it could not be started.
std::expected<BackgroundProcess, std::error_code> start_background_process(const std::vector<std::string>& argv);
std::expected<BackgroundProcess, std::error_code> start_background_process(const std::vector<std::string>& argv,
                                                                           const BackgroundProcessOptions& options);

}  // namespace corvane
