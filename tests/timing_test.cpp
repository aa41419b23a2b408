// How the subscription spends time: the first connection's 180-second window,
// the receiver's one-second pause after "not available", its paced attempts
// after any other failure, and the bus's own method timeout.
//
// The suite runs under libfaketime at a hundred times real speed, so minutes
// of the library's clock pass in seconds. The provider runs as a tarvik-sim
// process on real time (the harness starts it without the preload); its
// standard error has one line per call, which is how the attempts are
// counted. The test sleeps with nanosleep() and reads clock_gettime(): the
// standard library's timed waits hang under the preload.
#include "support/handle.hpp"
#include "support/harness.hpp"

#include <tarvik.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ctime>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using harness::Child;
using harness::library_seconds;
using harness::real_seconds;

constexpr const char *unknown_service = "com.ostrel.Plenvora1.Error.UnknownService";
constexpr const char *unauthorized = "com.ostrel.Plenvora1.Error.Unauthorized";

// nanosleep() rather than poll(): the preload divides the length by a hundred,
// and poll()'s whole milliseconds would round 10 ms down to none and spin.
void fake_pause_ms(long milliseconds) {
    const timespec length{milliseconds / 1000, milliseconds % 1000 * 1'000'000};
    ::nanosleep(&length, nullptr);
}

std::string failure_line(const std::string &error_name) {
    return "Failed to SubscribeSocket at com.ostrel.Plenvora1: [" + error_name +
           "] simulated failure";
}

int subscribe_calls(const Child &provider) {
    std::istringstream lines(provider.errors());
    int calls = 0;
    for (std::string line; std::getline(lines, line);)
        calls += line.rfind("SubscribeSocket ", 0) == 0;
    return calls;
}

// The library's time at which each SubscribeSocket call showed in the
// provider's log, until `done(calls seen)` holds. The log is read every 10 ms
// of the library's clock (0.1 ms of real time), so a call is seen within about
// that long.
template <typename Done>
std::vector<double> watch_attempts(const Child &provider, Done done) {
    std::vector<double> seen;
    const double deadline = real_seconds() + 60;
    // Reads once more after `done` holds, so that no call made before it is
    // left out.
    for (bool last = false; !last;) {
        last = done(seen.size()) || real_seconds() >= deadline;
        const int calls = subscribe_calls(provider);
        const double now = library_seconds();
        while (int(seen.size()) < calls)
            seen.push_back(now);
        if (!last)
            fake_pause_ms(10);
    }
    return seen;
}

// User and system time of this process: not faked by the preload.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double mean_gap(const std::vector<double> &times, std::size_t from) {
    return (times.back() - times[from]) / double(times.size() - 1 - from);
}

struct Events {
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    // The library's clock at each failure the receiver reports, as the
    // receiver thread itself reads it: no observer's delay in between.
    std::mutex mutex;
    std::vector<double> failures;
    std::size_t failure_count() {
        std::lock_guard guard(mutex);
        return failures.size();
    }
};

extern "C" void count_connect(void *events) {
    ++static_cast<Events *>(events)->connects;
}
extern "C" void count_disconnect(void *events) {
    ++static_cast<Events *>(events)->disconnects;
}
extern "C" void stamp_failure(int, const char *, void *events) {
    auto *self = static_cast<Events *>(events);
    std::lock_guard guard(self->mutex);
    self->failures.push_back(library_seconds());
}
extern "C" void drop_message(void *message, void *) {
    std::free(message);
}

using harness::Handle;

class TimingTest : public harness::BusTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(harness::environment("FAKETIME")) << "the suite runs under libfaketime (ctest)";
        harness::BusTest::SetUp();
    }

    std::unique_ptr<Child> start_provider(std::vector<std::string> options) {
        options.insert(options.begin(), harness::sim_program());
        auto provider = std::make_unique<Child>(std::move(options));
        EXPECT_TRUE(provider->wait_for_output("ready")) << provider->errors();
        return provider;
    }

    Handle subscriber(bool reconnect) {
        Handle handle(tarvik_create(1, 0, &events));
        EXPECT_NE(handle, nullptr);
        tarvik_set_on_message_arrived_callback(handle.get(), drop_message);
        tarvik_set_on_connect_callback(handle.get(), count_connect);
        tarvik_set_on_disconnect_callback(handle.get(), count_disconnect);
        tarvik_set_on_failure_callback(handle.get(), stamp_failure);
        tarvik_set_reconnect(handle.get(), reconnect);
        return handle;
    }

    // A provider that has just become ready is connected by the next attempt
    // of the receiver: only the one that was under way when the provider came
    // may still fail. Counted rather than timed, as each attempt takes a
    // loaded machine's time twentyfold; that the pause before it is at most
    // a second, the pacing checks show.
    void expect_connected_by_the_next_attempt(int connects_before, double deadline) {
        const double ready = library_seconds();
        while (events.connects == connects_before && real_seconds() < deadline)
            fake_pause_ms(10);
        EXPECT_GT(events.connects, connects_before);
        std::lock_guard guard(events.mutex);
        EXPECT_LE(std::count_if(events.failures.begin(), events.failures.end(),
                                [ready](double at) { return at > ready; }),
                  1);
    }

    Events events;
};

TEST_F(TimingTest, UnavailableProviderIsRetriedEverySecondFor180Seconds) {
    const auto provider =
        start_provider({"--fail", std::string("SubscribeSocket=") + unknown_service});
    const Handle handle = subscriber(false);
    const int descriptors = harness::open_fd_count();

    // Subscribing on a thread of its own, so that this one can watch the
    // attempts as they come.
    std::atomic<bool> returned{false};
    int result = 0;
    double elapsed = 0;
    std::thread subscribing([&] {
        const double start = library_seconds();
        result = tarvik_subscribe(handle.get());
        elapsed = library_seconds() - start;
        returned = true;
    });
    const std::vector<double> attempts =
        watch_attempts(*provider, [&](std::size_t) { return returned.load(); });
    subscribing.join();

    EXPECT_EQ(result, TARVIK_UNAVAILABLE);
    // The window is measured time: it ends at most a pause and an attempt
    // after 180 s, where 180 attempts would also add up their time on the bus.
    EXPECT_GE(elapsed, 180.0);
    EXPECT_LT(elapsed, 190.0);
    // One attempt a second, through the whole window. Each attempt's own time
    // on the bus, stretched twentyfold, adds to every gap; a two-second
    // pause would not fit.
    const int calls = subscribe_calls(*provider);
    ASSERT_EQ(std::size_t(calls), attempts.size());
    EXPECT_LE(calls, 181);
    EXPECT_GE(attempts.back() - attempts.front(), 175.0);
    EXPECT_LT(mean_gap(attempts, 0), 2.0);

    EXPECT_EQ(harness::logs::count(failure_line(unknown_service)), std::size_t(calls));
    EXPECT_EQ(harness::logs::count("Error connecting to scene socket: -3"), 1u);
    EXPECT_EQ(harness::logs::errors().size(), std::size_t(calls) + 1);
    EXPECT_EQ(events.connects, 0);
    EXPECT_EQ(harness::open_fd_count(), descriptors);
}

TEST_F(TimingTest, UnavailableProviderWithReconnectIsLeftToTheReceiver) {
    const auto provider =
        start_provider({"--fail", std::string("SubscribeSocket=") + unknown_service});
    const Handle handle = subscriber(true);
    const int descriptors = harness::open_fd_count();
    ASSERT_EQ(tarvik_subscribe(handle.get()), TARVIK_OK);

    // The receiver takes over with an attempt of its own, then one a second.
    // Each gap is the pause plus an attempt's own time on the bus, which the
    // twentyfold clock makes a good part of a second on a busy machine. The
    // gaps are taken from the third call on, which comes a second after the
    // watch has begun.
    const std::vector<double> attempts =
        watch_attempts(*provider, [](std::size_t seen) { return seen >= 8; });
    ASSERT_EQ(attempts.size(), 8u);
    const double paused_gap = mean_gap(attempts, 2);
    EXPECT_GE(paused_gap, 0.95);
    EXPECT_LT(paused_gap, 2.0);

    // Called right after an attempt, once its refusal is logged and the
    // receiver is about to pause: the wake-up ends that pause, so the call
    // returns clearly sooner than a gap. (A stop during the attempt itself
    // would abandon it, unlogged.)
    const double deadline = real_seconds() + 10;
    while (harness::logs::count(failure_line(unknown_service)) < attempts.size() &&
           real_seconds() < deadline)
        fake_pause_ms(1);
    const double stop = library_seconds();
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), TARVIK_OK);
    EXPECT_LT(library_seconds() - stop, paused_gap - 0.5);

    // One line per attempt; an attempt that the stop found in progress was
    // abandoned and logs none.
    const std::size_t calls = std::size_t(subscribe_calls(*provider));
    const std::size_t logged = harness::logs::count(failure_line(unknown_service));
    EXPECT_GE(logged + 1, calls);
    EXPECT_LE(logged, calls);
    EXPECT_EQ(harness::logs::errors().size(), logged);
    EXPECT_EQ(events.connects, 0);
    EXPECT_EQ(events.disconnects, 0);
    EXPECT_EQ(harness::open_fd_count(), descriptors);
}

// After the loss of an established stream the receiver tries again at once;
// while the attempts fail, or every stream it gets ends at once, it pauses
// before each next one: 50 ms, doubling, at most a second. The log carries
// one line per refused attempt, and a provider that comes back is connected
// within a pause. A provider that refuses, or that closes every stream, waits
// on a bus of its own, which the receiver's next call goes to: the receiver
// reads no environment while it waits in the stream.
struct Condition {
    std::unique_ptr<Child> provider; // none: the name has no owner
    std::function<int()> attempts;   // attempts made since the loss
};

struct PacingCase {
    const char *label;
    std::vector<std::string> provider_options; // empty: no provider at all
    // Log lines per attempt, besides the one failed release of the lost
    // session that a provider gone from the bus causes.
    std::size_t lines_per_attempt;
};

void PrintTo(const PacingCase &c, std::ostream *out) {
    *out << c.label;
}

std::size_t lines_starting(const std::string &prefix) {
    std::size_t count = 0;
    for (const std::string &line : harness::logs::errors())
        count += line.rfind(prefix, 0) == 0;
    return count;
}

class PacedRetries : public TimingTest, public ::testing::WithParamInterface<PacingCase> {
  protected:
    Condition bring_about(std::unique_ptr<harness::PrivateBus> &second_bus) {
        const PacingCase &c = GetParam();
        if (c.provider_options.empty())
            return {nullptr, [] { return int(lines_starting("Failed to SubscribeSocket at ")); }};
        second_bus = std::make_unique<harness::PrivateBus>();
        Condition condition{start_provider(c.provider_options), nullptr};
        condition.attempts = [provider = condition.provider.get()] {
            return subscribe_calls(*provider);
        };
        return condition;
    }
};

TEST_P(PacedRetries, AttemptsSlowDownToOneASecondAndRecoverWithinAPause) {
    auto serving = start_provider({"--frames", "0", "--end", "keep-open"});
    const Handle handle = subscriber(true);
    ASSERT_EQ(tarvik_subscribe(handle.get()), TARVIK_OK);
    // Established: the stream outlives the second that counts it as such.
    const double connected = library_seconds();
    while (events.connects == 0 || library_seconds() < connected + 1.5)
        fake_pause_ms(10);

    std::unique_ptr<harness::PrivateBus> second_bus;
    Condition condition = bring_about(second_bus);
    serving.reset();
    // The loss, then one failure per attempt, each stamped when the receiver
    // reports it.
    const double deadline = real_seconds() + 60;
    while (events.failure_count() < 11 && real_seconds() < deadline)
        fake_pause_ms(10);
    std::vector<double> attempts;
    {
        std::lock_guard guard(events.mutex);
        ASSERT_GE(events.failures.size(), 11u);
        attempts.assign(events.failures.begin(), events.failures.begin() + 11);
    }
    const double lost = attempts.front();
    attempts.erase(attempts.begin());
    // At once after the established stream, then 50, 100, 200, 400 and 800 ms
    // pauses, then a second each. Every gap also holds the attempt's own time
    // on the bus, which the twentyfold clock makes tenths of a second and on a
    // loaded machine more than a second (the first one the release of the
    // lost session too); the stream suite measures "at once" on real time, and
    // the pacing suite each step's upper bound. What no load can shorten is
    // the pauses: the receiver waits each out on the clock that stamps the
    // failures. A stamp may come late, after its pause has begun, so the
    // pauses are judged over spans of several gaps, where one late stamp
    // weighs little. The upper bounds below are each the smallest of several
    // gaps, so one quick attempt among them is enough, while a wrong pacing
    // would make every one of them too long.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < attempts.size(); ++i)
        gaps.push_back(attempts[i] - attempts[i - 1]);
    EXPECT_LT(attempts[0] - lost, gaps[5]);
    const auto pauses = [](std::size_t first, std::size_t end) {
        double sum = 0;
        for (std::size_t i = first; i < end; ++i)
            sum += std::min(0.05 * double(1u << std::min<std::size_t>(i, 5)), 1.0);
        return sum;
    };
    EXPECT_GE(attempts[5] - attempts[0], 0.9 * pauses(0, 5));
    EXPECT_GE(attempts[9] - attempts[5], 0.9 * pauses(5, 9));
    // Short pauses first: pacing that began at a second would leave none of
    // the first five gaps under it.
    EXPECT_LT(*std::min_element(gaps.begin(), gaps.begin() + 5), 0.95);
    // At most a second: a two-second cap, or doubling without one, would
    // leave none of the later gaps under 1.9 s.
    EXPECT_LT(*std::min_element(gaps.begin() + 6, gaps.end()), 1.9);
    // One refusal's lines per attempt. Attempts go on meanwhile, and the
    // provider counts each one before the library has its answer: at most
    // one attempt's lines may still be missing.
    const std::size_t per_attempt = GetParam().lines_per_attempt;
    const bool release_fails = !condition.provider;
    const std::size_t made_before = std::size_t(condition.attempts());
    const std::size_t logged = harness::logs::errors().size();
    const std::size_t made_after = std::size_t(condition.attempts());
    EXPECT_GE(logged + per_attempt, made_before * per_attempt + release_fails) << logged;
    EXPECT_LE(logged, made_after * per_attempt + release_fails) << logged;

    // A provider that works comes back: connected within about a pause.
    const int connects_before = events.connects;
    condition.provider.reset();
    auto back = start_provider({"--frames", "0", "--end", "keep-open"});
    expect_connected_by_the_next_attempt(connects_before, deadline);
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), TARVIK_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, PacedRetries,
    ::testing::Values(
        // The bus answers for the missing name (ServiceUnknown, -1).
        PacingCase{"name_without_owner", {}, 1},
        // Every attempt refused as not authorised (-6).
        PacingCase{"refused", {"--fail", std::string("SubscribeSocket=") + unauthorized}, 1},
        // Every stream handed out and closed by the provider at once.
        PacingCase{"stream_closed_at_once", {"--frames", "0", "--end", "close"}, 0}),
    [](const auto &info) { return std::string(info.param.label); });

// With no bus at all an attempt fails at once and logs nothing; paced, the
// receiver uses next to no processor time meanwhile.
TEST_F(TimingTest, NoBusIsRetriedWithoutSpinning) {
    auto serving = start_provider({"--frames", "0", "--end", "keep-open"});
    const Handle handle = subscriber(true);
    ASSERT_EQ(tarvik_subscribe(handle.get()), TARVIK_OK);
    while (events.connects == 0)
        fake_pause_ms(10);
    bus->stop();
    serving.reset();
    while (events.disconnects == 0)
        fake_pause_ms(10);

    const double cpu_before = process_cpu_seconds();
    const double real_before = real_seconds();
    fake_pause_ms(20'000); // a second of real time
    const double window = real_seconds() - real_before;
    EXPECT_LT(process_cpu_seconds() - cpu_before, 0.1 * window);
    // Paced at most a second apart meanwhile: a longer cap, or doubling
    // without one, would leave none of the four gaps from the ninth failure
    // on under 1.9 s. (The smallest of them, so that one quick wake-up among
    // them is enough.)
    const double deadline = real_seconds() + 30;
    while (events.failure_count() < 12 && real_seconds() < deadline)
        fake_pause_ms(10);
    {
        std::lock_guard guard(events.mutex);
        ASSERT_GE(events.failures.size(), 12u);
        std::vector<double> gaps;
        for (std::size_t i = 8; i < 12; ++i)
            gaps.push_back(events.failures[i] - events.failures[i - 1]);
        EXPECT_LT(*std::min_element(gaps.begin(), gaps.end()), 1.9);
    }

    bus->start();
    const auto back = start_provider({"--frames", "0", "--end", "keep-open"});
    expect_connected_by_the_next_attempt(1, deadline);
    EXPECT_EQ(events.connects, 2);
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), TARVIK_OK);
}

class SilentProvider : public TimingTest, public ::testing::WithParamInterface<bool> {};

// A timeout is not "not available": it ends the call at once, reconnect or not.
TEST_P(SilentProvider, SubscribeEndsAfterTheBusTimeout) {
    const auto provider = start_provider({"--silent", "SubscribeSocket"});
    const Handle handle = subscriber(GetParam());
    const int descriptors = harness::open_fd_count();

    const double start = library_seconds();
    EXPECT_EQ(tarvik_subscribe(handle.get()), TARVIK_ERROR);
    const double elapsed = library_seconds() - start;
    EXPECT_GE(elapsed, 25.0);
    EXPECT_LT(elapsed, 30.0);

    EXPECT_EQ(subscribe_calls(*provider), 1);
    const std::vector<std::string> logged = harness::logs::errors();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].rfind("Failed to SubscribeSocket at com.ostrel.Plenvora1: "
                              "[org.freedesktop.DBus.Error.Timeout] ",
                              0),
              0u)
        << logged[0];
    EXPECT_EQ(logged[1], "Error connecting to scene socket: -1");
    EXPECT_EQ(harness::open_fd_count(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Reconnect, SilentProvider, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "set" : "clear"; });

} // namespace
