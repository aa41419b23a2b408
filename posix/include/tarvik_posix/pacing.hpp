// The pause between a program's attempts at something that failed: it
// doubles from `first` with each failure up to `longest`, and starts over at
// `first` once an attempt has succeeded. `first` equal to `longest` is a fixed
// pause. Each user keeps its own numbers; the one place that waits (a poll(),
// a condition variable) stays the user's, so that a stop still ends the pause.
#pragma once

#include <algorithm>
#include <chrono>

namespace tarvik_posix {

class Pacing {
  public:
    using Duration = std::chrono::milliseconds;

    // `first` above zero and no longer than `longest`.
    constexpr Pacing(Duration first, Duration longest) noexcept
        : first_(first), longest_(longest), pause_(first) {}

    // The pause before the next attempt; the one after it is twice as long,
    // up to `longest`.
    constexpr Duration next() noexcept {
        const Duration pause = pause_;
        pause_ = std::min(pause_ * 2, longest_);
        return pause;
    }
    // After a success: the next pause is `first` again.
    constexpr void reset() noexcept { pause_ = first_; }

  private:
    Duration first_;
    Duration longest_;
    Duration pause_;
};

} // namespace tarvik_posix
