// The progress of one of the bridge's loops, for the watchdog: a loop is
// either waiting where it should (for a message, for work, for its next
// round), which may last any time, or busy with a step that has a deadline.
// A loop counts as hung once it is busy past its deadline: a stream that
// brings nothing leaves its receiver waiting, and so alive, while a receiver
// or a publisher stuck on a lock, or in a call that does not return, stays
// busy and runs out.
#pragma once

#include <tarvik_posix/clock.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tarvik_bridge {

class Heartbeat {
  public:
    // A step begins.
    void busy() noexcept { since_.store(tarvik_posix::monotonic_ns()); }
    // A step begins that may take `bound` more than any other, e.g. a bus
    // call with a timeout of its own.
    void busy_for(std::chrono::nanoseconds bound) noexcept {
        since_.store(tarvik_posix::monotonic_ns() + bound.count());
    }
    // Waiting where it should.
    void idle() noexcept { since_.store(idle_mark); }

    // Whether the loop is waiting, or in a step that began no more than
    // `interval` (and the step's own extra bound) before `now_ns` (of
    // tarvik_posix::monotonic_ns()).
    bool alive(int64_t now_ns, std::chrono::nanoseconds interval) const noexcept {
        const int64_t since = since_.load();
        return since == idle_mark || now_ns - since <= interval.count();
    }

    // Busy for as long as it lives, then waiting again: a callback's run.
    class Step {
      public:
        explicit Step(Heartbeat &beat) noexcept : beat_(beat) { beat_.busy(); }
        ~Step() { beat_.idle(); }
        Step(const Step &) = delete;
        Step &operator=(const Step &) = delete;

      private:
        Heartbeat &beat_;
    };

  private:
    static constexpr int64_t idle_mark = std::numeric_limits<int64_t>::max();
    std::atomic<int64_t> since_{idle_mark};
};

} // namespace tarvik_bridge
