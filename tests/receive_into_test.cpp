// Batches of pull mode copied into the caller's buffer
// (tarvik_receive_into()), against the simulated provider: the messages and
// the events in their order, where each message lies in the buffer, what a
// buffer too small for the oldest message gets, a caller's event struct
// larger than the library's, and the calls refused.
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using harness::eventually;
using harness::statistics_of;
using tarvik_sim::Provider;

constexpr uint32_t message_size = 100; // no multiple of the 16-byte places

tarvik_sim::Config ended_stream(int64_t frames, uint32_t size = message_size) {
    tarvik_sim::Config config;
    config.stream.frame_limit = frames;
    config.stream.message_size = size;
    config.stream.end = tarvik_sim::StreamEnd::close;
    return config;
}

std::string last_error(tarvik_t *handle) {
    char text[256] = "";
    tarvik_get_last_error(handle, text, sizeof text);
    return text;
}

class ReceiveIntoTest : public harness::BusTest {
  protected:
    tarvik_t *handle = nullptr;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(1 << 16);
    std::vector<tarvik_event> events = std::vector<tarvik_event>(256);
    size_t needed = 0;

    void TearDown() override {
        if (handle) {
            tarvik_unsubscribe(handle);
            EXPECT_EQ(tarvik_delete(handle), 0);
        }
        harness::BusTest::TearDown();
    }
    // Subscribes and waits until the `frames` messages of the stream wait in
    // the queue (they are counted once they are queued).
    void subscribe_until_queued(uint64_t frames) {
        handle = tarvik_create(1, 3, nullptr);
        ASSERT_EQ(tarvik_set_queue(handle, 256, TARVIK_QUEUE_BLOCK), 0);
        ASSERT_EQ(tarvik_subscribe(handle), 0);
        ASSERT_TRUE(eventually([&] { return statistics_of(handle).messages == frames; }));
    }
    int receive(size_t capacity, int max = 256, int timeout_ms = 0) {
        events[0].size = sizeof(tarvik_event);
        return tarvik_receive_into(handle, timeout_ms, buffer.data(), capacity, events.data(), max,
                                   &needed);
    }
};

// One call takes the connect and every message that waits, in order, each
// whole at a 16-byte place of the caller's buffer; a batch ends after the
// loss, whose reason the handle keeps; STOPPED comes last, and the call
// after it tells the end.
TEST_F(ReceiveIntoTest, TakesTheMessagesAndEventsInOrderIntoTheBuffer) {
    Provider provider(ended_stream(100));
    subscribe_until_queued(100);

    const int taken = receive(buffer.size());
    ASSERT_GE(taken, 101);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(events[0].kind, TARVIK_EVENT_CONNECTED);
    const unsigned char *end_of_last = buffer.data();
    for (int i = 1; i <= 100; ++i) {
        const tarvik_event &event = events[size_t(i)];
        ASSERT_EQ(event.kind, TARVIK_EVENT_MESSAGE) << i;
        ASSERT_EQ(event.size, sizeof(tarvik_event));
        const auto *message = static_cast<const unsigned char *>(event.message);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(message) % 16, 0u);
        EXPECT_GE(message, end_of_last);
        EXPECT_LE(message + event.message_size, buffer.data() + buffer.size());
        end_of_last = message + event.message_size;
        EXPECT_EQ(event.message_size, message_size);
        EXPECT_EQ(tarvik_sim::verify_message(message), uint64_t(i - 1));
        EXPECT_LE(events[size_t(i - 1)].monotonic_ns, event.monotonic_ns);
        EXPECT_GT(event.realtime_ns, 0);
    }
    EXPECT_EQ(statistics_of(handle).queued, 0u);

    // The end: LOST (here or in the next batch) and STOPPED in batches of
    // their own.
    std::vector<int32_t> kinds;
    if (taken == 102)
        kinds.push_back(events[101].kind);
    else
        ASSERT_EQ(taken, 101);
    while (kinds.size() < 2) {
        ASSERT_EQ(receive(buffer.size(), 256, 10000), 1);
        kinds.push_back(events[0].kind);
        if (events[0].kind == TARVIK_EVENT_LOST) {
            ASSERT_NE(events[0].reason, nullptr);
            EXPECT_STRNE(events[0].reason, "");
        }
    }
    EXPECT_EQ(kinds, (std::vector<int32_t>{TARVIK_EVENT_LOST, TARVIK_EVENT_STOPPED}));
    EXPECT_EQ(receive(buffer.size()), -1);
    EXPECT_EQ(last_error(handle), "the subscription has ended");
}

// A buffer too small for the oldest message takes nothing and tells its size;
// a batch stops before the message that would not fit and at `max`.
TEST_F(ReceiveIntoTest, BufferTooSmallTellsTheSizeAndBatchesStopWhereTheyMust) {
    constexpr uint32_t large = 4096;
    Provider provider(ended_stream(6, large));
    subscribe_until_queued(6);
    ASSERT_EQ(receive(buffer.size(), 1), 1);
    EXPECT_EQ(events[0].kind, TARVIK_EVENT_CONNECTED);

    EXPECT_EQ(receive(large - 1), 0);
    EXPECT_EQ(needed, large);
    EXPECT_EQ(statistics_of(handle).queued, 6u);

    // Room for one message and a part of the next.
    ASSERT_EQ(receive(large + large / 2), 1);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(events[0].message, buffer.data());
    EXPECT_EQ(tarvik_sim::verify_message(buffer.data()), 0u);
    // Two messages: the second at the first place after the first.
    ASSERT_EQ(receive(std::size_t{2} * large), 2);
    EXPECT_EQ(events[1].message, buffer.data() + large);
    EXPECT_EQ(tarvik_sim::verify_message(buffer.data() + large), 2u);
    ASSERT_EQ(receive(buffer.size(), 2), 2);
    EXPECT_EQ(tarvik_sim::verify_message(events[1].message), 4u);
    ASSERT_GE(receive(buffer.size()), 1);
    EXPECT_EQ(tarvik_sim::verify_message(events[0].message), 5u);
}

// A caller built against a larger event struct gets its events that far
// apart, each with the library's size, and the bytes beyond untouched.
TEST_F(ReceiveIntoTest, EventsLieAsFarApartAsTheCallersStruct) {
    Provider provider(ended_stream(3));
    subscribe_until_queued(3);
    constexpr size_t stride = sizeof(tarvik_event) + 24;
    std::vector<unsigned char> slots(stride * 8, 0xab);
    tarvik_event first{};
    first.size = stride;
    memcpy(slots.data(), &first, sizeof first);
    ASSERT_EQ(tarvik_receive_into(handle, 0, buffer.data(), buffer.size(),
                                  reinterpret_cast<tarvik_event *>(slots.data()), 4, nullptr),
              4);
    for (size_t i = 0; i < 4; ++i) {
        tarvik_event event;
        memcpy(&event, slots.data() + i * stride, sizeof event);
        EXPECT_EQ(event.size, sizeof(tarvik_event));
        EXPECT_EQ(event.kind, i == 0 ? TARVIK_EVENT_CONNECTED : TARVIK_EVENT_MESSAGE);
        if (i > 0) {
            EXPECT_EQ(tarvik_sim::verify_message(event.message), i - 1);
        }
        for (size_t byte = sizeof(tarvik_event); byte < stride; ++byte)
            ASSERT_EQ(slots[i * stride + byte], 0xab) << i << " " << byte;
    }
}

TEST_F(ReceiveIntoTest, RefusesWhatItCannotFill) {
    handle = tarvik_create(1, 3, nullptr);
    const std::string refused =
        "Events must not be NULL and must carry their size, and the buffer its capacity.";
    events[0].size = sizeof(tarvik_event);
    EXPECT_EQ(tarvik_receive_into(nullptr, 0, buffer.data(), 1, events.data(), 1, nullptr), -1);
    needed = 7;
    EXPECT_EQ(tarvik_receive_into(handle, 0, buffer.data(), 1, events.data(), 1, &needed), -1);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(last_error(handle), "No queue is set: call tarvik_set_queue() before subscribing.");
    ASSERT_EQ(tarvik_set_queue(handle, 4, TARVIK_QUEUE_BLOCK), 0);
    struct Case {
        const char *label;
        void *buffer;
        size_t capacity;
        tarvik_event *events;
        int max;
        size_t first_size;
    };
    const Case cases[] = {
        {"no events", buffer.data(), 1, nullptr, 1, sizeof(tarvik_event)},
        {"no room for an event", buffer.data(), 1, events.data(), 0, sizeof(tarvik_event)},
        {"an event too small", buffer.data(), 1, events.data(), 1, sizeof(tarvik_event) - 1},
        {"a capacity without a buffer", nullptr, 1, events.data(), 1, sizeof(tarvik_event)},
    };
    for (const Case &c : cases) {
        events[0].size = c.first_size;
        EXPECT_EQ(tarvik_receive_into(handle, 0, c.buffer, c.capacity, c.events, c.max, nullptr),
                  -1)
            << c.label;
        EXPECT_EQ(last_error(handle), refused) << c.label;
    }
    // Not subscribed: the queue tells that nothing will come.
    events[0].size = sizeof(tarvik_event);
    EXPECT_EQ(tarvik_receive_into(handle, 0, nullptr, 0, events.data(), 1, nullptr), -1);
    EXPECT_EQ(last_error(handle), "not subscribed");
}

} // namespace
