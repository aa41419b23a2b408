// The waits that a client can cut short, and the reason that every failure
// tells: tarvik_interrupt() in the first-connection window, in a silent bus
// call and from a signal handler; the window's setting; the last error of
// each kind of failure; the failure callback on the receiver thread.
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tarvik_sim::Fault;
using tarvik_sim::Method;
using tarvik_sim::Provider;

using harness::eventually;
using harness::last_error;

void discard(void *message, void *) {
    free(message);
}

struct Handle {
    tarvik_t *handle = tarvik_create(1, 3, nullptr);
    Handle() { tarvik_set_on_message_arrived_callback(handle, discard); }
    ~Handle() {
        tarvik_unsubscribe(handle);
        tarvik_delete(handle);
    }
    operator tarvik_t *() const { return handle; }
};

tarvik_sim::Config quiet() {
    tarvik_sim::Config config;
    config.stream.enabled = false;
    return config;
}

using Waits = harness::BusTest;

// A subscribe that waits (in the window's pause, or for a silent service's
// answer) on a thread of its own returns -1 soon after tarvik_interrupt():
// long before the pause of a second or the bus's timeout of 25 s is out,
// with nothing left open and no further attempt.
TEST_F(Waits, InterruptEndsASubscribeInProgress) {
    const struct {
        const char *label;
        Fault fault;
        double bound_s; // far below what the wait would take without it
    } cases[] = {
        {"pause of the first-connection window",
         Fault::error("com.ostrel.Plenvora1.Error.UnknownService"), 0.5},
        {"silent SubscribeSocket", Fault::silence(), 5.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Provider provider(quiet());
        provider.set_fault(Method::subscribe_socket, c.fault);
        Handle handle;
        const int descriptors = harness::open_fd_count();
        harness::logs::clear();

        int result = 0;
        std::string reason;
        std::thread subscriber([&] {
            result = tarvik_subscribe(handle);
            reason = last_error(handle);
        });
        ASSERT_TRUE(provider.wait_for_calls(Method::subscribe_socket, 1));
        // In the pause or in the wait for the answer, not on the way to it.
        ASSERT_TRUE(eventually([&] {
            return harness::logs::errors().size() >= (c.fault.kind == Fault::Kind::error ? 1u : 0u);
        }));
        const double interrupted = harness::real_seconds();
        EXPECT_EQ(tarvik_interrupt(handle), 0);
        subscriber.join();
        const double took = harness::real_seconds() - interrupted;

        EXPECT_EQ(result, -1);
        EXPECT_LT(took, c.bound_s);
        EXPECT_EQ(provider.calls(Method::subscribe_socket), 1);
        EXPECT_EQ(harness::logs::count("Subscription interrupted."), 1u);
        EXPECT_EQ(harness::open_fd_count(), descriptors);
        EXPECT_EQ(reason, "interrupted");
        std::printf("[ figures  ] %s: returned %.3f s after the interrupt\n", c.label, took);
    }
}

volatile sig_atomic_t handled = 0;
tarvik_t *interrupted_by_signal = nullptr;

// A client's SIGINT handler interrupts the subscribe that its own thread is
// in: the call must not block signals meanwhile.
TEST_F(Waits, InterruptFromASignalHandler) {
    Provider provider(quiet());
    provider.set_fault(Method::subscribe_socket, Fault::silence());
    Handle handle;
    interrupted_by_signal = handle;
    struct sigaction action {};
    action.sa_handler = [](int) {
        tarvik_interrupt(interrupted_by_signal);
        handled = 1;
    };
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t caller = pthread_self();
    std::thread signaller([&] {
        if (provider.wait_for_calls(Method::subscribe_socket, 1))
            pthread_kill(caller, SIGUSR1);
    });
    const double start = harness::real_seconds();
    EXPECT_EQ(tarvik_subscribe(handle), -1);
    const double took = harness::real_seconds() - start;
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(handled, 1);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(harness::logs::count("Subscription interrupted."), 1u);
}

// An interrupt meant for nothing in progress does not end the next call, and
// one during a query ends that query alone.
TEST_F(Waits, InterruptOutsideACallIsForgotten) {
    Provider provider(quiet());
    Handle handle;
    EXPECT_EQ(tarvik_interrupt(handle), 0);
    EXPECT_EQ(tarvik_interrupt(handle), 0);
    EXPECT_EQ(tarvik_subscribe(handle), 0);
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(tarvik_interrupt(nullptr), -1);

    provider.set_fault(Method::get_supported_channels, Fault::silence(1));
    std::thread interrupter([&] {
        if (provider.wait_for_calls(Method::get_supported_channels, 1))
            tarvik_interrupt(handle);
    });
    EXPECT_EQ(tarvik_get_supported_channels(handle, nullptr), -1);
    interrupter.join();
    EXPECT_EQ(last_error(handle), "interrupted");
    EXPECT_EQ(tarvik_get_supported_channels(handle, nullptr), 1);
}

// The window: 0 is one attempt, a few seconds are one attempt a second, and
// the call returns -3 with the service's reason.
TEST_F(Waits, FirstConnectionWindowIsTheSetting) {
    const struct {
        int milliseconds;
        int attempts;
    } cases[] = {{0, 1}, {-5, 1}, {1500, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.milliseconds);
        Provider provider(quiet());
        provider.set_fault(Method::subscribe_socket,
                           Fault::error("com.ostrel.Plenvora1.Error.UnknownService", "starting"));
        Handle handle;
        EXPECT_EQ(tarvik_set_first_connection_timeout(handle, c.milliseconds), 0);
        EXPECT_EQ(tarvik_subscribe(handle), TARVIK_UNAVAILABLE);
        EXPECT_EQ(provider.calls(Method::subscribe_socket), c.attempts);
        EXPECT_EQ(last_error(handle), "com.ostrel.Plenvora1.Error.UnknownService: starting");
    }
    EXPECT_EQ(tarvik_set_first_connection_timeout(nullptr, 0), -1);
}

struct Cause {
    const char *label;
    int code;
    std::string reason; // the whole text, or its start when `prefix`
    bool prefix = false;
};

int subscribe_once(tarvik_t *handle) {
    tarvik_set_first_connection_timeout(handle, 0);
    return tarvik_subscribe(handle);
}

// Each cause of a failed subscribe, as the client reads it.
TEST_F(Waits, EveryFailureTellsItsReason) {
    const struct {
        const char *name;
        int code;
    } names[] = {
        {"com.ostrel.Plenvora1.Error.InvalidSession", TARVIK_INVALID_SESSION},
        {"com.ostrel.Plenvora1.Error.UnknownService", TARVIK_UNAVAILABLE},
        {"com.ostrel.Plenvora1.Error.Timeout", TARVIK_UNAVAILABLE},
        {"org.freedesktop.systemd1.UnitMasked", TARVIK_UNAVAILABLE},
        {"com.ostrel.Plenvora1.Error.InvalidDataFormat", TARVIK_INVALID_DATA_FORMAT},
        {"com.ostrel.Plenvora1.Error.InvalidChannel", TARVIK_INVALID_CHANNEL},
        {"com.ostrel.Plenvora1.Error.Unauthorized", TARVIK_UNAUTHORIZED},
        {"com.ostrel.Plenvora1.Error.InvalidConfiguration", TARVIK_INVALID_CONFIGURATION},
        {"com.example.Radar.Error.Overheated", TARVIK_ERROR},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        Provider provider(quiet());
        provider.set_fault(Method::subscribe_socket,
                           Fault::error(n.name, "channel 9 is not served"));
        Handle handle;
        EXPECT_EQ(subscribe_once(handle), n.code);
        EXPECT_EQ(last_error(handle), std::string(n.name) + ": channel 9 is not served");
    }

    {
        SCOPED_TRACE("a reply of the wrong shape");
        Provider provider(quiet());
        provider.set_fault(Method::subscribe_socket, Fault::reply([](sd_bus_message *reply) {
                               return sd_bus_message_append(reply, "i", 7);
                           }));
        Handle handle;
        EXPECT_EQ(subscribe_once(handle), TARVIK_ERROR);
        EXPECT_EQ(last_error(handle),
                  std::string("malformed reply to SubscribeSocket from com.ostrel.Plenvora1: ") +
                      tarvik_posix::error_text(ENXIO));
    }
    {
        SCOPED_TRACE("the provider's name not on the bus");
        Handle handle;
        EXPECT_EQ(subscribe_once(handle), TARVIK_ERROR);
        EXPECT_EQ(last_error(handle), "com.ostrel.Plenvora1 is not on the bus "
                                      "(org.freedesktop.DBus.Error.ServiceUnknown)");
        // The reason is the calling thread's own.
        std::string elsewhere = "unread";
        std::thread([&] { elsewhere = last_error(handle); }).join();
        EXPECT_EQ(elsewhere, "");
    }
    {
        SCOPED_TRACE("several channels and none named");
        tarvik_sim::Config config = quiet();
        config.channels = {1, 2, 3};
        Provider provider(config);
        tarvik_t *handle = tarvik_create(-1, 3, nullptr);
        tarvik_set_on_message_arrived_callback(handle, discard);
        EXPECT_EQ(tarvik_subscribe(handle), -1);
        EXPECT_EQ(
            last_error(handle),
            "cannot choose a channel: com.ostrel.Plenvora1 lists 3 channels (1, 2, 3); name one");
        tarvik_delete(handle);
    }
    {
        SCOPED_TRACE("no bus daemon at the address");
        bus->stop();
        Handle handle;
        EXPECT_EQ(subscribe_once(handle), TARVIK_ERROR);
        EXPECT_EQ(last_error(handle),
                  "no system bus at " + bus->address() + ": " + tarvik_posix::error_text(ENOENT));
        EXPECT_EQ(tarvik_get_supported_channels(handle, nullptr), -1);
        EXPECT_EQ(last_error(handle),
                  "no system bus at " + bus->address() + ": " + tarvik_posix::error_text(ENOENT));
    }
    {
        SCOPED_TRACE("no message callback");
        tarvik_t *handle = tarvik_create(1, 3, nullptr);
        EXPECT_EQ(tarvik_subscribe(handle), -1);
        EXPECT_EQ(last_error(handle), "Message arrived callback must not be NULL.");
        char small[8];
        EXPECT_EQ(tarvik_get_last_error(handle, small, sizeof small),
                  int(strlen("Message arrived callback must not be NULL.")));
        EXPECT_STREQ(small, "Message");
        tarvik_delete(handle);
    }
    EXPECT_EQ(tarvik_get_last_error(nullptr, nullptr, 0), -1);
}

// At the descriptor limit the reply's descriptor cannot be taken: the call
// fails with a reason, and nothing of it stays open in the client.
TEST_F(Waits, DescriptorLimitTellsItsReason) {
    harness::Child sim({harness::sim_program()});
    ASSERT_TRUE(sim.wait_for_output("ready")) << sim.errors();
    Handle handle;
    tarvik_set_first_connection_timeout(handle, 0);
    const int descriptors = harness::open_fd_count();
    // Room for the call's connection alone.
    const int first_free = ::dup(0);
    ASSERT_GE(first_free, 0);
    ::close(first_free);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(first_free) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int r = tarvik_subscribe(handle);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(r, TARVIK_ERROR);
    const std::string reason = last_error(handle);
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason.find("SubscribeSocket"), std::string::npos) << reason;
    EXPECT_EQ(harness::open_fd_count(), descriptors);
    std::printf("[ figures  ] at the descriptor limit: %s\n", reason.c_str());
}

struct Failures {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> seen;
    static void record(int code, const char *reason, void *user_data) {
        auto *self = static_cast<Failures *>(user_data);
        std::lock_guard guard(self->mutex);
        self->seen.emplace_back(code, reason);
    }
    std::size_t size() {
        std::lock_guard guard(mutex);
        return seen.size();
    }
};

// On the receiver thread: a lost stream, then a refused reconnect, each with
// its code and reason; a stop is no failure.
TEST_F(Waits, FailureCallbackTellsLossesAndRefusedAttempts) {
    tarvik_sim::Config config;
    config.stream.frame_limit = 2;
    config.stream.end = tarvik_sim::StreamEnd::close;
    Provider provider(config);
    Failures failures;
    tarvik_t *handle = tarvik_create(1, 3, &failures);
    tarvik_set_on_message_arrived_callback(handle, discard);
    tarvik_set_on_failure_callback(handle, Failures::record);
    tarvik_set_reconnect(handle, true);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(provider.wait_for_calls(Method::unsubscribe_socket, 1));
    provider.set_fault(Method::subscribe_socket,
                       Fault::error("com.ostrel.Plenvora1.Error.Unauthorized", "not for you"));
    ASSERT_TRUE(eventually([&] { return failures.size() >= 2; }));
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);

    std::lock_guard guard(failures.mutex);
    ASSERT_GE(failures.seen.size(), 2u);
    // The reconnect that follows the loss may still get a stream before the
    // refusal is in force; each of its losses reads the same.
    std::size_t refused = 0;
    while (refused < failures.seen.size() && failures.seen[refused].first == TARVIK_ERROR) {
        EXPECT_EQ(failures.seen[refused].second, "the service closed the stream");
        ++refused;
    }
    EXPECT_GE(refused, 1u);
    ASSERT_LT(refused, failures.seen.size());
    EXPECT_EQ(failures.seen[refused],
              (std::pair<int, std::string>{
                  TARVIK_UNAUTHORIZED, "com.ostrel.Plenvora1.Error.Unauthorized: not for you"}));
    tarvik_delete(handle);
}

} // namespace
