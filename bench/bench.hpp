// Benchmark registry and the few measuring helpers every benchmark uses.
// A benchmark prints "name: value" lines; its last line is the ratio against the baseline that the
// same run measured.
#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvane::bench {

using BenchmarkFn = std::function<int(const std::vector<std::string>& args)>;

std::map<std::string, BenchmarkFn>& registry();

struct Registrar {
  Registrar(const std::string& name, BenchmarkFn fn) { registry()[name] = std::move(fn); }
};

#define CORVANE_BENCHMARK(name)                                                              \
  static int bench_##name(const std::vector<std::string>& args);                             \
  static ::corvane::bench::Registrar bench_registrar_##name(#name, bench_##name);            \
  static int bench_##name(const std::vector<std::string>& args)

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// CPU seconds of this process (all its threads) since construction: unlike a stopwatch, barely
// moved by other work on a shared machine.
class CpuClock {
 public:
  CpuClock() : start_(now()) {}
  double seconds() const { return now() - start_; }

 private:
  static double now() {
    timespec spent{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
  }
  double start_;
};

// Peak resident set size of this process so far, in KiB (VmHWM).
long peak_rss_kib();
// Resident set size of this process now, in KiB (VmRSS).
long resident_kib();

// Prints "name: value" with the value formatted to a sensible precision.
void figure(const std::string& name, double value);
void figure(const std::string& name, const std::string& value);

}  // namespace corvane::bench
