/*
 * Reads the two clocks as nanosecond counts and writes such counts as text. Both clock functions
 * go through clock_ns(), but only a wall-clock count makes sense in utc_time_text(), which takes
 * it as time since the epoch.
 */
#include <tarvik_posix/clock.hpp>

#include <cstdio>
#include <ctime>

namespace tarvik_posix {
namespace {

constexpr int64_t ns_per_second = 1'000'000'000;

int64_t clock_ns(clockid_t clock) noexcept {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * ns_per_second + now.tv_nsec;
}

} // namespace

int64_t monotonic_ns() noexcept {
    return clock_ns(CLOCK_MONOTONIC);
}

int64_t wall_clock_ns() noexcept {
    return clock_ns(CLOCK_REALTIME);
}

std::string utc_time_text(int64_t wall_ns, Fraction fraction) {
    // Floor division, so that a time before the epoch keeps a fraction in
    // [0, 1) of the second before it.
    int64_t seconds = wall_ns / ns_per_second;
    int64_t nanoseconds = wall_ns % ns_per_second;
    // C++ division cuts toward zero: a time of -1 ns gives 0 s and -1 ns, which becomes -1 s and
    // 999999999 ns, shown as 1969-12-31T23:59:59.999999999Z.
    if (nanoseconds < 0) {
        seconds -= 1;
        nanoseconds += ns_per_second;
    }
    const auto whole = time_t(seconds);
    tm utc{};
    gmtime_r(&whole, &utc);
    char text[64];
    // `used` leaves out the final zero byte, so the fraction overwrites it and joins on.
    const std::size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    if (fraction == Fraction::nanoseconds)
        std::snprintf(text + used, sizeof text - used, ".%09uZ", unsigned(nanoseconds));
    else
        std::snprintf(text + used, sizeof text - used, ".%03uZ", unsigned(nanoseconds / 1'000'000));
    return text;
}

// The padding keeps the decimals in place: 12000000500 splits into 12 and 500, written as
// 12.000000500.
std::string seconds_text(uint64_t ns) {
    char text[40];
    std::snprintf(text, sizeof text, "%llu.%09llu",
                  static_cast<unsigned long long>(ns / uint64_t(ns_per_second)),
                  static_cast<unsigned long long>(ns % uint64_t(ns_per_second)));
    return text;
}

} // namespace tarvik_posix
