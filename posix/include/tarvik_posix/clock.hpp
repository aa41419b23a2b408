// The two clocks of the programs and how they write times. Deadlines, pauses
// and arrival times run on CLOCK_MONOTONIC (what std::chrono::steady_clock
// reads on Linux), which a change of the date never moves; only what a person
// or another machine reads as a date comes from CLOCK_REALTIME.
#pragma once

#include <cstdint>
#include <string>

namespace tarvik_posix {

// Nanoseconds on CLOCK_MONOTONIC.
int64_t monotonic_ns() noexcept;
// Nanoseconds since the epoch on CLOCK_REALTIME.
int64_t wall_clock_ns() noexcept;

enum class Fraction { milliseconds, nanoseconds };

// `wall_ns` (of wall_clock_ns()) in UTC as ISO 8601:
// "2026-12-30T13:05:09.000123456Z", or "2026-12-30T13:05:09.000Z" with
// Fraction::milliseconds (cut, not rounded).
std::string utc_time_text(int64_t wall_ns, Fraction fraction = Fraction::nanoseconds);
// A span of `ns` nanoseconds as seconds with all nine decimals: "12.000000500".
std::string seconds_text(uint64_t ns);

} // namespace tarvik_posix
