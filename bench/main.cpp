/*
 * Runs the benchmark named by the first argument and returns its result as the exit status, with
 * helpers that read this process's memory and print figures.
 */
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench.hpp"

namespace corvane::bench {

// Built on the first call, so even a caller running during static initialization finds the map
// constructed.
std::map<std::string, BenchmarkFn>& registry() {
  static std::map<std::string, BenchmarkFn> benchmarks;
  return benchmarks;
}

namespace {

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // With "VmRSS:" the rest is like "   1234 kB"; stol skips the blanks and stops at the unit,
    // giving 1234.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  // No line began with the field, or the file could not be read.
  return -1;
}

}  // namespace

long peak_rss_kib() { return status_kib("VmHWM:"); }
long resident_kib() { return status_kib("VmRSS:"); }

void figure(const std::string& name, double value) { fmt::print("{}: {:.4g}\n", name, value); std::fflush(stdout); }
void figure(const std::string& name, const std::string& value) { fmt::print("{}: {}\n", name, value); std::fflush(stdout); }

}  // namespace corvane::bench

int main(int argc, char** argv) {
  auto& benchmarks = corvane::bench::registry();
  if (argc < 2 || !benchmarks.contains(argv[1])) {
    std::fprintf(stderr, "usage: corvane-bench <benchmark> [args...]\nbenchmarks:");
    for (const auto& [name, fn] : benchmarks) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  // With no further arguments both pointers are equal and the vector is empty.
  return benchmarks.at(argv[1])(std::vector<std::string>(argv + 2, argv + argc));
}
