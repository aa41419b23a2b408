// Pull mode, the stream's counters and the C++ API, against the simulated
// provider: what the queue keeps and drops in each overflow mode, the waits
// of tarvik_receive() and their end, the event descriptor under poll, the
// counters across a loss, and the owners of tarvik.hpp.
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik.hpp>
#include <tarvik_sim/provider.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>

namespace {

using namespace std::chrono_literals;
using tarvik_sim::Fault;
using tarvik_sim::Method;
using tarvik_sim::Provider;

using harness::eventually;

tarvik_statistics statistics_of(tarvik_t *handle) {
    tarvik_statistics now{};
    now.size = sizeof now;
    EXPECT_EQ(tarvik_get_statistics(handle, &now), 0);
    return now;
}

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
    EXPECT_EQ(moved_from.native(), nullptr);
    EXPECT_EQ(moved_from.service_name(), "");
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

} // namespace
