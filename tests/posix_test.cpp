// The programs' POSIX component: the descriptor owner, the wake-up
// descriptor, the clocks' text forms, the stop signals and the pacing of
// retries.
#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/descriptor.hpp>
#include <tarvik_posix/error_text.hpp>
#include <tarvik_posix/pacing.hpp>
#include <tarvik_posix/stop_signals.hpp>
#include <tarvik_posix/wakeup.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarvik_posix::Descriptor;

// F_GETFD fails with EBADF for a number that names no open descriptor; a failure for another
// reason still counts as open. The answer is about the number, not about who opened it, so ask
// before anything else opens a descriptor that could get the same number.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF;
}

// The timeout of 0 makes this a look at the present state, without waiting. POLLIN is checked in
// revents because poll also returns 1 for an error or a hang-up alone.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Has no destructor on purpose of ownership: the tests hand both ends to Descriptors, which close
// them, and keep this only to remember the numbers.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end = ends[0];
        write_end = ends[1];
    }
};

TEST(Descriptor, MoveAssignmentClosesTheDescriptorItReplaces) {
    const Pipe pipe;
    Descriptor target(pipe.read_end);
    Descriptor source(pipe.write_end);
    // The target held the read end, which has to be closed here, or it would leak once its number
    // is overwritten.
    target = std::move(source);
    EXPECT_FALSE(is_open(pipe.read_end));
    EXPECT_EQ(target.get(), pipe.write_end);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the case
    EXPECT_EQ(source.get(), -1);
    EXPECT_FALSE(source);
    // The write end only changes its owner: it must not be closed along the way by the emptied
    // source.
    EXPECT_TRUE(is_open(pipe.write_end));
}

TEST(Descriptor, ClosesOnceWhereverItsDescriptorEnds) {
    const Pipe pipe;
    {
        Descriptor moved_from(pipe.read_end);
        // From here the owner alone closes the read end, when the block ends; the moved-from
        // object is destroyed there too and must leave it alone.
        const Descriptor owner(std::move(moved_from));
        // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the case
        EXPECT_EQ(moved_from.get(), -1);
        Descriptor &alias = moved_from;
        moved_from = std::move(alias); // empty into itself: nothing to close
        EXPECT_TRUE(is_open(pipe.read_end));
    }
    EXPECT_FALSE(is_open(pipe.read_end));

    Descriptor released(pipe.write_end);
    const int fd = released.release();
    // After release() the object holds nothing, so this reset must not touch the descriptor that
    // the caller now owns.
    released.reset();
    EXPECT_TRUE(is_open(fd));
    // Takes the descriptor back, so that the self-move below happens on an object that has
    // something to lose.
    released.reset(fd);
    Descriptor &self = released;
    // An assignment that closed its old descriptor before taking the new one would close the very
    // descriptor it is about to keep.
    released = std::move(self);
    EXPECT_EQ(released.get(), fd);
    EXPECT_TRUE(is_open(fd));
    released.reset();
    EXPECT_FALSE(is_open(fd));
}

TEST(Wakeup, WakeUpsAddUpUntilOneDrainTakesThemAll) {
    const tarvik_posix::Wakeup wakeup;
    // Close-on-exec is a flag of the descriptor, read with F_GETFD; non-blocking is a status flag
    // of the open file, read with F_GETFL.
    EXPECT_EQ(::fcntl(wakeup.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(wakeup.fd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_FALSE(readable(wakeup.fd()));
    EXPECT_FALSE(wakeup.drain());

    // Two wake-ups before a drain: the first drain returns true and takes both, so the second
    // finds nothing and returns false.
    wakeup.wake();
    wakeup.wake();
    EXPECT_TRUE(readable(wakeup.fd()));
    EXPECT_TRUE(wakeup.drain());
    EXPECT_FALSE(readable(wakeup.fd()));
    EXPECT_FALSE(wakeup.drain());
}

TEST(Wakeup, ClosesItsDescriptor) {
    int fd = -1;
    {
        const tarvik_posix::Wakeup wakeup;
        fd = wakeup.fd();
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(Clocks, ReadTheClocksOfTheStandardLibrary) {
    // The two readings enclose the one under test, which must lie between them. Comparing the bare
    // counts needs a steady_clock that counts in nanoseconds.
    const auto steady_before = std::chrono::steady_clock::now();
    const int64_t monotonic = tarvik_posix::monotonic_ns();
    const auto steady_after = std::chrono::steady_clock::now();
    EXPECT_LE(steady_before.time_since_epoch().count(), monotonic);
    EXPECT_GE(steady_after.time_since_epoch().count(), monotonic);

    // The date may be set between two readings: close to the standard
    // library's wall clock is enough to tell it from any other clock.
    const auto system_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const int64_t wall = tarvik_posix::wall_clock_ns();
    // The tolerance is 60 seconds, in nanoseconds and in either direction.
    EXPECT_LT(std::abs(wall - system_now.count()), int64_t{60'000'000'000});
}

TEST(Clocks, WriteTimesInUtcAndSpansInSeconds) {
    using tarvik_posix::Fraction;
    // Whole seconds since 1970. Multiplied by 1'000'000'000 they give about 1.8e18, which still
    // fits int64_t.
    constexpr int64_t afternoon = 1'798'635'909; // 2026-12-30T13:05:09Z
    // Milliseconds are cut, not rounded: 999'999'999 ns stays .999 and 123'456 ns becomes .000.
    // Before 1970 the second is rounded down, so -1 ns is the last nanosecond of 23:59:59 and not
    // a negative fraction of 00:00:00.
    const struct {
        int64_t wall_ns;
        Fraction fraction;
        const char *text;
    } times[] = {
        {0, Fraction::nanoseconds, "1970-01-01T00:00:00.000000000Z"},
        {afternoon * 1'000'000'000 + 123'456, Fraction::nanoseconds,
         "2026-12-30T13:05:09.000123456Z"},
        {afternoon * 1'000'000'000 + 999'999'999, Fraction::milliseconds,
         "2026-12-30T13:05:09.999Z"},
        {afternoon * 1'000'000'000 + 123'456, Fraction::milliseconds, "2026-12-30T13:05:09.000Z"},
        {-1, Fraction::nanoseconds, "1969-12-31T23:59:59.999999999Z"},
        {-1, Fraction::milliseconds, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto &time : times)
        EXPECT_EQ(tarvik_posix::utc_time_text(time.wall_ns, time.fraction), time.text)
            << time.wall_ns;

    // The fraction keeps its nine digits, leading zeros included: 500 ns after 12 s is .000000500.
    // The largest value splits into 18446744073 s and 709551615 ns, which a signed 64-bit count
    // could not hold.
    const struct {
        uint64_t ns;
        const char *text;
    } spans[] = {
        {0, "0.000000000"},
        {12'000'000'500, "12.000000500"},
        {UINT64_MAX, "18446744073.709551615"},
    };
    for (const auto &span : spans)
        EXPECT_EQ(tarvik_posix::seconds_text(span.ns), span.text) << span.ns;
}

// The signal is raised in this thread, which StopSignals has blocked it in: it
// stays pending until the signalfd takes it, and the test process lives on.
TEST(StopSignals, TakesASignalThroughItsDescriptorInsteadOfDying) {
    const tarvik_posix::StopSignals stop;
    EXPECT_EQ(::fcntl(stop.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_FALSE(readable(stop.fd()));
    // Each signal is taken before the next one is raised, so the number read can only be that of
    // the signal just raised.
    for (const int signal_number : {SIGTERM, SIGINT}) {
        ASSERT_EQ(::raise(signal_number), 0);
        EXPECT_TRUE(readable(stop.fd()));
        EXPECT_EQ(tarvik_posix::read_stop_signal(stop.fd()), signal_number);
        EXPECT_FALSE(readable(stop.fd()));
    }
    // A failed read returns -1 and leaves its cause in errno, which is checked before another call
    // can overwrite it.
    EXPECT_EQ(tarvik_posix::read_stop_signal(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

// Each next() also moves the pacing on, so the list depends on the calls made before, and the
// caller's object is left advanced by count steps.
std::vector<int64_t> pauses_ms(tarvik_posix::Pacing &pacing, int count) {
    std::vector<int64_t> pauses;
    pauses.reserve(count);
    for (int i = 0; i < count; ++i)
        pauses.push_back(pacing.next().count());
    return pauses;
}

// GNU's strerror_r leaves the buffer alone for the values it knows and
// returns a text of its own: the helper must take what it returns.
TEST(ErrorText, WordsAnErrnoValueAsStrerrorDoes) {
    // The first three values have fixed texts; 99999 and -3 have none, and their text is composed
    // with the number, sign included.
    const struct {
        int error;
        const char *text;
    } cases[] = {
        {ENOENT, "No such file or directory"}, {EMFILE, "Too many open files"}, {0, "Success"},
        {99999, "Unknown error 99999"},        {-3, "Unknown error -3"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tarvik_posix::error_text(c.error), c.text) << c.error;
}

TEST(Pacing, DoublesUpToTheLongestAndStartsOverAfterASuccess) {
    // From 500 ms the fifth doubling gives 16000; the next would be 32000 and is cut to 30000,
    // where it stays. With first and longest equal the pause does not grow at all.
    const struct {
        std::chrono::milliseconds first, longest;
        std::vector<int64_t> pauses;
    } cases[] = {
        {500ms, 30s, {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
        {1s, 30s, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
        {1s, 1s, {1000, 1000, 1000}},
    };
    for (const auto &c : cases) {
        tarvik_posix::Pacing pacing(c.first, c.longest);
        EXPECT_EQ(pauses_ms(pacing, int(c.pauses.size())), c.pauses) << c.first.count();
        pacing.reset();
        EXPECT_EQ(pacing.next(), c.first);
    }
}

} // namespace
