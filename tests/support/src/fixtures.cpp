/*
 * Runs a fixture script as a child process and folds the result into a std::expected, where a
 * failed start, an unsuccessful exit, a signal and a timeout each get their own wording.
 */
#include "corvane/test_support/fixtures.hpp"

#include <fmt/format.h>

#include "corvane/common/process.hpp"

namespace corvane::test_support {

std::filesystem::path fixtures_dir() { return CORVANE_FIXTURES_DIR; }

std::expected<void, std::string> generate_fixture(const std::string& script, const std::filesystem::path& output_dir,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds timeout) {
  // -B: no __pycache__ in the source tree; -E -s: no PYTHON* variables, no user site packages,
  // so the generator sees the same interpreter set-up everywhere.
  std::vector<std::string> argv{"/usr/bin/python3", "-B", "-E", "-s", (fixtures_dir() / script).string(),
                                output_dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout = timeout;
  auto outcome = run_process(argv, options);
  // Without a value there is only an error to read, so this return must come before any outcome->
  // access.
  if (!outcome) return std::unexpected(fmt::format("{} could not be started: {}", script, outcome.error().message()));
  if (outcome->succeeded()) return {};
  // Only unsuccessful runs get here; the switch picks the middle of the message. For gen.py with
  // exit code 3 the text is "gen.py exited with status 3:", then its standard error from the next
  // line on.
  std::string how;
  switch (outcome->end) {
    case ProcessOutcome::End::Exited:
      how = fmt::format("exited with status {}", outcome->exit_code);
      break;
    case ProcessOutcome::End::Signaled:
      how = fmt::format("ended by signal {}", outcome->signal);
      break;
    case ProcessOutcome::End::TimedOut:
      how = "timed out";
      break;
  }
  return std::unexpected(fmt::format("{} {}:\n{}", script, how, outcome->stderr_text));
}

}  // namespace corvane::test_support
