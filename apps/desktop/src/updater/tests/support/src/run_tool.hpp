// Running the command-line tools that make the updater tests' certificates and signatures.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/common/process.hpp"

namespace corvane::updater::testing {

// The test cannot go on without what the tool makes: a failure stops the program with the reason.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "updater test support: %s\n", what.c_str());
  std::abort();
}

// Runs `tool` with `args`; stops the program when it cannot start or does not succeed.
inline void run_tool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = run_process(argv);
  if (!outcome) fail("cannot start " + tool + " (scripts/setup installs it): " + outcome.error().message());
  if (!outcome->succeeded()) fail(tool + " failed: " + outcome->stdout_text + outcome->stderr_text);
}

}  // namespace corvane::updater::testing
