// How the subscription spends time: the first connection's 180-second window,
// the receiver's one-second pause after "not available", attempts without a
// pause after any other failure, and the bus's own method timeout.
//
// The suite runs under libfaketime at a hundred times real speed, so minutes
// of the library's clock pass in seconds. The provider runs as a tarvik-sim
// process on real time (the harness starts it without the preload); its
// standard error has one line per call, which is how the attempts are
// counted. The test sleeps with nanosleep() and reads clock_gettime(): the
// standard library's timed waits hang under the preload.
#include "support/harness.hpp"

#include <tarvik.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <time.h>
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
    while (!done(seen.size()) && real_seconds() < deadline) {
        const int calls = subscribe_calls(provider);
        const double now = library_seconds();
        while (int(seen.size()) < calls)
            seen.push_back(now);
        fake_pause_ms(10);
    }
    return seen;
}

double mean_gap(const std::vector<double> &times, std::size_t from) {
    return (times.back() - times[from]) / double(times.size() - 1 - from);
}

struct Events {
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

extern "C" void count_connect(void *events) {
    ++static_cast<Events *>(events)->connects;
}
extern "C" void count_disconnect(void *events) {
    ++static_cast<Events *>(events)->disconnects;
}
extern "C" void drop_message(void *message, void *) {
    std::free(message);
}

// A test that stopped early may leave its subscription running; it is ended
// here, so that no receiver outlives its test.
struct Deleter {
    void operator()(tarvik_t *tarvik) const {
        if (tarvik_delete(tarvik) == 0)
            return;
        ADD_FAILURE() << "the handle was still subscribed";
        tarvik_unsubscribe(tarvik);
        tarvik_delete(tarvik);
    }
};
using Handle = std::unique_ptr<tarvik_t, Deleter>;

class TimingTest : public harness::BusTest {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("FAKETIME"), nullptr) << "the suite runs under libfaketime (ctest)";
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
        tarvik_set_reconnect(handle.get(), reconnect);
        return handle;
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
    // on the bus, stretched a hundredfold, adds to every gap; a two-second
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
    // hundredfold clock makes a good part of a second on a busy machine. The
    // gaps are taken from the third call on, which comes a second after the
    // watch has begun.
    const std::vector<double> attempts =
        watch_attempts(*provider, [](std::size_t seen) { return seen >= 8; });
    ASSERT_EQ(attempts.size(), 8u);
    const double paused_gap = mean_gap(attempts, 2);
    EXPECT_GE(paused_gap, 0.95);
    EXPECT_LT(paused_gap, 2.0);

    // Called right after an attempt, when the receiver is about to pause: the
    // wake-up ends that pause, so the call returns clearly sooner than a gap.
    const double stop = library_seconds();
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), TARVIK_OK);
    EXPECT_LT(library_seconds() - stop, paused_gap - 0.5);

    const int calls = subscribe_calls(*provider);
    EXPECT_EQ(harness::logs::count(failure_line(unknown_service)), std::size_t(calls));
    EXPECT_EQ(harness::logs::errors().size(), std::size_t(calls));
    EXPECT_EQ(events.connects, 0);
    EXPECT_EQ(events.disconnects, 0);
    EXPECT_EQ(harness::open_fd_count(), descriptors);
}

// The client is moved to a bus where the provider refuses it: each refusal is
// followed by the next attempt at once. The refusing provider is ready on its
// bus before the stream ends, so no attempt finds it half started.
TEST_F(TimingTest, OtherFailuresWithReconnectAreRetriedWithoutPause) {
    const auto serving = start_provider({"--frames", "0", "--end", "keep-open"});
    const Handle handle = subscriber(true);
    const int descriptors = harness::open_fd_count();
    ASSERT_EQ(tarvik_subscribe(handle.get()), TARVIK_OK);

    // The receiver waits in the stream and reads no environment meanwhile;
    // its next bus call goes to the address that the second bus exports.
    harness::PrivateBus refusing_bus;
    const auto refusing =
        start_provider({"--fail", std::string("SubscribeSocket=") + unauthorized});
    serving->signal(SIGTERM);
    const std::vector<double> attempts =
        watch_attempts(*refusing, [](std::size_t seen) { return seen >= 10; });
    ASSERT_GE(attempts.size(), 10u);
    // With a one-second pause these nine gaps would take nine seconds.
    EXPECT_LT(attempts[9] - attempts[0], 9.0);

    EXPECT_EQ(tarvik_unsubscribe(handle.get()), TARVIK_OK);

    const std::size_t calls = std::size_t(subscribe_calls(*refusing));
    EXPECT_EQ(harness::logs::count(failure_line(unauthorized)), calls);
    EXPECT_EQ(harness::logs::errors().size(), calls);
    EXPECT_EQ(events.connects, 1);
    EXPECT_EQ(events.disconnects, 1);
    EXPECT_EQ(harness::open_fd_count(), descriptors);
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
