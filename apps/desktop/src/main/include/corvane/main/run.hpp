// The application's entry: assembles the shell, the dispatcher and the setup hook, and runs the
// event loop.
#pragma once

#include <functional>

#include "corvane/shell/shell.hpp"

namespace corvane::app {

struct RunOptions {
  bool headless = false;
  // Called once on the main thread when the loop runs and setup is done (tests use it).
  std::function<void(shell::Shell&)> on_ready;
};

// Reads the command line ("--headless", "--help").
RunOptions parse_command_line(int argc, char** argv);

// Runs the application until its event loop ends; starts the executable again when a restart was
// requested. Whichever way the loop ends, a running device backup's tool is stopped first. After a
// quit, long commands that are still running after a few seconds are not waited for (the process
// ends), and a second SIGINT or SIGTERM ends it at once. Fatal start-up problems end the process
// with exit code 101.
int run(int argc, char** argv, RunOptions options);

}  // namespace corvane::app
