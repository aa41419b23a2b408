// The C++ API of tarvik.hpp against the simulated provider: a Client that
// was moved from refuses every call, the events of pull mode in order, and
// the client's own stop told apart from a loss.
#include "support/harness.hpp"

#include <tarvik_posix/clock.hpp>

#include <tarvik.h>
#include <tarvik.hpp>
#include <tarvik_sim/provider.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>

namespace {

using namespace std::chrono_literals;
using harness::eventually;
using tarvik::EventKind;
using tarvik_sim::Provider;

constexpr const char *moved_from_reason = "the tarvik::Client was moved from";

struct Member {
    const char *name;
    std::function<void(tarvik::Client &)> call;
};

// Every member but the destructor and the assignments, which take a moved-
// from Client as it is.
const std::vector<Member> &members() {
    static const std::vector<Member> all = {
        {"native", [](tarvik::Client &c) { c.native(); }},
        {"set_reconnect", [](tarvik::Client &c) { c.set_reconnect(true); }},
        {"enable_bounding_box", [](tarvik::Client &c) { c.enable_bounding_box(); }},
        {"enable_polygon", [](tarvik::Client &c) { c.enable_polygon(); }},
        {"enable_velocity", [](tarvik::Client &c) { c.enable_velocity(); }},
        {"enable_raw", [](tarvik::Client &c) { c.enable_raw(); }},
        {"set_first_connection_timeout",
         [](tarvik::Client &c) { c.set_first_connection_timeout(1s); }},
        {"set_release_timeout", [](tarvik::Client &c) { c.set_release_timeout(2s); }},
        {"use_image_transformation", [](tarvik::Client &c) { c.use_image_transformation(true); }},
        {"service_name", [](tarvik::Client &c) { c.service_name(); }},
        {"set_queue", [](tarvik::Client &c) { c.set_queue(8, tarvik::Overflow::block); }},
        {"on_message", [](tarvik::Client &c) { c.on_message([](tarvik::Message) {}); }},
        {"on_connect", [](tarvik::Client &c) { c.on_connect([] {}); }},
        {"on_loss", [](tarvik::Client &c) { c.on_loss([] {}); }},
        {"on_failure", [](tarvik::Client &c) { c.on_failure([](int, std::string_view) {}); }},
        {"channels", [](tarvik::Client &c) { c.channels(); }},
        {"classes", [](tarvik::Client &c) { c.classes(); }},
        {"subscribe", [](tarvik::Client &c) { c.subscribe(); }},
        {"unsubscribe", [](tarvik::Client &c) { c.unsubscribe(); }},
        {"subscribed", [](tarvik::Client &c) { c.subscribed(); }},
        {"receive", [](tarvik::Client &c) { c.receive(0ms); }},
        {"receive_batch",
         [](tarvik::Client &c) {
             std::vector<tarvik::Message> out;
             c.receive_batch(out, 4, 0ms);
         }},
        {"receive_event", [](tarvik::Client &c) { c.receive_event(0ms); }},
        {"event_fd", [](tarvik::Client &c) { c.event_fd(); }},
        {"interrupt", [](tarvik::Client &c) { c.interrupt(); }},
        {"cancel", [](tarvik::Client &c) { c.cancel(); }},
        {"clear_cancel", [](tarvik::Client &c) { c.clear_cancel(); }},
        {"statistics", [](tarvik::Client &c) { c.statistics(); }},
        {"last_error", [](tarvik::Client &c) { c.last_error(); }},
        {"callback_exceptions", [](tarvik::Client &c) { c.callback_exceptions(); }},
    };
    return all;
}

class CppTest : public harness::BusTest {};

// Moved from by construction and by assignment, and a moved-from Client
// moved on: every member throws Error with the same reason and touches no
// handle; assigning a live Client brings it back.
TEST_F(CppTest, EveryMemberOfAMovedFromClientThrows) {
    Provider provider;
    tarvik::Client constructed_from(1);
    tarvik::Client taker(std::move(constructed_from));
    tarvik::Client assigned_from(1);
    tarvik::Client assignee(2);
    assignee = std::move(assigned_from);
    tarvik::Client empty_source(1);
    tarvik::Client first(std::move(empty_source));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the case
    tarvik::Client moved_on(std::move(empty_source));
    const std::pair<const char *, tarvik::Client *> moved[] = {
        // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the case
        {"moved by construction", &constructed_from},
        // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the case
        {"moved by assignment", &assigned_from},
        {"moved from a moved-from Client", &moved_on},
    };
    for (const auto &[how, client] : moved) {
        for (const Member &member : members()) {
            SCOPED_TRACE(std::string(how) + ": " + member.name);
            try {
                member.call(*client);
                ADD_FAILURE() << "no exception";
            } catch (const tarvik::Error &error) {
                EXPECT_EQ(error.code(), TARVIK_ERROR);
                EXPECT_EQ(error.reason(), moved_from_reason);
            }
        }
    }
    EXPECT_EQ(provider.calls(tarvik_sim::Method::get_supported_channels), 0);
    EXPECT_EQ(provider.calls(tarvik_sim::Method::subscribe_socket), 0);

    // The Clients that took the handles have them, and work.
    EXPECT_EQ(taker.channels(), std::vector<int32_t>{1});
    EXPECT_EQ(assignee.channels(), std::vector<int32_t>{1});
    assigned_from = tarvik::Client(1);
    EXPECT_EQ(assigned_from.service_name(), tarvik_sim::plenvora_name);
    EXPECT_EQ(assigned_from.channels(), std::vector<int32_t>{1});
}

tarvik_sim::Config frames(int64_t count, tarvik_sim::StreamEnd end) {
    tarvik_sim::Config config;
    config.stream.frame_limit = count;
    config.stream.end = end;
    return config;
}

// What a subscription in pull mode told: the events' kinds, the sequence
// numbers of its messages, and the codes and reasons of the others.
struct Told {
    std::vector<EventKind> kinds;
    std::vector<uint64_t> messages;
    std::vector<int> codes;            // of the events that are no message
    std::vector<std::string> reasons;  // of the same
    std::vector<int64_t> monotonic_ns; // of every event
    std::vector<int64_t> realtime_ns;  // of every event
};

void note(Told &told, tarvik::Event &event) {
    told.kinds.push_back(event.kind());
    told.monotonic_ns.push_back(event.monotonic_ns());
    told.realtime_ns.push_back(event.realtime_ns());
    if (event.kind() == EventKind::message) {
        EXPECT_EQ(event.message().size(), tarvik_sim::message_size(event.message().data()));
        told.messages.push_back(
            tarvik_sim::verify_message(event.message().data()).value_or(UINT64_MAX));
        EXPECT_EQ(event.code(), 0);
        EXPECT_EQ(event.reason(), "");
    } else {
        EXPECT_FALSE(event.message());
        told.codes.push_back(event.code());
        told.reasons.push_back(event.reason());
    }
}

// Takes events until `last` has come, or a wait of 20 s passes.
void take_until(tarvik::Client &client, Told &told, EventKind last, std::size_t messages = 0) {
    while (told.kinds.empty() || told.kinds.back() != last || told.messages.size() < messages) {
        std::optional<tarvik::Event> event = client.receive_event(20s);
        ASSERT_TRUE(event) << "no event within 20 s";
        note(told, *event);
    }
}

std::vector<EventKind> connect_messages(std::size_t count) {
    std::vector<EventKind> kinds = {EventKind::connected};
    kinds.insert(kinds.end(), count, EventKind::message);
    return kinds;
}

// The client's own stop and a loss, in the events, the statistics and the
// loss callback; the events come in order, timed by the library.
TEST_F(CppTest, EventsComeInOrderAndTheOwnStopIsNoLoss) {
    enum class Ending { unsubscribe, service_closes };
    const struct {
        const char *label;
        Ending ending;
    } cases[] = {
        {"own stop", Ending::unsubscribe},
        {"the service closes the stream", Ending::service_closes},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const bool lost = c.ending == Ending::service_closes;
        Provider provider(
            frames(5, lost ? tarvik_sim::StreamEnd::close : tarvik_sim::StreamEnd::keep_open));
        tarvik::Client client(1);
        std::atomic<int> losses = 0;
        client.set_queue(64, tarvik::Overflow::block).on_loss([&] { ++losses; });
        const int64_t before_ns = tarvik_posix::wall_clock_ns();
        client.subscribe();
        Told told;
        take_until(client, told, EventKind::message, 5);
        if (lost) {
            take_until(client, told, EventKind::stopped);
        } else {
            client.unsubscribe();
            take_until(client, told, EventKind::stopped);
        }
        std::vector<EventKind> expected = connect_messages(5);
        if (lost)
            expected.push_back(EventKind::lost);
        expected.push_back(EventKind::stopped);
        EXPECT_EQ(told.kinds, expected);
        EXPECT_EQ(told.messages, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
        if (lost) {
            // The loss's code and reason, which the stop repeats.
            ASSERT_EQ(told.codes.size(), 3u);
            EXPECT_EQ(told.codes[1], TARVIK_ERROR);
            EXPECT_EQ(told.reasons[1], "the service closed the stream");
            EXPECT_EQ(told.codes[2], told.codes[1]);
            EXPECT_EQ(told.reasons[2], told.reasons[1]);
        } else {
            EXPECT_EQ(told.codes, (std::vector<int>{0, 0}));
            EXPECT_EQ(told.reasons, (std::vector<std::string>{"", ""}));
        }
        // Each event timed when the library met it, on both clocks.
        for (std::size_t i = 1; i < told.monotonic_ns.size(); ++i)
            EXPECT_LE(told.monotonic_ns[i - 1], told.monotonic_ns[i]) << "event " << i;
        EXPECT_GT(told.monotonic_ns.front(), 0);
        EXPECT_GE(told.realtime_ns.front(), before_ns);
        EXPECT_LE(told.realtime_ns.back(), tarvik_posix::wall_clock_ns());

        // STOPPED was the last event.
        EXPECT_THROW(client.receive_event(0ms), tarvik::Error);
        if (lost)
            client.unsubscribe();
        const tarvik::Statistics counted = client.statistics();
        EXPECT_EQ(losses, lost ? 1 : 0);
        EXPECT_EQ(counted.losses, lost ? 1u : 0u);
        EXPECT_EQ(counted.stops, lost ? 0u : 1u);
    }
}

// A cancel ends the subscription as the client's own stop, whichever way it
// comes: through the Client, or on its native handle as a signal handler
// would; the calls after it fail with "cancelled" until it is cleared.
TEST_F(CppTest, CancelIsTheClientsOwnStopUntilCleared) {
    Provider provider(frames(-1, tarvik_sim::StreamEnd::keep_open));
    const struct {
        const char *label;
        std::function<void(tarvik::Client &)> cancel;
    } cases[] = {
        {"Client::cancel", [](tarvik::Client &client) { client.cancel(); }},
        {"tarvik_cancel on the native handle",
         [](tarvik::Client &client) { tarvik_cancel(client.native()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        tarvik::Client client(1);
        std::atomic<int> losses = 0;
        std::atomic<int> messages = 0;
        client.on_message([&](tarvik::Message) { ++messages; }).on_loss([&] { ++losses; });
        client.subscribe();
        ASSERT_TRUE(eventually([&] { return messages >= 3; }));
        c.cancel(client);
        ASSERT_TRUE(provider.wait_for_open_streams(0));
        try {
            client.channels();
            ADD_FAILURE() << "a call went through the cancel";
        } catch (const tarvik::Error &error) {
            EXPECT_EQ(error.code(), TARVIK_ERROR);
            EXPECT_EQ(error.reason(), "cancelled");
        }
        // Cleared only once the subscription is given up.
        EXPECT_THROW(client.clear_cancel(), tarvik::Error);
        client.unsubscribe();
        EXPECT_EQ(losses, 0);
        EXPECT_EQ(client.statistics().stops, 1u);
        EXPECT_EQ(client.statistics().losses, 0u);
        client.clear_cancel();
        EXPECT_EQ(client.channels(), std::vector<int32_t>{1});
        client.subscribe();
        ASSERT_TRUE(provider.wait_for_open_streams(1));
        client.unsubscribe();
        EXPECT_EQ(losses, 0);
    }
}

// Bytes that glibc's allocator holds in mappings of single large blocks. The
// sanitizers bring allocators of their own, which it does not count; there
// LeakSanitizer tells a buffer that was never freed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool allocator_counts_mappings = false;
#else
constexpr bool allocator_counts_mappings = true;
#endif

std::size_t mapped_bytes() {
    return mallinfo2().hblkhd;
}

// Assigning to a Message or a Client frees what it held: the buffer goes
// back to the allocator, and the handle's subscription is stopped, its
// session released and its descriptors closed.
TEST_F(CppTest, AssignmentFreesWhatItReplaces) {
    // Far above the allocator's threshold for a mapping of its own.
    constexpr std::size_t large = std::size_t{64} << 20;
    tarvik::Message message(std::malloc(large), large);
    ASSERT_TRUE(message);
    const std::size_t mapped = mapped_bytes();
    message = tarvik::Message(std::malloc(16), 16);
    EXPECT_EQ(message.size(), 16u);
    if (allocator_counts_mappings) {
        EXPECT_GE(mapped - mapped_bytes(), large) << "the replaced buffer was not freed";
    }

    Provider provider(frames(-1, tarvik_sim::StreamEnd::keep_open));
    const int baseline = harness::open_fd_count();
    tarvik::Client replaced(1);
    replaced.set_queue(4, tarvik::Overflow::block);
    replaced.subscribe();
    ASSERT_TRUE(provider.wait_for_open_streams(1));
    tarvik::Client replacement(1);
    replaced = std::move(replacement);
    EXPECT_EQ(provider.unsubscribe_calls().size(), 1u);
    EXPECT_TRUE(provider.wait_for_open_streams(0));
    EXPECT_EQ(harness::open_fd_count(), baseline + harness::descriptors_per_handle);
    EXPECT_FALSE(replaced.subscribed());
    EXPECT_EQ(replaced.channels(), std::vector<int32_t>{1});
}

// A wait that passed hands out nothing, and a batch takes no more than it
// was asked for, in order.
TEST_F(CppTest, ReceiveTellsATimeoutAndABatchTakesAtMostItsMaximum) {
    Provider provider(frames(10, tarvik_sim::StreamEnd::keep_open));
    tarvik::Client client(1);
    client.set_queue(16, tarvik::Overflow::block);
    client.subscribe();
    ASSERT_TRUE(eventually([&] { return client.statistics().queued == 10; }));
    std::vector<tarvik::Message> taken;
    EXPECT_EQ(client.receive_batch(taken, 3, 0ms), 3u);
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(client.receive_batch(taken, 1, 0ms), 1u);
    EXPECT_EQ(client.receive_batch(taken, 64, 0ms), 6u);
    std::vector<uint64_t> sequences;
    sequences.reserve(taken.size());
    for (const tarvik::Message &message : taken)
        sequences.push_back(tarvik_sim::verify_message(message.data()).value_or(UINT64_MAX));
    EXPECT_EQ(sequences, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    EXPECT_EQ(client.receive_batch(taken, 4, 0ms), 0u);
    EXPECT_EQ(taken.size(), 10u);
    EXPECT_FALSE(client.receive(0ms).has_value());
    EXPECT_FALSE(client.receive(1ms).has_value());
    EXPECT_FALSE(client.receive_event(0ms).has_value());
}

// Counts the destructions of the callables that hold one. Its mark, read
// once the callable should be gone, is what AddressSanitizer reports.
struct Witness {
    Witness() = default;
    Witness(const Witness &) = default;
    Witness &operator=(const Witness &) = default;
    ~Witness() { destroyed.fetch_add(1); }
    static inline std::atomic<int> destroyed = 0;
    static constexpr int alive = 0x7a7a;
    int mark = alive;
};

// What the callbacks that replace themselves saw. Kept outside the callables,
// which are what a wrong setter destroys while they run.
struct Replacement {
    static inline std::atomic<int> done = 0;
    static inline std::atomic<int> destroyed_while_running = 0;
    static inline std::atomic<int> destroyed_by_then = 0; // Witness::destroyed right after
    static inline std::atomic<int> replacement_ran = 0;

    static void reset() {
        done = destroyed_while_running = destroyed_by_then = replacement_ran = 0;
    }
    // Runs `set`, a setter of the running callback's own slot, and notes
    // whether the running callable, which holds `witness`, was destroyed by it.
    template <typename Set>
    static void from_inside(const Witness &witness, Set set) {
        if (done > 0)
            return;
        const int before = Witness::destroyed;
        set();
        const bool whole = witness.mark == Witness::alive;
        destroyed_by_then = Witness::destroyed.load();
        if (!whole || destroyed_by_then != before)
            ++destroyed_while_running;
        ++done;
    }
};

// Each callback replaces itself while it runs, as the library allows from a
// callback: the running callable lives until it returns, is freed then, and
// the replacement takes the next call. The stream is lost after three
// messages and comes back, so that each callback is called twice.
TEST_F(CppTest, ASetterCalledFromItsOwnRunningCallbackKeepsItUntilItReturns) {
    Provider provider(frames(3, tarvik_sim::StreamEnd::close));
    const struct {
        const char *slot;
        std::function<void(tarvik::Client &)> install;
    } cases[] = {
        {"on_message",
         [](tarvik::Client &client) {
             client.on_message([witness = Witness{}, &client](tarvik::Message) {
                 Replacement::from_inside(witness, [&] {
                     client.on_message([](tarvik::Message) { ++Replacement::replacement_ran; });
                 });
             });
         }},
        {"on_connect",
         [](tarvik::Client &client) {
             client.on_connect([witness = Witness{}, &client] {
                 Replacement::from_inside(
                     witness, [&] { client.on_connect([] { ++Replacement::replacement_ran; }); });
             });
         }},
        {"on_loss",
         [](tarvik::Client &client) {
             client.on_loss([witness = Witness{}, &client] {
                 Replacement::from_inside(
                     witness, [&] { client.on_loss([] { ++Replacement::replacement_ran; }); });
             });
         }},
        {"on_failure",
         [](tarvik::Client &client) {
             client.on_failure([witness = Witness{}, &client](int, std::string_view) {
                 Replacement::from_inside(witness, [&] {
                     client.on_failure(
                         [](int, std::string_view) { ++Replacement::replacement_ran; });
                 });
             });
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot);
        Replacement::reset();
        tarvik::Client client(1);
        client.set_reconnect(true).on_message([](tarvik::Message) {});
        c.install(client);
        client.subscribe();
        ASSERT_TRUE(eventually([] { return Replacement::replacement_ran > 0; }));
        client.unsubscribe();
        EXPECT_EQ(Replacement::done, 1);
        EXPECT_EQ(Replacement::destroyed_while_running, 0);
        EXPECT_GT(Witness::destroyed, Replacement::destroyed_by_then)
            << "the replaced callable was never freed";
    }
}

// A batch of no messages is a misuse, refused as such while messages wait;
// the subscription goes on.
TEST_F(CppTest, ABatchOfNoMessagesIsRefusedAndTheStreamGoesOn) {
    Provider provider(frames(2, tarvik_sim::StreamEnd::keep_open));
    tarvik::Client client(1);
    client.set_queue(4, tarvik::Overflow::block);
    client.subscribe();
    ASSERT_TRUE(eventually([&] { return client.statistics().queued == 2; }));
    std::vector<tarvik::Message> taken;
    try {
        client.receive_batch(taken, 0, 0ms);
        ADD_FAILURE() << "a batch of no messages was taken";
    } catch (const tarvik::Error &error) {
        EXPECT_EQ(error.code(), TARVIK_ERROR);
        EXPECT_EQ(error.reason(), "A batch takes at least one message.");
    }
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(client.receive_batch(taken, 4, 0ms), 2u);
}

// A bound beyond the library's int of milliseconds is the longest that it
// takes, never a wrapped value: neither a negative one, which the library
// refuses, nor 0, which ends a wait at once.
TEST_F(CppTest, TimeoutsBeyondTheLibrarysRangeAreItsLongest) {
    Provider provider;
    provider.set_fault(tarvik_sim::Method::subscribe_socket,
                       tarvik_sim::Fault::error("com.ostrel.Plenvora1.Error.UnknownService"));
    tarvik::Client client(1);
    client.on_message([](tarvik::Message) {});
    EXPECT_NO_THROW(client.set_release_timeout(std::chrono::milliseconds{int64_t{1} << 31}));
    client.set_first_connection_timeout(std::chrono::milliseconds{int64_t{1} << 32});

    // The first connection's window is still open after the first refusal:
    // the attempts go on until the cancel.
    std::atomic<bool> finished = false;
    std::string reason = "returned";
    std::thread subscriber([&] {
        try {
            client.subscribe();
        } catch (const tarvik::Error &error) {
            reason = error.reason();
        }
        finished = true;
    });
    EXPECT_TRUE(eventually(
        [&] { return finished || provider.calls(tarvik_sim::Method::subscribe_socket) >= 2; }));
    client.cancel();
    subscriber.join();
    EXPECT_EQ(reason, "cancelled");
    EXPECT_GE(provider.calls(tarvik_sim::Method::subscribe_socket), 2);
}

} // namespace
