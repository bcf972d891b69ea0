/*
 * Installs the panic hook in a forked child, lets that child crash or report a caught exception,
 * and then reads in the parent what was left on disk. Both processes use the fixture's folder, so
 * the details come back through errors.jsonl, while the death-test macros check exit status and
 * stderr. crash_message reduces the file to one message and checks on the way that a single crash
 * was logged.
 */
#include <csignal>
#include <thread>

#include "corvane/common/temp_dir.hpp"
#include "corvane/support_logs/panic_hook.hpp"
#include "support_logs_test_support.hpp"

namespace corvane::support_logs {
namespace {

using testing::read_json_lines;
using testing::ScopedEnv;
using testing::verify_chain;

// Every case runs in a child process: the hook is installed once per process and for good.
class PanicHook : public ::testing::Test {
 protected:
  // The fast style forks and runs the statement at once, so the child writes to the parent's
  // folder. The threadsafe style would start the test again in the child, with a fixture of its
  // own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  TempDir dir = TempDir::create("panic-hook-").value();
  std::filesystem::path app = dir.path() / "app";
  std::filesystem::path errors = app / "support-logs" / "errors.jsonl";
  ScopedEnv home{"HOME", dir.path().string()};

  // The crash entry and its mirror, in this order, with an intact chain.
  std::string crash_message() {
    const auto lines = read_json_lines(errors);
    EXPECT_EQ(lines.size(), 2u);
    // Stops before indexing past the end; the empty result also fails the callers' text checks.
    if (lines.size() != 2) return {};
    EXPECT_EQ(lines[0]["category"], "crash");
    EXPECT_EQ(lines[0]["event"], kCrashEventName);
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[1]["category"], "error");
    EXPECT_EQ(lines[1]["data"]["sourceCategory"], "crash");
    EXPECT_EQ(lines[1]["data"]["data"], lines[0]["data"]);
    EXPECT_TRUE(verify_chain(errors).faults.empty());
    return lines[0]["data"]["message"];
  }
};

TEST_F(PanicHook, UncaughtExceptionOnAWorkerThread) {
  EXPECT_DEATH(
      {
        install_panic_hook(app);
        std::thread([this] { throw std::runtime_error("lost " + (dir / "x").string()); }).join();
      },
      "terminate called after throwing an instance of 'std::runtime_error'");
  const std::string message = crash_message();
  // A prefix check: rfind from position 0 yields 0 only when the message starts with the text.
  // HOME is the fixture's folder, hence the ~.
  EXPECT_EQ(message.rfind("uncaught exception std::runtime_error: lost ~/x", 0), 0u) << message;
  EXPECT_NE(message.find("\n  at "), std::string::npos) << message;  // where it was thrown
}

TEST_F(PanicHook, FatalSignals) {
  EXPECT_DEATH(
      {
        install_panic_hook(app);
        std::raise(SIGBUS);
      },
      "");
  EXPECT_NE(crash_message().find("fatal signal SIGBUS"), std::string::npos);

  // The first crash left two lines; without this removal the second would make it four and
  // crash_message would fail.
  std::filesystem::remove_all(app);
  EXPECT_DEATH(
      {
        install_panic_hook(app);
        volatile std::uintptr_t address = 16;
        *reinterpret_cast<volatile int*>(address) = 1;  // a real fault, not a sent signal
      },
      "");
  const std::string message = crash_message();
  EXPECT_NE(message.find("fatal signal SIGSEGV"), std::string::npos) << message;
  EXPECT_NE(message.find("fault address 0x10"), std::string::npos) << message;
}

TEST_F(PanicHook, AbortAfterTerminateIsOneCrash) {
  // terminate ends by aborting, so a signal follows the first report; the two-line check in
  // crash_message rejects a second crash entry.
  EXPECT_DEATH(
      {
        install_panic_hook(app);
        std::terminate();
      },
      "");
  EXPECT_EQ(crash_message().rfind("std::terminate called without an active exception", 0), 0u);
}

TEST_F(PanicHook, OnlyTheFirstInstallCounts) {
  const std::filesystem::path other = dir.path() / "other";
  EXPECT_DEATH(
      {
        install_panic_hook(app);
        install_panic_hook(other);
        std::raise(SIGFPE);
      },
      "");
  // Called for its checks alone: the crash must be in the first folder.
  crash_message();
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(PanicHook, TaskBoundaryReportsAndGoesOn) {
  // Exit code 0 shows that the process outlived the report; 3 would mean that installing had
  // already created the folder.
  EXPECT_EXIT(
      {
        install_panic_hook(app);
        if (std::filesystem::exists(app)) std::_Exit(3);  // installing writes nothing
        std::thread([] {
          try {
            throw std::out_of_range("index 7");
          } catch (...) {
            report_panic(std::current_exception());
          }
        }).join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "panicked at .*panic_hook_test.cpp:[0-9]+:[0-9]+:\nstd::out_of_range: index 7");
  const std::string message = crash_message();
  EXPECT_EQ(message.rfind("std::out_of_range: index 7 at ", 0), 0u) << message;
  EXPECT_NE(message.find("panic_hook_test.cpp:"), std::string::npos) << message;
}

}  // namespace
}  // namespace corvane::support_logs
