/*
 * Runs real programs, mostly small shell scripts, to check both ways of starting one. run_process
 * waits for the end and returns the outcome with the captured output; start_background_process
 * returns at once with an object that owns the program's process group. Since a background
 * program's streams go to /dev/null, its scripts report through a file in a temporary directory,
 * which the tests poll. Descriptor tests compare the numbers a program really holds with those it
 * was meant to get. Waiting loops are bounded, so a program that hangs leads to a failed check and
 * not to an endless run.
 */
#include "corvane/common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/common/temp_dir.hpp"
#include "corvane/test_support/descriptors.hpp"

namespace {

using corvane::BackgroundProcess;
using corvane::ProcessOptions;
using corvane::ProcessOutcome;
using corvane::run_process;
using corvane::start_background_process;
using corvane::test_support::descriptor_numbers;
using corvane::test_support::InheritableSockets;
using corvane::test_support::kListDescriptorsScript;
using namespace std::chrono_literals;

ProcessOptions options_with(std::chrono::milliseconds timeout, std::size_t max_output_bytes = 1 << 20) {
  ProcessOptions options;
  options.timeout = timeout;
  options.max_output_bytes = max_output_bytes;
  return options;
}

// True once the process is gone or only a zombie waiting for its parent.
bool process_is_gone(pid_t pid) {
  // Polls for about two seconds (100 times 20 ms), because a killed process may take a moment to
  // disappear.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    // The state is the third word of the line as long as the program's name holds no blank, as
    // with sh and sleep. A file that cannot be opened or read means that the process is gone.
    if (!(stat >> pid_text >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  auto outcome = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, ProcessOutcome::End::Exited);
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_FALSE(outcome->succeeded());
  EXPECT_EQ(outcome->stdout_text, "out\n");
  EXPECT_EQ(outcome->stderr_text, "err\n");
}

TEST(Process, ArgumentsReachTheProgramVerbatimAndStdinIsEmpty) {
  // No shell in between: quoting, variables and separators stay as they are.
  auto outcome = run_process({"printf", "[%s]", "a b", "$HOME", ";", "*", ""});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(outcome->stdout_text, "[a b][$HOME][;][*][]");

  // With an inherited standard input cat could wait for typing until the five seconds are over,
  // and succeeded() would then be false.
  auto cat = run_process({"cat"}, options_with(5s));
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->succeeded()) << "cat must see end of input at once";
  EXPECT_EQ(cat->stdout_text, "");
}

TEST(Process, TimeOutKillsTheWholeProcessGroup) {
  // The shell prints the number of its background sleep, and wait keeps it alive past the 500 ms.
  // Killing the shell alone would leave that sleep running, which is what the check on the
  // grandchild finds out.
  auto outcome = run_process({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, options_with(500ms));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, ProcessOutcome::End::TimedOut);
  ASSERT_FALSE(outcome->stdout_text.empty()) << "output read before the time-out is kept";
  const pid_t grandchild = std::stoi(outcome->stdout_text);
  EXPECT_TRUE(process_is_gone(grandchild));
}

TEST(Process, ReportsTheSignalThatEndedTheProgram) {
  auto outcome = run_process({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, ProcessOutcome::End::Signaled);
  EXPECT_EQ(outcome->signal, SIGTERM);
}

TEST(Process, ALeftoverChildHoldingThePipeDoesNotStallTheCall) {
  // The sleep inherits the write end of the output pipe, so end of file would come only after 30
  // seconds, although the shell exits at once. A call that waited for end of file would run into
  // its five-second time-out and not report Exited.
  auto outcome = run_process({"/bin/sh", "-c", "sleep 30 & echo $!"}, options_with(5s));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, ProcessOutcome::End::Exited);
  EXPECT_TRUE(outcome->succeeded());
  // Ends the sleep that the test left behind; std::stoi throws on an empty string, hence the
  // condition.
  if (!outcome->stdout_text.empty()) ::kill(std::stoi(outcome->stdout_text), SIGKILL);
}

TEST(Process, OutputBeyondTheCapIsDroppedWithoutBlockingTheProgram) {
  // A million bytes are far more than a pipe holds by default. If reading stopped at the cap of 10
  // bytes, head would block in its write until the time-out, so the surplus has to be read and
  // thrown away.
  auto outcome = run_process({"head", "-c", "1000000", "/dev/zero"}, options_with(10s, 10));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(outcome->stdout_text.size(), 10u);
  EXPECT_TRUE(outcome->stdout_truncated);
  EXPECT_FALSE(outcome->stderr_truncated);
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  auto dir = corvane::TempDir::create();
  ASSERT_TRUE(dir);
  ProcessOptions options;
  options.working_directory = dir->path();
  auto outcome = run_process({"pwd", "-P"}, options);
  ASSERT_TRUE(outcome);
  // The temporary directory may lie behind a symbolic link. pwd -P prints the resolved path, so
  // the expected one is resolved too.
  EXPECT_EQ(outcome->stdout_text, std::filesystem::canonical(dir->path()).string() + "\n");
}

TEST(Process, AProgramThatCannotStartIsAnError) {
  struct Case {
    std::vector<std::string> argv;
    std::errc expected;
  };
  // The second name has no slash and is looked up on PATH; the last case has no program name at
  // all. Each must fail in the call itself and not show up as an exit code of a started child.
  const Case cases[] = {
      {{"/nonexistent/program"}, std::errc::no_such_file_or_directory},
      {{"corvane-no-such-program-on-path"}, std::errc::no_such_file_or_directory},
      {{"/"}, std::errc::permission_denied},  // a folder is never executable
      {{}, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    auto outcome = run_process(c.argv);
    ASSERT_FALSE(outcome) << (c.argv.empty() ? "(empty)" : c.argv[0]);
    EXPECT_EQ(outcome.error(), std::make_error_code(c.expected)) << (c.argv.empty() ? "(empty)" : c.argv[0]);
  }
}

// Waits until the shell script has written the whole line it was asked for.
std::string read_when_written(const std::filesystem::path& file) {
  // Gives up after about five seconds (250 times 20 ms) and returns an empty string, from which
  // the callers can parse no number.
  for (int i = 0; i < 250; ++i) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

TEST(BackgroundProcess, RunsDetachedFromOurStreamsInItsOwnGroupUntilTheGroupIsKilled) {
  auto dir = corvane::TempDir::create();
  ASSERT_TRUE(dir);
  // sh -c takes the argument after the script as $0, so the script knows the report's path by that
  // name. It writes to a .tmp file and renames it, which keeps a half-written line from being
  // read. The closing exec turns the shell into sleep under the same process number, so the
  // group's leader stays alive.
  const auto report = *dir / "report";
  // The script notes its streams, its group and a child it leaves running, then keeps running.
  auto process = start_background_process(
      {"/bin/sh", "-c",
       "sleep 30 & child=$!; "
       "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2) "
       "$(ps -o pgid= -p $$) $child\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 30",
       report.string()});
  ASSERT_TRUE(process);
  std::istringstream fields(read_when_written(report));
  std::string in, out, err;
  pid_t group = 0, child = 0;
  ASSERT_TRUE(fields >> in >> out >> err >> group >> child);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  // The leader's process number is also the group's number, which is what lets one signal reach
  // the program and its child.
  EXPECT_EQ(group, process->pid());
  EXPECT_FALSE(process->has_ended());
  EXPECT_FALSE(process->has_failed());

  // Saved beforehand, because kill_group resets pid() to -1.
  const pid_t leader = process->pid();
  process->kill_group();
  EXPECT_EQ(process->pid(), -1);
  EXPECT_TRUE(process_is_gone(leader));
  EXPECT_TRUE(process_is_gone(child)) << "a child in the group ends with the program";
  process->kill_group();  // a second time does nothing
}

TEST(BackgroundProcess, AProgramThatEndedStillHasItsGroupKilledWhenDropped) {
  auto dir = corvane::TempDir::create();
  ASSERT_TRUE(dir);
  const auto report = *dir / "child";
  pid_t child = 0;
  {
    auto process = start_background_process(
        {"/bin/sh", "-c", "sleep 30 & echo $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", report.string()});
    ASSERT_TRUE(process);
    child = std::stoi(read_when_written(report));
    // The shell exits right after starting its child, so from here on the group has lost its
    // leader but still has a member.
    for (int i = 0; i < 250 && !process->has_ended(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process->has_ended());
    EXPECT_FALSE(process->has_failed()) << "it exited with status 0";
    // Signal 0 delivers nothing and only tests whether the process can be signalled.
    EXPECT_EQ(::kill(child, 0), 0) << "the child still runs";
  }
  // The end of the block above destroyed the process object; that alone has to kill the group,
  // even though its leader had already ended.
  EXPECT_TRUE(process_is_gone(child));
}

TEST(BackgroundProcess, TellsAFailedEndFromASuccessfulOne) {
  struct Case {
    const char* script;
    bool failed;
  };
  // The third script dies from a signal and so has no exit status of its own, yet it must count as
  // failed.
  for (const Case& c : {Case{"exit 0", false}, Case{"exit 3", true}, Case{"kill -KILL $$", true}}) {
    auto process = start_background_process({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(process);
    for (int i = 0; i < 250 && !process->has_ended(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process->has_ended()) << c.script;
    EXPECT_EQ(process->has_failed(), c.failed) << c.script;
  }
}

// The program reads what we write under one number and answers under another. Here the numbers
// are swapped (the program reads under the number our answer end has, and the other way round), so
// that handing one over as it is would overwrite the other. No other copy of the pipes' ends stays
// open, here or in the program: once it ends, our read sees the end.
TEST(BackgroundProcess, HandsOverDescriptorsUnderTheNumbersAsked) {
  int to_program[2];
  int from_program[2];
  ASSERT_EQ(::pipe2(to_program, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_program, O_CLOEXEC), 0);
  // If the pipes got 3, 4 and 5, 6, the program is to read under 6 and write under 3, while the
  // ends to hand over are 3 and 6. Copying 3 onto 6 first would destroy the end that still has to
  // go to 3.
  const int program_reads = from_program[1];
  const int program_writes = to_program[0];
  corvane::BackgroundProcessOptions options;
  options.descriptors = {{to_program[0], program_reads}, {from_program[1], program_writes}};
  auto process = start_background_process({"/bin/sh", "-c", "read line <&$0; echo \"got $line\" >&$1",
                                           std::to_string(program_reads), std::to_string(program_writes)},
                                          options);
  ASSERT_TRUE(process);
  ::close(to_program[0]);
  ::close(from_program[1]);
  ASSERT_EQ(::write(to_program[1], "hello\n", 6), 6);
  ::close(to_program[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t got; (got = ::read(from_program[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(from_program[0]);
  EXPECT_EQ(answer, "got hello\n");
}

TEST(Process, AProgramHoldsOnlyItsStandardStreams) {
  InheritableSockets sockets;
  ASSERT_TRUE(sockets.ready());
  // The trailing colon gives the shell another command after ls, so it cannot replace itself with
  // ls. The listing then shows the shell's descriptors, without the one ls opens to read the
  // folder.
  auto outcome = run_process({"/bin/sh", "-c", "ls /proc/$$/fd; :"});
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->succeeded()) << outcome->stderr_text;
  EXPECT_EQ(descriptor_numbers(outcome->stdout_text), (std::vector<int>{0, 1, 2}));
}

TEST(BackgroundProcess, AProgramHoldsOnlyItsStreamsAndWhatIsHandedOver) {
  InheritableSockets sockets;
  ASSERT_TRUE(sockets.ready());
  auto dir = corvane::TempDir::create();
  ASSERT_TRUE(dir);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  struct Case {
    std::vector<std::pair<int, int>> descriptors;
    std::vector<int> held;
  };
  const Case cases[] = {
      {{}, {0, 1, 2}},
      {{{pipe_ends[0], 3}, {pipe_ends[1], 4}}, {0, 1, 2, 3, 4}},
      // A number below the handed-over one that is not handed over is not left as it was.
      {{{pipe_ends[1], 5}}, {0, 1, 2, 5}},
  };
  int run = 0;
  for (const Case& c : cases) {
    // The running number gives each case a report file of its own, so no case can read an earlier
    // one's list.
    const auto report = *dir / std::to_string(++run);
    corvane::BackgroundProcessOptions options;
    options.descriptors = c.descriptors;
    auto process = start_background_process({"/bin/sh", "-c", kListDescriptorsScript, report.string()}, options);
    ASSERT_TRUE(process);
    // The report is read only after the program has ended and is therefore complete; the wait is
    // limited to 60 seconds.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!process->has_ended() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    std::ifstream in(report);
    EXPECT_EQ(descriptor_numbers(std::string(std::istreambuf_iterator<char>(in), {})), c.held) << run;
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(BackgroundProcess, AProgramThatCannotStartIsAnError) {
  // The failed start must already be known when the call returns, so that no object is handed out
  // for a program that never ran.
  auto missing = start_background_process({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
  auto empty = start_background_process({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), std::make_error_code(std::errc::invalid_argument));
}

}  // namespace
