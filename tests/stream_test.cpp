// End to end: the simulated provider on a private bus streams into a
// subscribed handle; every delivered message is checked by its sequence
// number and check value, and every callback is recorded in order.
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik_framing/framing.hpp>
#include <tarvik_sim/provider.hpp>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tarvik_sim::Method;

std::string joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const auto &line : lines)
        all += line + "\n";
    return all;
}

// For conditions that nothing notifies, such as the provider's progress.
using harness::eventually;

// Holds a callback (or the provider) until the test lets it go on.
class Gate {
  public:
    void wait() {
        std::unique_lock guard(mutex_);
        opened_.wait(guard, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard guard(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// What the client saw, in the order it saw it.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::string events; // 'c' connect, 'm' message, 'd' disconnect, 'f' failure
    std::vector<uint64_t> sequences;
    std::vector<std::string> failures; // the reasons, in order
    int corrupt = 0;
    // Runs on the receiver thread inside the callback, after recording.
    std::function<void()> after_message;
    std::function<void()> after_connect;
    std::function<void()> after_disconnect;

    void record(char event) {
        {
            std::lock_guard guard(mutex);
            events += event;
        }
        changed.notify_all();
    }

    template <typename Predicate>
    bool wait(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, timeout, [&] { return predicate(*this); });
    }

    bool wait_for_messages(std::size_t count) {
        return wait([count](Recorder &r) { return r.sequences.size() >= count; });
    }
    bool wait_for_events(const std::string &prefix) {
        return wait([&](Recorder &r) { return r.events.starts_with(prefix); });
    }

    std::string snapshot() {
        std::lock_guard guard(mutex);
        return events;
    }
    std::size_t message_count() {
        std::lock_guard guard(mutex);
        return sequences.size();
    }

    // Sequences restart at 0 with every session; within one they must be
    // contiguous.
    void expect_contiguous_sessions() {
        std::lock_guard guard(mutex);
        EXPECT_EQ(corrupt, 0);
        uint64_t expected = 0;
        for (uint64_t sequence : sequences) {
            if (sequence == 0)
                expected = 0;
            EXPECT_EQ(sequence, expected);
            expected = sequence + 1;
        }
    }

    static void on_connect(void *self) {
        auto *recorder = static_cast<Recorder *>(self);
        recorder->record('c');
        if (recorder->after_connect)
            recorder->after_connect();
    }
    static void on_disconnect(void *self) {
        auto *recorder = static_cast<Recorder *>(self);
        recorder->record('d');
        if (recorder->after_disconnect)
            recorder->after_disconnect();
    }
    static void on_failure(int, const char *reason, void *self) {
        auto *recorder = static_cast<Recorder *>(self);
        {
            std::lock_guard guard(recorder->mutex);
            recorder->events += 'f';
            recorder->failures.emplace_back(reason);
        }
        recorder->changed.notify_all();
    }
    static void on_message(void *message, void *self) {
        auto *recorder = static_cast<Recorder *>(self);
        const auto sequence = tarvik_sim::verify_message(message);
        free(message);
        {
            std::lock_guard guard(recorder->mutex);
            recorder->events += 'm';
            if (sequence)
                recorder->sequences.push_back(*sequence);
            else
                ++recorder->corrupt;
        }
        recorder->changed.notify_all();
        if (recorder->after_message)
            recorder->after_message();
    }
};

class StreamTest : public harness::BusTest {
  protected:
    void SetUp() override {
        harness::BusTest::SetUp();
        baseline_fds = harness::open_fd_count();
        provider = std::make_unique<tarvik_sim::Provider>();
    }

    void TearDown() override {
        if (handle) {
            tarvik_unsubscribe(handle);
            EXPECT_EQ(tarvik_delete(handle), 0);
        }
        provider.reset();
        harness::BusTest::TearDown();
    }

    tarvik_t *make_handle(int32_t data_format = 0, int32_t channel = 1) {
        handle = tarvik_create(channel, data_format, &recorder);
        EXPECT_NE(handle, nullptr);
        tarvik_set_on_connect_callback(handle, Recorder::on_connect);
        tarvik_set_on_disconnect_callback(handle, Recorder::on_disconnect);
        tarvik_set_on_message_arrived_callback(handle, Recorder::on_message);
        return handle;
    }

    void stream(const tarvik_sim::StreamPlan &plan) { provider->set_stream(plan); }

    // Unsubscribes, then checks that the session was released and every
    // descriptor closed by the time the call returned.
    void unsubscribe_and_check_released() {
        const auto released_before = provider->unsubscribe_calls().size();
        ASSERT_EQ(tarvik_unsubscribe(handle), 0);
        EXPECT_EQ(provider->unsubscribe_calls().size(), released_before + 1);
        ASSERT_TRUE(provider->wait_for_open_streams(0));
        EXPECT_EQ(harness::open_fd_count(),
                  baseline_fds + provider_fds() + harness::descriptors_per_handle);
    }

    // The provider's own bus connection lives in this process too.
    int provider_fds() const { return provider_fd_allowance; }

    Recorder recorder;
    std::unique_ptr<tarvik_sim::Provider> provider;
    tarvik_t *handle = nullptr;
    int baseline_fds = 0;
    int provider_fd_allowance = 0;
};

class FramingStream : public StreamTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(FramingStream, DeliversEveryMessageInOrderAfterConnect) {
    stream({.message_size = 200});
    provider_fd_allowance = harness::open_fd_count() - baseline_fds;
    make_handle(GetParam());
    tarvik_set_velocity_enabled(handle);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_messages(500));
    unsubscribe_and_check_released();

    const std::string events = recorder.snapshot();
    ASSERT_GE(events.size(), 501u);
    EXPECT_EQ(events[0], 'c');
    EXPECT_EQ(events.find('c', 1), std::string::npos);
    // Stopped either in a read (one disconnect) or right after a delivery.
    const auto disconnect = events.find('d');
    EXPECT_TRUE(disconnect == std::string::npos || disconnect == events.size() - 1) << events;
    recorder.expect_contiguous_sessions();

    const auto calls = provider->subscribe_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data_format, GetParam());
    EXPECT_EQ(calls[0].channel, 1);
    const std::vector<std::pair<std::string, bool>> options{{"BOUNDINGBOX_ENABLED", false},
                                                            {"POLYGON_ENABLED", false},
                                                            {"VELOCITY_ENABLED", true},
                                                            {"RAW_ENABLED", false}};
    EXPECT_EQ(calls[0].options, options);
    EXPECT_EQ(provider->unsubscribe_calls(), std::vector<int32_t>{calls[0].session_id});
    EXPECT_TRUE(harness::logs::empty()) << joined(harness::logs::errors());
}

INSTANTIATE_TEST_SUITE_P(HeaderAndPrefix, FramingStream, ::testing::Values(-1, 0, 2, 3, 4));

TEST_F(StreamTest, LostStreamWithoutReconnectEndsTheReceiver) {
    stream({.frame_limit = 5, .end = tarvik_sim::StreamEnd::close});
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_events("cmmmmmd"));
    // The receiver gives up by itself; the handle stays subscribed until
    // tarvik_unsubscribe, which then returns at once.
    ASSERT_TRUE(provider->wait_for_calls(Method::unsubscribe_socket, 1));
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(recorder.snapshot(), "cmmmmmd");
    EXPECT_EQ(provider->calls(Method::subscribe_socket), 1);
    EXPECT_EQ(tarvik_delete(handle), 0);
    handle = nullptr;
    recorder.expect_contiguous_sessions();
}

TEST_F(StreamTest, LostStreamWithReconnectConnectsAgain) {
    for (auto end : {tarvik_sim::StreamEnd::close, tarvik_sim::StreamEnd::cut_mid_frame}) {
        SCOPED_TRACE(static_cast<int>(end));
        recorder.events.clear();
        recorder.sequences.clear();
        stream({.message_size = 100, .frame_limit = 3, .end = end});
        make_handle(3);
        tarvik_set_reconnect(handle, true);
        ASSERT_EQ(tarvik_subscribe(handle), 0);
        ASSERT_TRUE(recorder.wait_for_events("cmmmdcmmmdcmmmd"));
        ASSERT_EQ(tarvik_unsubscribe(handle), 0);
        EXPECT_EQ(tarvik_delete(handle), 0);
        handle = nullptr;
        recorder.expect_contiguous_sessions();
        // Every lost session was released, the last one too.
        EXPECT_TRUE(provider->wait_for_open_streams(0));
        EXPECT_EQ(provider->unsubscribe_calls().size(),
                  static_cast<std::size_t>(provider->calls(Method::subscribe_socket)));
        provider.reset();
        provider = std::make_unique<tarvik_sim::Provider>();
    }
    EXPECT_TRUE(harness::logs::empty());
}

TEST_F(StreamTest, UnsubscribeWhileWaitingForData) {
    stream({.enabled = false});
    provider_fd_allowance = harness::open_fd_count() - baseline_fds;
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_events("c"));
    unsubscribe_and_check_released();
    EXPECT_EQ(recorder.snapshot(), "cd");
}

TEST_F(StreamTest, UnsubscribeDuringDeliveryWaitsForTheCallback) {
    Gate gate;
    std::atomic<int> in_callback{0};
    recorder.after_message = [&] {
        if (in_callback++ == 0)
            gate.wait();
    };
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_messages(1));

    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        EXPECT_EQ(tarvik_unsubscribe(handle), 0);
        returned = true;
    });
    // The callback holds the handle's lock, so the stop cannot complete
    // before it returns; releasing it lets both finish.
    gate.open();
    stopper.join();
    EXPECT_TRUE(returned);
    const std::size_t delivered = recorder.message_count();
    EXPECT_EQ(delivered, static_cast<std::size_t>(in_callback.load()));
    EXPECT_EQ(provider->unsubscribe_calls().size(), 1u);
    EXPECT_TRUE(provider->wait_for_open_streams(0));
    const std::string events = recorder.snapshot();
    EXPECT_EQ(events.front(), 'c');
    EXPECT_LE(std::count(events.begin(), events.end(), 'd'), 1);
    recorder.expect_contiguous_sessions();
}

TEST_F(StreamTest, UnsubscribeDuringConnectionAttemptAbandonsIt) {
    // The provider answers both attempts itself: the first with a socket
    // whose far end is already closed, so the stream ends at once; the
    // receiver's second attempt is held, unanswered, for as long as the test
    // likes. The stop must not wait for that answer.
    Gate gate;
    std::atomic<int> answered = 0;
    provider->set_fault(Method::subscribe_socket,
                        tarvik_sim::Fault::reply(
                            [&](sd_bus_message *reply) {
                                const bool second = answered + 1 == 2;
                                if (second)
                                    gate.wait();
                                int ends[2];
                                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
                                    return -errno;
                                const int r =
                                    sd_bus_message_append(reply, "hi", ends[0], second ? 99 : 98);
                                close(ends[0]);
                                close(ends[1]);
                                ++answered;
                                return r;
                            },
                            2));
    make_handle();
    // The loss is the one failure: an attempt that the stop abandons is none.
    tarvik_set_on_failure_callback(handle, Recorder::on_failure);
    tarvik_set_reconnect(handle, true);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_events("cfd"));
    ASSERT_TRUE(provider->wait_for_calls(Method::subscribe_socket, 2));

    // Returns while the provider still holds the second call.
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(answered, 1);
    gate.open();
    EXPECT_EQ(recorder.snapshot(), "cfd");
    EXPECT_EQ(recorder.failures, std::vector<std::string>{"the service closed the stream"});
    EXPECT_EQ(provider->calls(Method::subscribe_socket), 2);
    // The abandoned attempt's session was never learned of: only the first
    // is released, and the service no longer knowing it counts as released.
    EXPECT_EQ(provider->unsubscribe_calls(), (std::vector<int32_t>{98}));
    EXPECT_TRUE(harness::logs::empty()) << joined(harness::logs::errors());
    // The held call ends before the locals that it uses go.
    EXPECT_TRUE(eventually([&] { return answered == 2; }));
}

TEST_F(StreamTest, DeleteIsRefusedWhileRunning) {
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_messages(1));
    EXPECT_EQ(tarvik_delete(handle), -2);
    EXPECT_EQ(harness::logs::errors(),
              std::vector<std::string>{"Tarvik is still active and cannot be deleted."});
    const std::size_t seen = recorder.message_count();
    EXPECT_TRUE(recorder.wait_for_messages(seen + 10));
}

TEST_F(StreamTest, SecondSubscribeIsRefused) {
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_messages(1));
    EXPECT_EQ(tarvik_subscribe(handle), -1);
    EXPECT_EQ(harness::logs::errors(), std::vector<std::string>{"Tarvik is already subscribed."});
    EXPECT_EQ(provider->calls(Method::subscribe_socket), 1);
    const std::size_t seen = recorder.message_count();
    EXPECT_TRUE(recorder.wait_for_messages(seen + 10));
}

TEST_F(StreamTest, UnavailableFirstAttemptWithReconnectLeavesConnectingToTheReceiver) {
    provider->set_fault(
        Method::subscribe_socket,
        tarvik_sim::Fault::error("com.ostrel.Plenvora1.Error.UnknownService", "starting", 1));
    make_handle();
    tarvik_set_reconnect(handle, true);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_messages(3));
    EXPECT_EQ(recorder.snapshot().front(), 'c');
    EXPECT_EQ(provider->calls(Method::subscribe_socket), 2);
    EXPECT_EQ(harness::logs::errors(),
              std::vector<std::string>{"Failed to SubscribeSocket at com.ostrel.Plenvora1: "
                                       "[com.ostrel.Plenvora1.Error.UnknownService] starting"});
}

TEST_F(StreamTest, OtherFailureIsReturnedAfterOneAttempt) {
    for (bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect);
        harness::logs::clear();
        provider->set_fault(
            Method::subscribe_socket,
            tarvik_sim::Fault::error("com.ostrel.Plenvora1.Error.InvalidChannel", "no such radar"));
        tarvik_t *lone = tarvik_create(9, 0, &recorder);
        tarvik_set_on_message_arrived_callback(lone, Recorder::on_message);
        tarvik_set_reconnect(lone, reconnect);
        const int before = provider->calls(Method::subscribe_socket);
        EXPECT_EQ(tarvik_subscribe(lone), TARVIK_INVALID_CHANNEL);
        EXPECT_EQ(provider->calls(Method::subscribe_socket), before + 1);
        EXPECT_EQ(harness::logs::count("Error connecting to scene socket: -5"), 1u);
        // Nothing was started, so there is nothing to stop.
        EXPECT_EQ(tarvik_unsubscribe(lone), -1);
        EXPECT_EQ(tarvik_delete(lone), 0);
    }
}

TEST_F(StreamTest, UnsubscribeWithoutSubscription) {
    make_handle();
    EXPECT_EQ(tarvik_unsubscribe(handle), -1);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_events("c"));
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(tarvik_unsubscribe(handle), -1);
    EXPECT_EQ(harness::logs::count("eventfd write: Bad file descriptor"), 2u);
}

TEST_F(StreamTest, CallbacksCannotStopOrDeleteTheirOwnHandle) {
    std::atomic<int> unsubscribe_result{1}, delete_result{1}, subscribe_result{1};
    recorder.after_message = [&] {
        if (unsubscribe_result == 1) {
            unsubscribe_result = tarvik_unsubscribe(handle);
            delete_result = tarvik_delete(handle);
            subscribe_result = tarvik_subscribe(handle);
        }
    };
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_messages(5));
    // The callback reads this test's locals: stop it before they go.
    ASSERT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(unsubscribe_result, -1);
    EXPECT_EQ(delete_result, -2);
    EXPECT_EQ(subscribe_result, -1);
    EXPECT_EQ(harness::logs::count("Tarvik cannot be unsubscribed from its own callback."), 1u);
    EXPECT_EQ(harness::logs::count("Tarvik cannot be deleted from its own callback."), 1u);
    EXPECT_EQ(harness::logs::count("Tarvik is already subscribed."), 1u);
}

TEST_F(StreamTest, MessageCallbackClearedFromOnConnectStillDrainsTheStream) {
    // The close after the last frame reaches the receiver only once it has
    // read every frame before it, whole, however many the socket holds.
    stream({.frame_limit = 50, .end = tarvik_sim::StreamEnd::close});
    recorder.after_connect = [&] { tarvik_set_on_message_arrived_callback(handle, nullptr); };
    make_handle();
    tarvik_set_on_failure_callback(handle, Recorder::on_failure);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_events("cfd"));
    EXPECT_EQ(recorder.snapshot(), "cfd");
    EXPECT_EQ(recorder.failures, std::vector<std::string>{"the service closed the stream"});
}

TEST_F(StreamTest, ReconnectClearedFromOnDisconnectStopsAfterThatLoss) {
    stream({.frame_limit = 2, .end = tarvik_sim::StreamEnd::close});
    recorder.after_disconnect = [&] { tarvik_set_reconnect(handle, false); };
    make_handle();
    tarvik_set_reconnect(handle, true);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_events("cmmd"));
    ASSERT_TRUE(provider->wait_for_calls(Method::unsubscribe_socket, 1));
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(recorder.snapshot(), "cmmd");
    EXPECT_EQ(provider->calls(Method::subscribe_socket), 1);
}

TEST_F(StreamTest, ProviderRestartUnderAReconnectingSubscription) {
    make_handle(3);
    tarvik_set_reconnect(handle, true);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    for (int restart = 1; restart <= 3; ++restart) {
        ASSERT_TRUE(recorder.wait_for_messages(recorder.message_count() + 20));
        provider.reset();
        ASSERT_TRUE(recorder.wait([&](Recorder &r) {
            return std::count(r.events.begin(), r.events.end(), 'd') == restart;
        }));
        provider = std::make_unique<tarvik_sim::Provider>();
        ASSERT_TRUE(recorder.wait([&](Recorder &r) {
            return std::count(r.events.begin(), r.events.end(), 'c') == restart + 1;
        }));
    }
    ASSERT_TRUE(recorder.wait_for_messages(recorder.message_count() + 20));
    ASSERT_EQ(tarvik_unsubscribe(handle), 0);
    recorder.expect_contiguous_sessions();
}

TEST_F(StreamTest, DescriptorCountIsStableOverSubscribeCycles) {
    stream({.message_size = 64, .frames_per_second = 1000});
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_messages(1));
    ASSERT_EQ(tarvik_unsubscribe(handle), 0);
    ASSERT_TRUE(provider->wait_for_open_streams(0));
    const int settled = harness::open_fd_count();
    for (int cycle = 0; cycle < 20; ++cycle) {
        const std::size_t seen = recorder.message_count();
        ASSERT_EQ(tarvik_subscribe(handle), 0);
        ASSERT_TRUE(recorder.wait_for_messages(seen + 1));
        ASSERT_EQ(tarvik_unsubscribe(handle), 0);
        ASSERT_TRUE(provider->wait_for_open_streams(0));
        EXPECT_EQ(harness::open_fd_count(), settled) << "cycle " << cycle;
    }
    EXPECT_EQ(provider->unsubscribe_calls().size(), 21u);
    recorder.expect_contiguous_sessions();
}

// A stream that the test writes itself: the provider answers SubscribeSocket
// with one end of a socketpair and the given session id; the test keeps the
// other end.
class OwnStream : public StreamTest {
  protected:
    void hand_out(int32_t session) {
        provider->set_fault(Method::subscribe_socket,
                            harness::socket_of_the_test(session, test_end));
    }
    void write_all(const std::vector<uint8_t> &bytes) {
        ASSERT_EQ(send(test_end, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void close_stream() {
        close(test_end);
        test_end = -1;
    }
    void TearDown() override {
        if (test_end >= 0)
            close(test_end);
        StreamTest::TearDown();
    }
    int test_end = -1;
};

struct Sized {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> messages;
    int plain = 0;

    static void on_sized(void *message, size_t size, void *self) {
        auto *sized = static_cast<Sized *>(self);
        const auto *bytes = static_cast<const uint8_t *>(message);
        {
            std::lock_guard guard(sized->mutex);
            sized->messages.emplace_back(bytes, bytes + size);
        }
        free(message);
        sized->changed.notify_all();
    }
    static void on_plain(void *message, void *self) {
        free(message);
        auto *sized = static_cast<Sized *>(self);
        {
            std::lock_guard guard(sized->mutex);
            ++sized->plain;
        }
        sized->changed.notify_all();
    }
    bool wait_for(std::size_t count) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 10s, [&] { return messages.size() + plain >= count; });
    }
};

std::vector<uint8_t> big_endian(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// The sized callback gets the buffer's true size in both framings, whatever
// the payload's own first bytes claim, and takes the place of the plain one
// when both are set.
class SizedFraming : public OwnStream, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SizedFraming, GetsTheBufferSizeWhateverThePayloadClaims) {
    const bool prefix = tarvik_framing::Framing::of(GetParam()).is_prefix();
    Sized sized;
    handle = tarvik_create(1, GetParam(), &sized);
    // Both slots set: the sized one is called.
    ASSERT_EQ(tarvik_set_on_message_arrived_callback(handle, Sized::on_plain), 0);
    ASSERT_EQ(tarvik_set_on_sized_message_arrived_callback(handle, Sized::on_sized), 0);
    hand_out(7);
    ASSERT_EQ(tarvik_subscribe(handle), 0);

    // Payloads whose first four bytes claim 0xffffffff, 2 and a size larger
    // than the payload; in the prefix framing the frame's length field is the
    // claim, so only the rest of the frame is free.
    const std::vector<std::vector<uint8_t>> payloads = {
        {0xff, 0xff, 0xff, 0xff, 1, 2, 3},
        {0, 0, 0, 2, 9},
        {0, 0, 1, 0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
    };
    std::vector<std::vector<uint8_t>> expected;
    std::vector<uint8_t> wire;
    for (const auto &payload : payloads) {
        std::vector<uint8_t> message = payload;
        if (prefix) {
            const auto length = big_endian(uint32_t(payload.size()));
            std::copy(length.begin(), length.end(), message.begin());
        } else {
            const auto length = big_endian(uint32_t(payload.size()));
            wire.insert(wire.end(), length.begin(), length.end());
            wire.insert(wire.end(), 8, 0xee);
        }
        wire.insert(wire.end(), message.begin(), message.end());
        expected.push_back(message);
    }
    write_all(wire);
    ASSERT_TRUE(sized.wait_for(payloads.size()));
    // Stopped before `sized` goes, which the receiver may still be touching.
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(sized.messages, expected);
    EXPECT_EQ(sized.plain, 0);
    EXPECT_TRUE(harness::logs::empty()) << joined(harness::logs::errors());
}

INSTANTIATE_TEST_SUITE_P(HeaderAndPrefix, SizedFraming, ::testing::Values(0, 3));

// An id of -1 from the service names a session like any other: released
// once the stream ends.
TEST_F(OwnStream, SessionIdMinusOneIsReleased) {
    make_handle();
    hand_out(-1);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_events("c"));
    close_stream();
    ASSERT_TRUE(recorder.wait_for_events("cd"));
    EXPECT_EQ(tarvik_unsubscribe(handle), 0);
    EXPECT_EQ(provider->unsubscribe_calls(), std::vector<int32_t>{-1});
}

// Two threads stop one handle at once: one joins the receiver, the other is
// refused at once instead of joining it a second time. The first is held in
// the stop's wait for a delivery in progress, so that both overlap.
TEST_F(StreamTest, ConcurrentUnsubscribeIsRefusedForAllButOne) {
    stream({.message_size = 64});
    Gate delivery;
    std::atomic<bool> held{false};
    recorder.after_message = [&] {
        if (!held.exchange(true))
            delivery.wait();
    };
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait_for_messages(1));

    std::atomic<int> finished{0};
    std::atomic<int> refused{0};
    auto stop = [&] {
        const int r = tarvik_unsubscribe(handle);
        refused += r == -1;
        ++finished;
    };
    std::thread first(stop);
    std::thread second(stop);
    // One returns while the delivery still holds the other.
    ASSERT_TRUE(eventually([&] { return finished == 1; }));
    EXPECT_EQ(refused, 1);
    delivery.open();
    first.join();
    second.join();
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(harness::logs::count("Tarvik is already being unsubscribed by another thread."), 1u);
    EXPECT_EQ(tarvik_delete(handle), 0);
    handle = nullptr;
}

// top, ps and a debugger show the receiver by name.
TEST_F(StreamTest, ReceiverThreadIsNamed) {
    std::promise<std::string> name;
    recorder.after_connect = [&] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
    };
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    std::future<std::string> seen = name.get_future();
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen.get(), "tarvik-rx");
}

// Streams that each outlive the second that counts them as established are
// followed by the next attempt at once, every time: the pause that short ones
// bring never builds up over them.
TEST_F(StreamTest, EstablishedStreamsReconnectAtOnceEveryTime) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<Clock::time_point> connects, disconnects;
    recorder.after_connect = [&] {
        std::lock_guard guard(mutex);
        connects.push_back(Clock::now());
    };
    recorder.after_disconnect = [&] {
        std::lock_guard guard(mutex);
        disconnects.push_back(Clock::now());
    };
    stream({.frames_per_second = 20, .frame_limit = 22, .end = tarvik_sim::StreamEnd::close});
    make_handle();
    tarvik_set_reconnect(handle, true);
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(recorder.wait(
        [](Recorder &r) { return std::count(r.events.begin(), r.events.end(), 'c') == 5; }, 30s));
    ASSERT_EQ(tarvik_unsubscribe(handle), 0);
    std::lock_guard guard(mutex);
    ASSERT_GE(disconnects.size(), 4u);
    // Paced, the fourth would come after 400 ms.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_LT(connects[i + 1] - disconnects[i], 250ms) << "reconnect " << i + 1;
    recorder.expect_contiguous_sessions();
}

} // namespace
