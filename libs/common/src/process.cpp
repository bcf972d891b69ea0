#include "corvane/common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

extern char** environ;

namespace corvane {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Both ends close on exec, so no other program started meanwhile by another thread inherits them;
// the child gets its copies through dup2 in the spawn actions.
std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Starts argv in a process group of its own, so that it can be ended together with everything it
// started, and with default signal handling, whatever this process ignores or blocks. Every
// descriptor from `first_closed` up is closed in the program after the caller's actions: a
// descriptor that a library opened without close-on-exec (a socket, a lock) must not live on in a
// program that may outlive us.
std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv, SpawnSetup& setup, int first_closed) {
  if (const int added = posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed); added != 0) {
    return std::unexpected(std::error_code(added, std::generic_category()));
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGINT);
  sigaddset(&default_signals, SIGTERM);
  sigaddset(&default_signals, SIGHUP);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  if (spawned != 0) return std::unexpected(std::error_code(spawned, std::generic_category()));
  return pid;
}

struct Capture {
  Fd fd;
  std::string* text;
  bool* truncated;
};

// Reads what is available from each stream that is still open; returns false when all are at EOF.
bool pump(std::array<Capture, 2>& streams, int timeout_ms, std::size_t limit) {
  std::array<pollfd, 2> fds{};
  int count = 0;
  std::array<Capture*, 2> order{};
  for (auto& stream : streams) {
    if (stream.fd.get() < 0) continue;
    fds[count] = pollfd{stream.fd.get(), POLLIN, 0};
    order[count++] = &stream;
  }
  if (count == 0) return false;
  const int ready = ::poll(fds.data(), count, timeout_ms);
  if (ready <= 0) return true;  // timeout, or EINTR: the caller's loop checks the clock
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[16 * 1024];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      auto& capture = *order[i];
      const std::size_t room = limit > capture.text->size() ? limit - capture.text->size() : 0;
      const std::size_t keep = std::min(room, static_cast<std::size_t>(got));
      capture.text->append(buffer, keep);
      if (keep < static_cast<std::size_t>(got)) *capture.truncated = true;
    } else if (got == 0 || errno != EINTR) {
      order[i]->fd.reset();
    }
  }
  return true;
}

}  // namespace

std::expected<ProcessOutcome, std::error_code> run_process(const std::vector<std::string>& argv,
                                                           const ProcessOptions& options) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->second.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->second.get(), STDERR_FILENO);
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str());
  }
  auto pid = spawn(argv, setup, STDERR_FILENO + 1);
  if (!pid) return std::unexpected(pid.error());
  out->second.reset();
  err->second.reset();

  ProcessOutcome outcome;
  std::array<Capture, 2> streams{Capture{std::move(out->first), &outcome.stdout_text, &outcome.stdout_truncated},
                                 Capture{std::move(err->first), &outcome.stderr_text, &outcome.stderr_truncated}};

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;
  std::optional<Clock::time_point> exited_at;
  int status = 0;
  bool timed_out = false;
  constexpr auto kSlice = std::chrono::milliseconds(20);
  // Output still arriving from programs the child left behind is read only this long after it ends.
  constexpr auto kDrainAfterExit = std::chrono::milliseconds(200);

  for (;;) {
    if (!exited_at) {
      const pid_t done = ::waitpid(*pid, &status, WNOHANG);
      if (done == *pid) exited_at = Clock::now();
    }
    const auto now = Clock::now();
    if (!exited_at && now >= deadline) {
      timed_out = true;
      break;
    }
    if (exited_at && now >= *exited_at + kDrainAfterExit) break;
    if (!pump(streams, static_cast<int>(kSlice.count()), options.max_output_bytes)) {
      if (exited_at) break;
      // Both streams closed but the child still runs: wait for it without spinning.
      ::poll(nullptr, 0, static_cast<int>(kSlice.count()));
    }
  }

  if (timed_out) {
    ::kill(-*pid, SIGKILL);
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.end = ProcessOutcome::End::TimedOut;
    return outcome;
  }
  if (WIFSIGNALED(status)) {
    outcome.end = ProcessOutcome::End::Signaled;
    outcome.signal = WTERMSIG(status);
  } else {
    outcome.end = ProcessOutcome::End::Exited;
    outcome.exit_code = WEXITSTATUS(status);
  }
  return outcome;
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    kill_group();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

BackgroundProcess::~BackgroundProcess() { kill_group(); }

namespace {

// How the program ended, without reaping it: WNOWAIT leaves it a zombie, and until it is reaped
// its id, which names the group, stays taken. si_pid is 0 while it runs.
siginfo_t peek_end(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    info.si_pid = pid;  // not our child any more: as good as ended
    info.si_code = CLD_KILLED;
  }
  return info;
}

}  // namespace

bool BackgroundProcess::has_ended() const { return pid_ <= 0 || peek_end(pid_).si_pid != 0; }

bool BackgroundProcess::has_failed() const {
  if (pid_ <= 0) return false;
  const siginfo_t info = peek_end(pid_);
  return info.si_pid != 0 && !(info.si_code == CLD_EXITED && info.si_status == 0);
}

void BackgroundProcess::kill_group() {
  if (pid_ <= 0) return;
  // The group is signalled before the program is reaped, while its id cannot name anyone else.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::expected<BackgroundProcess, std::error_code> start_background_process(const std::vector<std::string>& argv) {
  return start_background_process(argv, BackgroundProcessOptions{});
}

std::expected<BackgroundProcess, std::error_code> start_background_process(const std::vector<std::string>& argv,
                                                                           const BackgroundProcessOptions& options) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // The handed-over descriptors are first copied above every number the program receives, so that
  // no dup2 of one overwrites another still to be handed over. The copies close on exec; dup2
  // clears that flag on the program's numbers.
  int lowest_free = 3;
  for (const auto& [ours, theirs] : options.descriptors) {
    if (ours < 0 || theirs < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    lowest_free = std::max(lowest_free, theirs + 1);
  }
  std::vector<Fd> copies;
  copies.reserve(options.descriptors.size());
  for (const auto& descriptor : options.descriptors) {
    const int copy = ::fcntl(descriptor.first, F_DUPFD_CLOEXEC, lowest_free);
    if (copy < 0) return std::unexpected(last_error());
    copies.emplace_back(copy);
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    posix_spawn_file_actions_adddup2(&setup.actions, copies[i].get(), options.descriptors[i].second);
  }
  // Below the handed-over numbers, those not handed over are closed as well; above them, all are.
  for (int number = STDERR_FILENO + 1; number < lowest_free; ++number) {
    const bool handed =
        std::ranges::any_of(options.descriptors, [number](const auto& d) { return d.second == number; });
    if (!handed) posix_spawn_file_actions_addclose(&setup.actions, number);
  }
  auto pid = spawn(argv, setup, lowest_free);
  if (!pid) return std::unexpected(pid.error());
  return BackgroundProcess(*pid);
}

}  // namespace corvane
