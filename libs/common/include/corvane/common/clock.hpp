// The one reading of the wall clock as milliseconds since the Unix epoch, which every record,
// log line and file name of the application is stamped with.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane {

// Whole milliseconds since 1970-01-01T00:00:00Z of a clock reading (the part below a millisecond
// dropped). Absent for a reading before 1970: such a clock is set wrong, and a time stamped from
// it would be a false statement.
std::optional<std::int64_t> unix_time_ms(std::chrono::system_clock::time_point reading);

// The system clock's present reading, as unix_time_ms gives it. For the stamps that must refuse a
// clock set before 1970 instead of writing a made-up time.
std::optional<std::int64_t> checked_current_time_ms();

// The system clock's present reading in milliseconds since 1970; a clock set before 1970 reads as 0.
std::int64_t current_time_ms();

}  // namespace corvane
