// A cancel that stays: tarvik_cancel() from another thread and from a signal
// handler ends each wait that a client can be in, every later call fails at
// once until tarvik_clear_cancel(), and a running subscription ends as the
// client's own stop. The bound of the release: handles stopped together
// against a service that never answers UnsubscribeSocket each end within
// their own bound, without waiting on one another.
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tarvik_sim::Fault;
using tarvik_sim::Method;
using tarvik_sim::Provider;

using harness::eventually;
using harness::last_error;
using harness::statistics_of;

void discard(void *message, void *) {
    free(message);
}

tarvik_sim::Config quiet() {
    tarvik_sim::Config config;
    config.stream.enabled = false;
    return config;
}

// Whether a thread of this process sleeps in the kernel, as a wait in poll()
// does.
bool sleeping(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && line.size() > name_end + 2 && line[name_end + 2] == 'S';
}

tarvik_t *cancelled_by_signal = nullptr;

struct Wait {
    const char *label;
    // Makes the service (and the handle) ready for the wait.
    std::function<void(Provider &, tarvik_t *)> prepare;
    // The call that waits; its result.
    std::function<int(tarvik_t *)> call;
    // Whether the call is in its wait now (its thread given).
    std::function<bool(Provider &, pid_t)> waiting;
    // The method whose calls must not grow once cancelled; none for receives.
    bool asks_the_service;
};

int subscribe(tarvik_t *handle) {
    return tarvik_subscribe(handle);
}

void subscribe_with_queue(Provider &, tarvik_t *handle) {
    ASSERT_EQ(tarvik_set_queue(handle, 8, TARVIK_QUEUE_BLOCK), 0);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
}

const Wait waits[] = {
    {"the first-connection window",
     [](Provider &provider, tarvik_t *) {
         provider.set_fault(Method::subscribe_socket,
                            Fault::error("com.ostrel.Plenvora1.Error.UnknownService"));
     },
     subscribe, [](Provider &, pid_t) { return !harness::logs::errors().empty(); }, true},
    {"a silent SubscribeSocket",
     [](Provider &provider, tarvik_t *) {
         provider.set_fault(Method::subscribe_socket, Fault::silence());
     },
     subscribe,
     [](Provider &provider, pid_t) { return provider.calls(Method::subscribe_socket) >= 1; }, true},
    {"a silent query",
     [](Provider &provider, tarvik_t *) {
         provider.set_fault(Method::get_supported_channels, Fault::silence());
     },
     [](tarvik_t *handle) { return tarvik_query_supported_channels(handle, nullptr, nullptr); },
     [](Provider &provider, pid_t) { return provider.calls(Method::get_supported_channels) >= 1; },
     true},
    {"a blocking receive", subscribe_with_queue,
     [](tarvik_t *handle) {
         void *message = nullptr;
         return tarvik_receive(handle, -1, &message, nullptr);
     },
     [](Provider &, pid_t thread) { return sleeping(thread); }, false},
    {"a receive with a timeout",
     [](Provider &provider, tarvik_t *handle) {
         subscribe_with_queue(provider, handle);
         tarvik_event connected{};
         connected.size = sizeof connected;
         ASSERT_EQ(tarvik_receive_event(handle, 10000, &connected), 1);
         ASSERT_EQ(connected.kind, TARVIK_EVENT_CONNECTED);
     },
     [](tarvik_t *handle) {
         tarvik_event event{};
         event.size = sizeof event;
         // Far longer than the test may take: only the cancel can end it
         // with -1.
         return tarvik_receive_event(handle, 600000, &event);
     },
     [](Provider &, pid_t thread) { return sleeping(thread); }, false},
};

using Cancel = harness::BusTest;

TEST_F(Cancel, EndsEveryWaitAndStaysUntilCleared) {
    struct sigaction action {};
    action.sa_handler = [](int) { tarvik_cancel(cancelled_by_signal); };
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    for (const bool from_signal : {false, true}) {
        for (const Wait &w : waits) {
            SCOPED_TRACE(std::string(w.label) +
                         (from_signal ? ", from a signal handler" : ", from another thread"));
            Provider provider(quiet());
            tarvik_t *handle = tarvik_create(1, 3, nullptr);
            tarvik_set_on_message_arrived_callback(handle, discard);
            cancelled_by_signal = handle;
            w.prepare(provider, handle);
            harness::logs::clear();

            std::atomic<pid_t> waiter = 0;
            int result = 0;
            std::string reason;
            std::thread caller([&] {
                waiter = gettid();
                result = w.call(handle);
                reason = last_error(handle);
            });
            ASSERT_TRUE(eventually([&] { return waiter != 0 && w.waiting(provider, waiter); }));
            const int calls_before = provider.calls(Method::subscribe_socket) +
                                     provider.calls(Method::get_supported_channels);
            if (from_signal)
                pthread_kill(caller.native_handle(), SIGUSR1);
            else
                EXPECT_EQ(tarvik_cancel(handle), 0);
            caller.join();
            EXPECT_EQ(result, -1);
            EXPECT_EQ(reason, "cancelled");

            // Sticky: every blocking call fails at once, and asks nothing.
            EXPECT_EQ(w.call(handle), -1);
            EXPECT_EQ(last_error(handle), "cancelled");
            EXPECT_EQ(tarvik_query_supported_channels(handle, nullptr, nullptr), TARVIK_ERROR);
            void *message = nullptr;
            EXPECT_EQ(tarvik_receive(handle, 0, &message, nullptr), -1);
            if (w.asks_the_service) {
                EXPECT_EQ(tarvik_subscribe(handle), -1);
                EXPECT_EQ(provider.calls(Method::subscribe_socket) +
                              provider.calls(Method::get_supported_channels),
                          calls_before);
            } else {
                // The cancel ended the subscription as the client's stop.
                ASSERT_TRUE(provider.wait_for_calls(Method::unsubscribe_socket, 1));
                const tarvik_statistics now = statistics_of(handle);
                EXPECT_EQ(now.stops, 1u);
                EXPECT_EQ(now.losses, 0u);
                EXPECT_EQ(tarvik_clear_cancel(handle), -1);
                EXPECT_EQ(tarvik_unsubscribe(handle), 0);
            }

            EXPECT_EQ(tarvik_clear_cancel(handle), 0);
            provider.clear_fault(Method::subscribe_socket);
            provider.clear_fault(Method::get_supported_channels);
            EXPECT_EQ(tarvik_query_supported_channels(handle, nullptr, nullptr), TARVIK_OK);
            EXPECT_EQ(tarvik_subscribe(handle), 0);
            EXPECT_EQ(tarvik_unsubscribe(handle), 0);
            EXPECT_EQ(tarvik_delete(handle), 0);
        }
    }
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(tarvik_cancel(nullptr), -1);
    EXPECT_EQ(tarvik_clear_cancel(nullptr), -1);
}

struct Counts {
    std::atomic<int> messages = 0;
    std::atomic<int> disconnects = 0;
    static void message(void *data, void *self) {
        free(data);
        ++static_cast<Counts *>(self)->messages;
    }
    static void disconnect(void *self) { ++static_cast<Counts *>(self)->disconnects; }
};

// A running subscription ends when cancelled: the stream is closed, the
// session released, the stop counted as the client's own, and the receiver
// gone, so that tarvik_delete() takes the handle.
TEST_F(Cancel, EndsARunningSubscriptionAsTheClientsStop) {
    tarvik_sim::Config config;
    config.stream.frames_per_second = 200;
    Provider provider(config);
    Counts counts;
    tarvik_t *handle = tarvik_create(1, 3, &counts);
    tarvik_set_on_message_arrived_callback(handle, Counts::message);
    tarvik_set_on_disconnect_callback(handle, Counts::disconnect);
    tarvik_set_reconnect(handle, true);
    const int descriptors = harness::open_fd_count();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(eventually([&] { return counts.messages >= 3; }));

    std::thread([&] { EXPECT_EQ(tarvik_cancel(handle), 0); }).join();
    ASSERT_TRUE(provider.wait_for_open_streams(0));
    ASSERT_TRUE(provider.wait_for_calls(Method::unsubscribe_socket, 1));
    const tarvik_statistics ended = statistics_of(handle);
    EXPECT_EQ(ended.stops, 1u);
    EXPECT_EQ(ended.losses, 0u);
    EXPECT_EQ(ended.connected, 0);
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(counts.disconnects, 1);
    EXPECT_EQ(provider.subscribe_calls().size(), 1u);
    EXPECT_EQ(harness::open_fd_count(), descriptors);
    EXPECT_EQ(tarvik_delete(handle), 0);
}

// Two handles stopped at the same time from two threads against a service
// that never answers the release: both releases are under way at once, each
// ends by its own bound with the reason logged, and nothing of them stays
// open. A bound of 0 sends the release without waiting for the answer.
TEST_F(Cancel, ReleaseTimeoutBoundsHandlesStoppedTogether) {
    Provider provider(quiet());
    provider.set_fault(Method::unsubscribe_socket, Fault::silence());
    const int descriptors = harness::open_fd_count();
    // Long enough that the second release is sent before the first runs
    // out, however busy the machine.
    constexpr int bound_ms = 10000;
    tarvik_t *handles[2];
    for (tarvik_t *&handle : handles) {
        handle = tarvik_create(1, 3, nullptr);
        tarvik_set_on_message_arrived_callback(handle, discard);
    }
    EXPECT_EQ(tarvik_set_release_timeout(handles[0], bound_ms), 0);
    for (tarvik_t *handle : handles)
        ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(provider.wait_for_open_streams(2));
    // While subscribed, as a tool does once asked to stop.
    EXPECT_EQ(tarvik_set_release_timeout(handles[1], bound_ms), 0);
    harness::logs::clear();

    std::atomic<int> returned = 0;
    std::vector<std::thread> stoppers;
    for (tarvik_t *handle : handles)
        stoppers.emplace_back([&returned, handle] {
            EXPECT_EQ(tarvik_unsubscribe(handle), 0);
            ++returned;
        });
    ASSERT_TRUE(provider.wait_for_calls(Method::unsubscribe_socket, 2, 20s));
    EXPECT_EQ(returned, 0) << "the second release waited for the first";
    for (std::thread &stopper : stoppers)
        stopper.join();
    const std::string ran_out = "Failed to UnsubscribeSocket at com.ostrel.Plenvora1: "
                                "[org.freedesktop.DBus.Error.Timeout] no answer within " +
                                std::to_string(bound_ms) + " ms";
    EXPECT_EQ(harness::logs::count(ran_out), 2u);
    // The releases go unanswered, so the provider's writers end on the
    // client's hang-up, each on a thread of its own and in its own time.
    EXPECT_TRUE(provider.wait_for_open_streams(0));
    EXPECT_EQ(harness::open_fd_count(), descriptors + 2 * harness::descriptors_per_handle);

    EXPECT_EQ(tarvik_set_release_timeout(handles[0], 0), 0);
    ASSERT_EQ(tarvik_subscribe(handles[0]), 0);
    EXPECT_EQ(tarvik_unsubscribe(handles[0]), 0);
    EXPECT_TRUE(provider.wait_for_calls(Method::unsubscribe_socket, 3));
    EXPECT_EQ(harness::logs::count("Failed to UnsubscribeSocket at com.ostrel.Plenvora1: "
                                   "[org.freedesktop.DBus.Error.Timeout] no answer within 0 ms"),
              1u);

    EXPECT_EQ(tarvik_set_release_timeout(handles[0], -1), -1);
    EXPECT_EQ(last_error(handles[0]), "Release timeout must not be negative.");
    EXPECT_EQ(tarvik_set_release_timeout(nullptr, 1000), -1);
    for (tarvik_t *handle : handles)
        EXPECT_EQ(tarvik_delete(handle), 0);
    EXPECT_TRUE(provider.wait_for_open_streams(0));
    EXPECT_EQ(harness::open_fd_count(), descriptors);
}

} // namespace
