#include "corvane/common/clock.hpp"

namespace corvane {

std::optional<std::int64_t> unix_time_ms(std::chrono::system_clock::time_point reading) {
  const auto since_epoch = reading.time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  // The clock counts in nanoseconds (microseconds on macOS) in 64 bits, so its milliseconds fit.
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::optional<std::int64_t> checked_current_time_ms() { return unix_time_ms(std::chrono::system_clock::now()); }

std::int64_t current_time_ms() { return checked_current_time_ms().value_or(0); }

}  // namespace corvane
