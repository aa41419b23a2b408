// Pull mode, the stream's counters and the C++ API, against the simulated
// provider: what the queue keeps and drops in each overflow mode, the waits
// of tarvik_receive() and their end, the event descriptor under poll, the
// counters across a loss, and the owners of tarvik.hpp.
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik.hpp>
#include <tarvik_sim/provider.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tarvik_sim::Fault;
using tarvik_sim::Method;
using tarvik_sim::Provider;

using harness::eventually;
using harness::statistics_of;

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

tarvik_sim::Config frames(int64_t count) {
    tarvik_sim::Config config;
    config.stream.frame_limit = count;
    config.stream.end = tarvik_sim::StreamEnd::keep_open;
    return config;
}

// Takes every message that waits now; checks each one whole.
std::vector<uint64_t> take_all(tarvik_t *handle) {
    std::vector<uint64_t> sequence;
    void *messages[8];
    size_t sizes[8];
    int n;
    while ((n = tarvik_receive_batch(handle, 0, messages, sizes, 8)) > 0) {
        for (int i = 0; i < n; ++i) {
            const auto number = tarvik_sim::verify_message(messages[i]);
            EXPECT_TRUE(number.has_value());
            EXPECT_EQ(sizes[i], tarvik_sim::message_size(messages[i]));
            sequence.push_back(number.value_or(UINT64_MAX));
            free(messages[i]);
        }
    }
    return sequence;
}

std::vector<uint64_t> numbers(uint64_t first, uint64_t count) {
    std::vector<uint64_t> all;
    for (uint64_t i = 0; i < count; ++i)
        all.push_back(first + i);
    return all;
}

class PullTest : public harness::BusTest {
  protected:
    tarvik_t *handle = nullptr;
    void TearDown() override {
        if (handle) {
            tarvik_unsubscribe(handle);
            EXPECT_EQ(tarvik_delete(handle), 0);
        }
        harness::BusTest::TearDown();
    }
    void subscribe(size_t capacity, int overflow) {
        handle = tarvik_create(1, 3, nullptr);
        ASSERT_EQ(tarvik_set_queue(handle, capacity, overflow), 0);
        ASSERT_EQ(tarvik_subscribe(handle), 0);
    }
};

// A full queue that drops keeps the newest messages, in order, and counts
// every one it dropped; one that blocks holds the service back and loses
// nothing.
TEST_F(PullTest, QueueKeepsOrderAndCountsWhatItDrops) {
    Provider provider(frames(40));
    subscribe(4, TARVIK_QUEUE_DROP_OLDEST);
    ASSERT_TRUE(eventually([&] { return statistics_of(handle).messages == 40; }));
    const tarvik_statistics full = statistics_of(handle);
    EXPECT_EQ(full.queued, 4u);
    EXPECT_EQ(full.dropped, 36u);
    EXPECT_EQ(take_all(handle), numbers(36, 4));
    EXPECT_EQ(statistics_of(handle).queued, 0u);
}

TEST_F(PullTest, BlockingQueueHoldsTheServiceBackAndLosesNothing) {
    tarvik_sim::Config config = frames(200);
    config.stream.message_size = 4096;
    Provider provider(config);
    subscribe(2, TARVIK_QUEUE_BLOCK);
    ASSERT_TRUE(eventually([&] { return statistics_of(handle).queued == 2; }));
    // Held: one more message at most is in the receiver's hands.
    const uint64_t held = statistics_of(handle).messages;
    EXPECT_LE(held, 3u);

    std::vector<uint64_t> taken;
    while (taken.size() < 200) {
        void *message = nullptr;
        size_t size = 0;
        ASSERT_EQ(tarvik_receive(handle, 10000, &message, &size), 1);
        EXPECT_EQ(size, 4096u);
        taken.push_back(tarvik_sim::verify_message(message).value_or(UINT64_MAX));
        free(message);
    }
    EXPECT_EQ(taken, numbers(0, 200));
    EXPECT_EQ(statistics_of(handle).dropped, 0u);
}

// Receive waits as long as asked, ends at once on a stop from another
// thread, and tells the end afterwards.
// A batch stops before the message that would take it beyond 128 KiB, and
// a message larger than that comes alone; small messages fill the batch.
TEST_F(PullTest, BatchEndsBeforeItsMessagesPass128KiB) {
    const struct {
        uint32_t message_size;
        int batch;
    } cases[] = {{256, 8}, {64u << 10, 2}, {(64u << 10) + 1, 1}, {200u << 10, 1}};
    for (const auto &each : cases) {
        SCOPED_TRACE(each.message_size);
        tarvik_sim::Config config = frames(8);
        config.stream.message_size = each.message_size;
        Provider provider(config);
        subscribe(8, TARVIK_QUEUE_BLOCK);
        ASSERT_TRUE(eventually([&] { return statistics_of(handle).queued == 8; }));
        void *messages[8];
        size_t sizes[8];
        const int n = tarvik_receive_batch(handle, 0, messages, sizes, 8);
        EXPECT_EQ(n, each.batch);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(sizes[i], each.message_size);
            EXPECT_EQ(tarvik_sim::verify_message(messages[i]), std::optional<uint64_t>(i));
            free(messages[i]);
        }
        EXPECT_EQ(take_all(handle),
                  numbers(uint64_t(std::max(n, 0)), 8 - uint64_t(std::max(n, 0))));
        ASSERT_EQ(tarvik_unsubscribe(handle), 0);
        ASSERT_EQ(tarvik_delete(handle), 0);
        handle = nullptr;
    }
}

TEST_F(PullTest, ReceiveWaitsForItsTimeoutOrTheEnd) {
    Provider provider(frames(0));
    subscribe(8, TARVIK_QUEUE_BLOCK);
    void *message = nullptr;
    size_t size = 0;
    EXPECT_EQ(tarvik_receive(handle, 0, &message, &size), 0);
    EXPECT_EQ(tarvik_receive(handle, 30, &message, &size), 0);
    void *batch[4];
    EXPECT_EQ(tarvik_receive_batch(handle, 30, batch, nullptr, 4), 0);

    std::atomic<int> result = 2;
    std::thread consumer([&] { result = tarvik_receive(handle, -1, &message, &size); });
    ASSERT_TRUE(provider.wait_for_open_streams(1));
    std::this_thread::yield();
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    consumer.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(tarvik_receive(handle, -1, &message, &size), -1);
}

// Messages that came before the stream ended by itself are all handed out,
// then the end; the event descriptor tells both to a poll.
TEST_F(PullTest, EventDescriptorIsReadableWhileMessagesWaitAndAtTheEnd) {
    tarvik_sim::Config config = frames(5);
    config.stream.end = tarvik_sim::StreamEnd::close;
    Provider provider(config);
    handle = tarvik_create(1, 3, nullptr);
    EXPECT_EQ(tarvik_get_event_fd(handle), -1);
    ASSERT_EQ(tarvik_set_queue(handle, 16, TARVIK_QUEUE_BLOCK), 0);
    const int event_fd = tarvik_get_event_fd(handle);
    ASSERT_GE(event_fd, 0);
    EXPECT_EQ(tarvik_get_event_fd(handle), event_fd);
    EXPECT_FALSE(readable(event_fd));

    ASSERT_EQ(tarvik_subscribe(handle), 0);
    pollfd entry{event_fd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
    // The stream ends after its five messages; all five come first.
    ASSERT_TRUE(eventually([&] { return statistics_of(handle).losses == 1; }));
    EXPECT_EQ(take_all(handle), numbers(0, 5));
    EXPECT_TRUE(readable(event_fd));
    void *message = nullptr;
    EXPECT_EQ(tarvik_receive(handle, -1, &message, nullptr), -1);
}

// The counters across a loss and a reconnect.
TEST_F(PullTest, CountersFollowLossesAndReconnects) {
    tarvik_sim::Config config = frames(3);
    config.stream.end = tarvik_sim::StreamEnd::close;
    config.stream.message_size = 100;
    Provider provider(config);
    handle = tarvik_create(1, 3, nullptr);
    ASSERT_EQ(tarvik_set_queue(handle, 64, TARVIK_QUEUE_DROP_OLDEST), 0);
    tarvik_set_reconnect(handle, true);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(eventually([&] { return statistics_of(handle).losses >= 2; }));
    provider.set_fault(Method::subscribe_socket,
                       Fault::error("com.ostrel.Plenvora1.Error.Unauthorized"));
    ASSERT_TRUE(eventually([&] { return statistics_of(handle).failed_attempts >= 1; }));
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);

    const tarvik_statistics now = statistics_of(handle);
    EXPECT_EQ(now.size, sizeof now);
    EXPECT_GE(now.connects, 2u);
    EXPECT_EQ(now.losses, now.connects);
    EXPECT_EQ(now.messages, 3 * now.connects);
    EXPECT_EQ(now.bytes, 100 * now.messages);
    EXPECT_EQ(now.last_failure, TARVIK_UNAUTHORIZED);
    EXPECT_EQ(now.connected, 0);
    EXPECT_GT(now.last_message_ns, 0);
    EXPECT_GE(now.last_message_ns, now.last_connect_ns);

    // A caller built against a smaller struct gets what fits.
    tarvik_statistics small{};
    small.size = offsetof(tarvik_statistics, bytes);
    ASSERT_EQ(tarvik_get_statistics(handle, &small), 0);
    EXPECT_EQ(small.size, offsetof(tarvik_statistics, bytes));
    EXPECT_EQ(small.messages, now.messages);
    EXPECT_EQ(small.bytes, 0u);
    small.size = 1;
    EXPECT_EQ(tarvik_get_statistics(handle, &small), -1);
}

TEST_F(PullTest, QueueSettingsAreRefusedWhereTheyCannotHold) {
    Provider provider(frames(0));
    handle = tarvik_create(1, 3, nullptr);
    EXPECT_EQ(tarvik_set_queue(handle, 4, 7), -1);
    EXPECT_EQ(tarvik_set_queue(handle, SIZE_MAX / 2, TARVIK_QUEUE_BLOCK), -1);
    void *message = nullptr;
    EXPECT_EQ(tarvik_receive(handle, 0, &message, nullptr), -1);
    EXPECT_EQ(tarvik_subscribe(handle), -1); // neither a queue nor a callback
    ASSERT_EQ(tarvik_set_queue(handle, 4, TARVIK_QUEUE_BLOCK), 0);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    EXPECT_EQ(tarvik_set_queue(handle, 8, TARVIK_QUEUE_BLOCK), -1);
    EXPECT_EQ(tarvik_receive_batch(handle, 0, nullptr, nullptr, 4), -1);
}

// The C++ API: one owner each, moved without double frees (ASan would
// tell), errors with their code and reason, and callbacks that throw
// caught at the boundary.
TEST_F(PullTest, CppClientOwnsItsHandleAndMessages) {
    Provider provider(frames(30));
    tarvik::Client moved_from(1, 3);
    moved_from.set_queue(8, tarvik::Overflow::block);
    tarvik::Client client = std::move(moved_from);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the case
    EXPECT_THROW(moved_from.native(), tarvik::Error);
    EXPECT_THROW(moved_from.service_name(), tarvik::Error);
    EXPECT_EQ(client.service_name(), tarvik_sim::plenvora_name);
    EXPECT_EQ(client.channels(), std::vector<int32_t>{1});
    EXPECT_EQ(client.classes(), (std::vector<tarvik::Class>{{0, "unknown"}, {1, "car"}}));
    client.subscribe();
    std::vector<tarvik::Message> kept;
    while (kept.size() < 30) {
        std::optional<tarvik::Message> message = client.receive(10s);
        ASSERT_TRUE(message);
        kept.push_back(std::move(*message));
    }
    EXPECT_EQ(tarvik_sim::verify_message(kept.back().data()), 29u);
    EXPECT_EQ(kept.back().bytes().size(), kept.back().size());
    tarvik::Message taken = std::move(kept.front());
    EXPECT_FALSE(kept.front());
    free(taken.release());
    EXPECT_EQ(client.statistics().messages, 30u);
    client.unsubscribe();
    EXPECT_THROW(client.receive(0ms), tarvik::Error);
}

TEST_F(PullTest, CppErrorsCarryCodeAndReason) {
    Provider provider(frames(0));
    provider.set_fault(Method::subscribe_socket,
                       Fault::error("com.ostrel.Plenvora1.Error.InvalidChannel", "no channel 9"));
    tarvik::Client client(9, 3);
    client.on_message([](tarvik::Message) {});
    try {
        client.subscribe();
        ADD_FAILURE() << "subscribe did not throw";
    } catch (const tarvik::Error &error) {
        EXPECT_EQ(error.code(), TARVIK_INVALID_CHANNEL);
        EXPECT_EQ(error.meaning(), "invalid channel");
        EXPECT_EQ(error.reason(), "com.ostrel.Plenvora1.Error.InvalidChannel: no channel 9");
        EXPECT_STREQ(error.what(), "invalid channel (-5): "
                                   "com.ostrel.Plenvora1.Error.InvalidChannel: no channel 9");
    }
    EXPECT_FALSE(client.subscribed());
}

TEST_F(PullTest, CppCallbackThatThrowsIsCaughtAndCounted) {
    Provider provider(frames(5));
    tarvik::Client client(1, 3);
    std::atomic<int> messages = 0;
    std::atomic<bool> connected = false;
    client.on_connect([&] {
        connected = true;
        throw std::runtime_error("connect handler failed");
    });
    client.on_message([&](tarvik::Message message) {
        ++messages;
        if (tarvik_sim::verify_message(message.data()) == 2u)
            throw 42;
    });
    client.subscribe();
    ASSERT_TRUE(eventually([&] { return messages == 5; }));
    EXPECT_TRUE(connected);
    EXPECT_EQ(client.callback_exceptions(), 2u);
    EXPECT_EQ(harness::logs::count("Callback threw: connect handler failed"), 1u);
    EXPECT_EQ(harness::logs::count("Callback threw: an exception that is not a std::exception"),
              1u);
}

struct Seen {
    int32_t kind;
    int32_t code;
    std::string reason;
    std::optional<uint64_t> sequence; // a message's
    bool operator==(const Seen &) const = default;
};

void PrintTo(const Seen &seen, std::ostream *out) {
    *out << "{kind " << seen.kind << ", code " << seen.code << ", \"" << seen.reason << "\"";
    if (seen.sequence)
        *out << ", message " << *seen.sequence;
    *out << "}";
}

int64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Takes the next event the way an event loop does: it waits for the event
// descriptor, then takes without waiting. Checks the instants on the way.
class EventLoop {
  public:
    explicit EventLoop(tarvik_t *handle) : handle_(handle), fd_(tarvik_get_event_fd(handle)) {}

    std::optional<Seen> next() {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, 10000) != 1)
            return std::nullopt;
        tarvik_event event{};
        event.size = sizeof event;
        if (tarvik_receive_event(handle_, 0, &event) != 1)
            return std::nullopt;
        EXPECT_EQ(event.size, sizeof event);
        EXPECT_GE(event.monotonic_ns, last_ns_);
        EXPECT_LE(event.monotonic_ns, clock_ns(CLOCK_MONOTONIC));
        EXPECT_GE(event.realtime_ns, started_realtime_ns_);
        EXPECT_LE(event.realtime_ns, clock_ns(CLOCK_REALTIME));
        last_ns_ = event.monotonic_ns;
        Seen seen{event.kind, event.code, event.reason ? event.reason : "", std::nullopt};
        if (event.kind == TARVIK_EVENT_MESSAGE) {
            EXPECT_EQ(event.message_size, tarvik_sim::message_size(event.message));
            seen.sequence = tarvik_sim::verify_message(event.message);
            free(event.message);
        } else {
            EXPECT_EQ(event.message, nullptr);
        }
        return seen;
    }

  private:
    tarvik_t *handle_;
    int fd_;
    int64_t last_ns_ = 0;
    const int64_t started_realtime_ns_ = clock_ns(CLOCK_REALTIME);
};

Seen message(uint64_t sequence) {
    return {TARVIK_EVENT_MESSAGE, 0, "", sequence};
}
const Seen connected{TARVIK_EVENT_CONNECTED, 0, "", std::nullopt};

// Through a connect, a loss, a reconnect and the client's stop, every event
// comes in order, the event descriptor wakes for each, and the stop is told
// apart from the loss, here and in the statistics; no callback is set.
TEST_F(PullTest, EventsComeInOrderAndTellTheStopFromALoss) {
    Provider provider(frames(2));
    handle = tarvik_create(1, 3, nullptr);
    ASSERT_EQ(tarvik_set_queue(handle, 8, TARVIK_QUEUE_BLOCK), 0);
    tarvik_set_reconnect(handle, true);
    EventLoop loop(handle);
    ASSERT_EQ(tarvik_subscribe(handle), 0);

    std::vector<Seen> seen;
    const auto take = [&](std::size_t count) {
        while (count-- > 0)
            if (auto event = loop.next())
                seen.push_back(*event);
    };
    take(3);
    provider.close_streams();
    take(4);
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    take(1);
    const Seen lost{TARVIK_EVENT_LOST, TARVIK_ERROR, "the service closed the stream", std::nullopt};
    const Seen stopped{TARVIK_EVENT_STOPPED, 0, "", std::nullopt};
    EXPECT_EQ(seen, (std::vector<Seen>{connected, message(0), message(1), lost, connected,
                                       message(0), message(1), stopped}));
    tarvik_event after{};
    after.size = sizeof after;
    EXPECT_EQ(tarvik_receive_event(handle, -1, &after), -1);

    const tarvik_statistics now = statistics_of(handle);
    EXPECT_EQ(now.connects, 2u);
    EXPECT_EQ(now.losses, 1u);
    EXPECT_EQ(now.stops, 1u);
}

// A loss without reconnect ends the subscription: LOST, then STOPPED with
// the loss's code and reason, and no stop of the client's counted.
TEST_F(PullTest, LossWithoutReconnectEndsWithStoppedAndTheLossesCode) {
    tarvik_sim::Config config = frames(1);
    config.stream.end = tarvik_sim::StreamEnd::close;
    Provider provider(config);
    handle = tarvik_create(1, 3, nullptr);
    ASSERT_EQ(tarvik_set_queue(handle, 4, TARVIK_QUEUE_DROP_OLDEST), 0);
    EventLoop loop(handle);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    std::vector<Seen> seen;
    for (int i = 0; i < 4; ++i)
        if (auto event = loop.next())
            seen.push_back(*event);
    const std::string closed = "the service closed the stream";
    EXPECT_EQ(seen,
              (std::vector<Seen>{connected,
                                 message(0),
                                 {TARVIK_EVENT_LOST, TARVIK_ERROR, closed, std::nullopt},
                                 {TARVIK_EVENT_STOPPED, TARVIK_ERROR, closed, std::nullopt}}));
    const tarvik_statistics now = statistics_of(handle);
    EXPECT_EQ(now.losses, 1u);
    EXPECT_EQ(now.stops, 0u);
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(statistics_of(handle).stops, 0u);
}

// Events have a room of their own, so that a full queue of messages keeps
// them; a failed attempt of the receiver comes with its code and reason.
TEST_F(PullTest, EventsKeepTheirPlaceBesideAFullQueueAndTellFailures) {
    tarvik_sim::Config config = frames(3);
    config.stream.end = tarvik_sim::StreamEnd::close;
    Provider provider(config);
    handle = tarvik_create(1, 3, nullptr);
    ASSERT_EQ(tarvik_set_queue(handle, 2, TARVIK_QUEUE_DROP_OLDEST), 0);
    EventLoop loop(handle);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(eventually([&] { return statistics_of(handle).losses == 1; }));
    std::vector<Seen> seen;
    for (int i = 0; i < 5; ++i)
        if (auto event = loop.next())
            seen.push_back(*event);
    const std::string closed = "the service closed the stream";
    EXPECT_EQ(seen,
              (std::vector<Seen>{connected,
                                 message(1),
                                 message(2),
                                 {TARVIK_EVENT_LOST, TARVIK_ERROR, closed, std::nullopt},
                                 {TARVIK_EVENT_STOPPED, TARVIK_ERROR, closed, std::nullopt}}));
    EXPECT_EQ(statistics_of(handle).dropped, 1u);
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);

    tarvik_set_reconnect(handle, true);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(eventually([&] { return statistics_of(handle).losses >= 1; }));
    provider.set_fault(Method::subscribe_socket,
                       Fault::error("com.ostrel.Plenvora1.Error.Unauthorized", "not for you"));
    // The reconnect after the loss may still get a stream before the refusal
    // is in force; the failure comes after whatever that brings.
    std::optional<Seen> event;
    while ((event = loop.next()) && event->kind != TARVIK_EVENT_FAILED)
        EXPECT_NE(event->kind, TARVIK_EVENT_STOPPED);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (Seen{TARVIK_EVENT_FAILED, TARVIK_UNAUTHORIZED,
                            "com.ostrel.Plenvora1.Error.Unauthorized: not for you", std::nullopt}));
}

TEST_F(PullTest, ReceiveEventRefusesWhatItCannotFill) {
    Provider provider(frames(0));
    handle = tarvik_create(1, 3, nullptr);
    tarvik_event event{};
    event.size = sizeof event;
    EXPECT_EQ(tarvik_receive_event(handle, 0, &event), -1); // no queue
    ASSERT_EQ(tarvik_set_queue(handle, 4, TARVIK_QUEUE_BLOCK), 0);
    EXPECT_EQ(tarvik_receive_event(handle, 0, &event), -1); // not subscribed
    char text[64];
    tarvik_get_last_error(handle, text, sizeof text);
    EXPECT_STREQ(text, "not subscribed");
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    event.size = offsetof(tarvik_event, realtime_ns);
    EXPECT_EQ(tarvik_receive_event(handle, -1, &event), -1);
    EXPECT_EQ(tarvik_receive_event(handle, -1, nullptr), -1);
    EXPECT_EQ(tarvik_receive_event(nullptr, -1, &event), -1);
    event.size = sizeof event;
    EXPECT_EQ(tarvik_receive_event(handle, 10000, &event), 1);
    EXPECT_EQ(event.kind, TARVIK_EVENT_CONNECTED);
    EXPECT_EQ(tarvik_receive_event(handle, 0, &event), 0);
}

// The event descriptor wakes an event loop for whatever comes into an empty
// queue, the first event as well as a message after everything was taken,
// and is quiet again once the consumer has taken all, whichever call took
// it. The test writes the stream itself, so that nothing comes unasked.
TEST_F(PullTest, EventDescriptorWakesForAnEmptyQueuesNextEntryAndQuietsOnceEmptied) {
    const auto take_events = [](tarvik_t *handle) {
        tarvik_event event{};
        event.size = sizeof event;
        int taken = 0;
        while (tarvik_receive_event(handle, 0, &event) == 1) {
            free(event.message);
            ++taken;
        }
        return taken;
    };
    const auto take_messages = [](tarvik_t *handle) { return int(take_all(handle).size()); };
    const struct {
        const char *label;
        std::function<int(tarvik_t *)> take;
        int connect_taken; // entries that taking the connect hands out
    } takers[] = {
        {"tarvik_receive_event", take_events, 1},
        // Passes over the connect without handing it out.
        {"tarvik_receive_batch", take_messages, 0},
    };
    for (const auto &taker : takers) {
        SCOPED_TRACE(taker.label);
        Provider provider(frames(0));
        int test_end = -1;
        provider.set_fault(Method::subscribe_socket, harness::socket_of_the_test(7, test_end));
        handle = tarvik_create(1, 3, nullptr);
        ASSERT_EQ(tarvik_set_queue(handle, 8, TARVIK_QUEUE_BLOCK), 0);
        const int event_fd = tarvik_get_event_fd(handle);
        ASSERT_EQ(tarvik_subscribe(handle), 0);

        pollfd entry{event_fd, POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 10000), 1) << "the connect did not wake the loop";
        EXPECT_EQ(taker.take(handle), taker.connect_taken);
        EXPECT_FALSE(readable(event_fd)) << "readable after the connect was taken";

        std::vector<uint8_t> frame;
        tarvik_sim::append_frame(frame, 3, 0, 64);
        ASSERT_EQ(send(test_end, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
        ASSERT_EQ(poll(&entry, 1, 10000), 1) << "the message did not wake the loop";
        EXPECT_EQ(taker.take(handle), 1);
        EXPECT_FALSE(readable(event_fd)) << "readable after the message was taken";

        EXPECT_EQ(tarvik_unsubscribe(handle), 0);
        EXPECT_TRUE(readable(event_fd)) << "the end is not told";
        EXPECT_EQ(tarvik_delete(handle), 0);
        handle = nullptr;
        close(test_end);
    }
}

// A refused attempt of the receiver whose failure callback clears reconnect
// is the last one: the subscription ends with that failure's code and
// reason, without a further attempt.
TEST_F(PullTest, ReconnectClearedFromTheFailureCallbackEndsAfterThatAttempt) {
    Provider provider(frames(0));
    provider.set_fault(Method::subscribe_socket,
                       Fault::error("com.ostrel.Plenvora1.Error.UnknownService", "starting"));
    handle = tarvik_create(1, 3, &handle);
    tarvik_set_on_failure_callback(handle, [](int, const char *, void *self) {
        tarvik_set_reconnect(*static_cast<tarvik_t **>(self), false);
    });
    ASSERT_EQ(tarvik_set_queue(handle, 8, TARVIK_QUEUE_BLOCK), 0);
    tarvik_set_reconnect(handle, true);
    EventLoop loop(handle);
    // Unavailable at once: the receiver takes the attempts over.
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    std::vector<Seen> seen;
    for (int i = 0; i < 2; ++i)
        if (auto event = loop.next())
            seen.push_back(*event);
    const std::string refused = "com.ostrel.Plenvora1.Error.UnknownService: starting";
    EXPECT_EQ(seen, (std::vector<Seen>{
                        {TARVIK_EVENT_FAILED, TARVIK_UNAVAILABLE, refused, std::nullopt},
                        {TARVIK_EVENT_STOPPED, TARVIK_UNAVAILABLE, refused, std::nullopt}}));
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(provider.calls(Method::subscribe_socket), 2);
    EXPECT_EQ(statistics_of(handle).failed_attempts, 2u);
}

// A subscription starts from nothing: no counter and no entry of the one
// before it on the handle comes with it. The one before leaves only its
// events, and no message, once it is given up.
TEST_F(PullTest, NextSubscriptionStartsFromFreshCountersAndAnEmptyQueue) {
    Provider provider(frames(3));
    handle = tarvik_create(1, 3, nullptr);
    ASSERT_EQ(tarvik_set_queue(handle, 8, TARVIK_QUEUE_BLOCK), 0);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(eventually([&] { return statistics_of(handle).queued == 3; }));
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    const tarvik_statistics first = statistics_of(handle);
    EXPECT_EQ(first.queued, 0u);
    EXPECT_EQ(first.messages, 3u);
    EXPECT_EQ(first.stops, 1u);

    EventLoop loop(handle);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    EXPECT_EQ(statistics_of(handle).stops, 0u);
    std::vector<Seen> seen;
    for (int i = 0; i < 4; ++i)
        if (auto event = loop.next())
            seen.push_back(*event);
    EXPECT_EQ(seen, (std::vector<Seen>{connected, message(0), message(1), message(2)}));
    const tarvik_statistics second = statistics_of(handle);
    EXPECT_EQ(second.messages, 3u);
    EXPECT_EQ(second.bytes, 3u * 64);
    EXPECT_EQ(second.connects, 1u);
    EXPECT_EQ(second.stops, 0u);
}

} // namespace
