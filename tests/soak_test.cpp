// Long runs against real peers: a provider process killed and restarted
// hundreds of times, the bus daemon itself restarted, many handles streaming
// at once, and a consumer slower than its provider. Each checks every message
// it receives and what the process holds afterwards (descriptors, heap).
//
// The runs print what they measured on lines beginning with "[ figures  ]".
#include "support/handle.hpp"
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik_framing/framing.hpp>
#include <tarvik_sim/provider.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ctime>
#include <malloc.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tarvik_sim::Provider;
using Clock = std::chrono::steady_clock;

// What one handle's callbacks saw, checked as they ran: an order of events
// that the threading contract allows, every message intact, and each session's
// sequence numbers contiguous from 0. It keeps counters only, so that a long
// run does not grow the heap that it measures.
class StreamCheck {
  public:
    struct Counts {
        int connects = 0;
        int disconnects = 0;
        uint64_t messages = 0;         // over all sessions
        uint64_t session_messages = 0; // of the current (or last) session
        int corrupt = 0;               // size field, check value or filler wrong
        int out_of_sequence = 0;       // not the next number of its session
        int out_of_order = 0;          // an event the contract does not allow there
    };

    // Runs on the receiver thread after each intact message has been counted,
    // with the message's sequence number.
    std::function<void(uint64_t sequence)> after_message;

    static void on_connect(void *self) {
        static_cast<StreamCheck *>(self)->update([](StreamCheck &check) {
            check.counts_.out_of_order += check.connected_;
            check.connected_ = true;
            ++check.counts_.connects;
            check.counts_.session_messages = 0;
        });
    }

    static void on_disconnect(void *self) {
        static_cast<StreamCheck *>(self)->update([](StreamCheck &check) {
            check.counts_.out_of_order += !check.connected_;
            check.connected_ = false;
            ++check.counts_.disconnects;
        });
    }

    static void on_message(void *message, void *self) {
        auto *check = static_cast<StreamCheck *>(self);
        const auto sequence = tarvik_sim::verify_message(message);
        free(message);
        check->update([&](StreamCheck &c) {
            c.counts_.out_of_order += !c.connected_;
            if (!sequence)
                ++c.counts_.corrupt;
            else if (*sequence != c.counts_.session_messages)
                ++c.counts_.out_of_sequence;
            ++c.counts_.session_messages;
            ++c.counts_.messages;
        });
        if (sequence && check->after_message)
            check->after_message(*sequence);
    }

    template <typename Predicate>
    bool wait(Predicate predicate, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, timeout, [&] { return predicate(counts_); });
    }

    Counts counts() {
        std::lock_guard guard(mutex_);
        return counts_;
    }

    // Every message intact, in sequence, and every event where it may be.
    void expect_clean() {
        const Counts c = counts();
        EXPECT_EQ(c.corrupt, 0);
        EXPECT_EQ(c.out_of_sequence, 0);
        EXPECT_EQ(c.out_of_order, 0);
    }

  private:
    template <typename Change>
    void update(Change change) {
        {
            std::lock_guard guard(mutex_);
            change(*this);
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Counts counts_;
    bool connected_ = false;
};

using harness::Handle;

Handle subscriber(StreamCheck &check, int32_t data_format, bool reconnect) {
    Handle handle(tarvik_create(1, data_format, &check));
    EXPECT_NE(handle, nullptr);
    tarvik_set_on_connect_callback(handle.get(), StreamCheck::on_connect);
    tarvik_set_on_disconnect_callback(handle.get(), StreamCheck::on_disconnect);
    tarvik_set_on_message_arrived_callback(handle.get(), StreamCheck::on_message);
    tarvik_set_reconnect(handle.get(), reconnect);
    return handle;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const auto &line : lines)
        all += line + "\n";
    return all;
}

std::size_t starting_with(const std::vector<std::string> &lines, const std::string &start) {
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.starts_with(start);
    }));
}

std::size_t lines_starting_with(const std::string &text, const std::string &start) {
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    return starting_with(all, start);
}

const std::string subscribe_refused = "Failed to SubscribeSocket at com.ostrel.Plenvora1: "
                                      "[org.freedesktop.DBus.Error.ServiceUnknown]";
// The bus answers a release of a session of a provider that is gone, with
// ServiceUnknown or, when the message was already on its way to the dying
// connection, NoReply.
const std::string release_refused =
    "Failed to UnsubscribeSocket at com.ostrel.Plenvora1: [org.freedesktop.DBus.Error.";

// glibc's count of heap bytes in use, all arenas. Under a sanitizer or
// valgrind the allocator is another one and glibc counts nothing; their own
// leak checks at exit stand in for this count there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool glibc_allocates = false;
#else
constexpr bool glibc_allocates = true;
#endif

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

double cpu_seconds(clockid_t clock) {
    timespec used{};
    clock_gettime(clock, &used);
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

// User and system time of another process, from /proc/PID/stat; nothing for
// a process that is not there (a bus that the harness did not start).
std::optional<double> process_cpu_seconds(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it do not.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    std::vector<unsigned long long> values;
    for (std::string field; values.size() < 13 && fields >> field;)
        values.push_back(std::strtoull(field.c_str(), nullptr, 10));
    // Fields 14 and 15 of the file: utime and stime, in clock ticks.
    if (values.size() < 13)
        return std::nullopt;
    return double(values[11] + values[12]) / double(sysconf(_SC_CLK_TCK));
}

// A provider that streams `message_size` bytes a message, `frame_limit` frames
// a session (-1: without end), then keeps the socket open.
tarvik_sim::Config streaming(uint32_t message_size, double frames_per_second = 0,
                             int64_t frame_limit = -1) {
    tarvik_sim::Config config;
    config.stream.message_size = message_size;
    config.stream.frames_per_second = frames_per_second;
    config.stream.frame_limit = frame_limit;
    config.stream.end = tarvik_sim::StreamEnd::keep_open;
    return config;
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

class Soak : public harness::BusTest {
  protected:
    std::unique_ptr<harness::Child> start_sim(std::vector<std::string> options) {
        options.insert(options.begin(), harness::sim_program());
        auto sim = std::make_unique<harness::Child>(std::move(options));
        EXPECT_TRUE(sim->wait_for_output("ready")) << sim->errors();
        return sim;
    }
};

// The provider process dies (SIGKILL) while the stream is idle and is started
// again once the loss has been reported. The bus's ServiceUnknown maps to -1,
// not to -3, so the receiver paces its attempts (each stream here is shorter
// than the second that would count it as established, so the pauses grow to
// their longest and stay there); every attempt shows as one failure line,
// which is how the attempts are counted.
TEST_F(Soak, ProviderKilledAndRestartedUnderAReconnectingSubscription) {
    // Each restart costs the longest pause, a second: few restarts, each
    // checked in full, with messages large enough that one leaked per restart
    // shows over the measured ones.
    constexpr int restarts = 16;
    constexpr int warm_up = 4; // restarts before the heap is first measured
    constexpr uint64_t frames = 50;
    constexpr std::size_t message_size = std::size_t{16} * 1024;
    const std::vector<std::string> sim_options = {"--size",   std::to_string(message_size),
                                                  "--frames", std::to_string(frames),
                                                  "--end",    "keep-open"};
    const int descriptors = harness::open_fd_count();
    int descriptors_while_idle = -1;

    auto provider = start_sim(sim_options);
    StreamCheck check;
    Handle handle = subscriber(check, 3, true);
    ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
    ASSERT_TRUE(check.wait([](const StreamCheck::Counts &c) {
        return c.connects == 1 && c.session_messages == frames;
    }));

    std::size_t heap_before = 0;
    std::size_t most_attempts = 0;
    std::size_t all_attempts = 0;
    std::size_t most_lines = 0;
    Clock::duration outage{};
    double spinning_cpu = 0;
    const std::optional<double> daemon_cpu_before = process_cpu_seconds(bus->pid());
    for (int restart = 1; restart <= restarts; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        if (restart == warm_up + 1)
            heap_before = heap_in_use();
        provider.reset();
        ASSERT_TRUE(check.wait([&](const StreamCheck::Counts &c) {
            return c.disconnects == restart;
        })) << "connects "
            << check.counts().connects;
        const Clock::time_point lost = Clock::now();
        const double cpu_at_loss = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);

        provider = start_sim(sim_options);
        ASSERT_TRUE(check.wait([&](const StreamCheck::Counts &c) {
            return c.connects == restart + 1;
        })) << provider->errors();
        outage += Clock::now() - lost;
        spinning_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_at_loss;
        ASSERT_TRUE(check.wait([&](const StreamCheck::Counts &c) {
            return c.session_messages == frames;
        })) << check.counts().session_messages;

        // The receiver now waits in an idle stream and logs nothing: one
        // failed release of the lost session, then the refused attempts.
        const std::vector<std::string> lines = harness::logs::errors();
        harness::logs::clear();
        // A descriptor leaked by a restart fails the restart that leaked it.
        if (descriptors_while_idle < 0)
            descriptors_while_idle = harness::open_fd_count();
        EXPECT_EQ(harness::open_fd_count(), descriptors_while_idle);
        const std::size_t attempts = starting_with(lines, subscribe_refused);
        EXPECT_EQ(starting_with(lines, release_refused), 1u) << joined(lines);
        EXPECT_EQ(attempts + 1, lines.size()) << joined(lines);
        all_attempts += attempts;
        most_attempts = std::max(most_attempts, attempts);
        most_lines = std::max(most_lines, lines.size());
    }
    const std::optional<double> daemon_cpu_after = process_cpu_seconds(bus->pid());
    char daemon_cpu[32] = "not measured";
    if (daemon_cpu_before && daemon_cpu_after)
        std::snprintf(daemon_cpu, sizeof daemon_cpu, "%.2f s",
                      *daemon_cpu_after - *daemon_cpu_before);
    // Measured at the same point of a cycle as before, with the log capture
    // emptied; the capture's vector keeps its capacity, which may still double
    // after the first measurement. The rest of the allowance is for blocks
    // that glibc's per-thread caches hold, which it counts as in use: seen
    // here between 4 and 22 KiB of difference over 150 restarts measured.
    // A leaked bus connection or error per attempt, or a leaked message of
    // 16 KiB per restart, exceeds it over the twelve measured.
    const std::size_t heap_after = heap_in_use();
    const bool heap_counted = glibc_allocates && heap_before > 0;
    const std::size_t allowance =
        std::size_t{64} * 1024 + 2 * most_lines * sizeof(harness::LogEntry);

    EXPECT_EQ(check.counts().disconnects, restarts);
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), 0);
    const StreamCheck::Counts counts = check.counts();
    EXPECT_EQ(counts.connects, restarts + 1);
    // The stop may come right after the last delivery, before the receiver
    // waits again, and then ends the stream without on_disconnect.
    EXPECT_GE(counts.disconnects, restarts);
    EXPECT_LE(counts.disconnects, restarts + 1);
    EXPECT_EQ(counts.messages, uint64_t(restarts + 1) * frames);
    check.expect_clean();
    EXPECT_EQ(harness::logs::errors(), std::vector<std::string>{});
    // The last provider saw one subscription and its release.
    const std::string seen = provider->errors();
    EXPECT_EQ(lines_starting_with(seen, "SubscribeSocket "), 1u) << seen;
    EXPECT_EQ(lines_starting_with(seen, "UnsubscribeSocket session="), 1u) << seen;
    provider.reset();
    handle.reset();
    EXPECT_EQ(harness::open_fd_count(), descriptors);
    if (heap_counted) {
        EXPECT_LE(heap_after, heap_before + allowance)
            << "before " << heap_before << ", after " << heap_after;
    }

    const double outage_seconds = seconds(outage);
    const std::string heap =
        heap_counted ? std::to_string(heap_before) + " -> " + std::to_string(heap_after) + " bytes"
                     : "not counted: the allocator is not glibc's";
    std::printf("[ figures  ] %d restarts survived, %llu messages verified; outage %.3f s in all "
                "(%.2f ms a restart); %zu refused attempts (%.1f a restart, at most %zu, "
                "%.0f a second of outage); this process used %.0f%% of a core while the "
                "provider was gone; the bus daemon's CPU over the run: %s; heap %s\n",
                restarts, static_cast<unsigned long long>(counts.messages), outage_seconds,
                outage_seconds * 1000 / restarts, all_attempts, double(all_attempts) / restarts,
                most_attempts, double(all_attempts) / outage_seconds,
                100 * spinning_cpu / outage_seconds, daemon_cpu, heap.c_str());
}

// Stopping the daemon does not touch a running stream, which is a socket
// between client and provider; the provider's connection dies with the bus,
// though, so the provider is restarted as well, before or after the bus is
// back. While there is no bus at all, connecting fails at once without a line
// in the log, and the receiver tries again straight away.
TEST_F(Soak, BusRestartedUnderAReconnectingSubscription) {
    const struct {
        const char *label;
        bool bus_back_first;
        std::size_t failed_releases; // the release only reaches a bus that is up
    } cases[] = {
        {"provider restarted while the bus is down", false, 0},
        {"provider restarted after the bus is back", true, 1},
    };
    const auto more = [](uint64_t seen) {
        return [seen](const StreamCheck::Counts &c) { return c.session_messages >= seen + 20; };
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        harness::logs::clear();
        const int descriptors = harness::open_fd_count();
        auto provider = std::make_unique<Provider>(streaming(256, 500));
        StreamCheck check;
        Handle handle = subscriber(check, 3, true);
        ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
        ASSERT_TRUE(check.wait(more(0)));

        bus->stop();
        ASSERT_TRUE(check.wait(more(check.counts().session_messages)));
        if (c.bus_back_first) {
            bus->start();
            ASSERT_TRUE(check.wait(more(check.counts().session_messages)));
        }
        EXPECT_EQ(check.counts().disconnects, 0);

        provider.reset();
        ASSERT_TRUE(check.wait([](const StreamCheck::Counts &n) { return n.disconnects == 1; }));
        const Clock::time_point lost = Clock::now();
        const double cpu_at_loss = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        if (!c.bus_back_first) {
            bus->start();
            const double wall = seconds(Clock::now() - lost);
            std::printf("[ figures  ] without a bus: this process used %.0f%% of a core over "
                        "the %.1f ms until the daemon was back\n",
                        100 * (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_at_loss) / wall,
                        wall * 1000);
        }
        provider = std::make_unique<Provider>(streaming(256, 500));
        ASSERT_TRUE(check.wait([](const StreamCheck::Counts &n) {
            return n.connects == 2 && n.session_messages >= 20;
        }));

        ASSERT_EQ(tarvik_unsubscribe(handle.get()), 0);
        check.expect_clean();
        EXPECT_EQ(check.counts().connects, 2);
        const std::vector<std::string> lines = harness::logs::errors();
        EXPECT_EQ(starting_with(lines, release_refused), c.failed_releases) << joined(lines);
        EXPECT_EQ(starting_with(lines, subscribe_refused) + c.failed_releases, lines.size())
            << joined(lines);
        EXPECT_EQ(provider->unsubscribe_calls().size(), 1u);
        EXPECT_TRUE(provider->wait_for_open_streams(0));
        provider.reset();
        handle.reset();
        EXPECT_EQ(harness::open_fd_count(), descriptors);
    }
}

// Handles are independent: 64 of them subscribe, stream and unsubscribe at
// the same time from threads of their own, in all data formats.
TEST_F(Soak, SixtyFourHandlesStreamAtOnce) {
    constexpr int count = 64;
    constexpr uint64_t frames = 300;
    constexpr int32_t formats[] = {-1, 0, 2, 3, 4};
    auto provider = std::make_unique<Provider>(streaming(300, 0, int64_t(frames)));
    const int descriptors = harness::open_fd_count();

    struct Client {
        StreamCheck check;
        int subscribed = 1;
        bool streamed = false;
        int unsubscribed = 1;
    };
    std::vector<Client> clients(count);
    std::latch all_subscribed(count);
    std::latch all_streamed(count);
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            Client &client = clients[std::size_t(i)];
            Handle handle = subscriber(client.check, formats[i % std::size(formats)], false);
            client.subscribed = tarvik_subscribe(handle.get());
            all_subscribed.arrive_and_wait();
            client.streamed = client.check.wait(
                [](const StreamCheck::Counts &c) { return c.session_messages == frames; });
            all_streamed.arrive_and_wait();
            client.unsubscribed = tarvik_unsubscribe(handle.get());
        });
    }
    for (auto &thread : threads)
        thread.join();

    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("handle " + std::to_string(i));
        Client &client = clients[std::size_t(i)];
        EXPECT_EQ(client.subscribed, 0);
        EXPECT_TRUE(client.streamed);
        EXPECT_EQ(client.unsubscribed, 0);
        const StreamCheck::Counts c = client.check.counts();
        EXPECT_EQ(c.connects, 1);
        EXPECT_LE(c.disconnects, 1); // none when the stop came right after a delivery
        EXPECT_EQ(c.messages, frames);
        client.check.expect_clean();
    }
    const auto calls = provider->subscribe_calls();
    ASSERT_EQ(calls.size(), std::size_t(count));
    for (std::size_t f = 0; f < std::size(formats); ++f) {
        int expected = 0;
        for (int i = 0; i < count; ++i)
            expected += std::size_t(i) % std::size(formats) == f;
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [&](const auto &call) { return call.data_format == formats[f]; }),
                  expected)
            << formats[f];
    }
    std::vector<int32_t> opened;
    opened.reserve(calls.size());
    for (const auto &call : calls)
        opened.push_back(call.session_id);
    std::vector<int32_t> released = provider->unsubscribe_calls();
    std::sort(opened.begin(), opened.end());
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, opened);
    EXPECT_TRUE(provider->wait_for_open_streams(0));
    EXPECT_EQ(harness::open_fd_count(), descriptors);
    EXPECT_EQ(harness::logs::errors(), std::vector<std::string>{});
}

// A consumer that takes 2 ms over every message, against a provider that
// writes as fast as the socket takes large frames: nothing is lost, the
// provider is held back by the socket buffer rather than by a queue in the
// library, and tarvik_unsubscribe returns only once the callback running at
// the time has returned.
TEST_F(Soak, SlowConsumerHoldsTheProviderBackAndLosesNothing) {
    const struct {
        const char *label;
        int32_t data_format;
        uint32_t message_size;
    } cases[] = {
        {"header framing, 64 KiB", 0, 64 * 1024},
        {"prefix framing, 1 MiB", 3, 1024 * 1024},
    };
    // A Unix stream socket queues up to about one and a half times its send
    // buffer; the frame in the callback and the one being read come on top.
    long send_buffer = 0;
    std::ifstream("/proc/sys/net/core/wmem_default") >> send_buffer;
    ASSERT_GT(send_buffer, 0);
    constexpr uint64_t before_stop = 150;

    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const int descriptors = harness::open_fd_count();
        auto provider = std::make_unique<Provider>(streaming(c.message_size));
        const uint64_t queued_at_most =
            uint64_t(2 * send_buffer) /
                tarvik_framing::Framing::of(c.data_format).wire_size(c.message_size) +
            2;

        StreamCheck check;
        std::atomic<uint64_t> finished{0};
        std::atomic<uint64_t> most_queued{0};
        // The callback of the last message before the stop is held until the
        // stop is on its way: a callback that merely took its 2 ms would be
        // over before a waiter that a loaded machine wakes late looks.
        std::atomic<bool> stopping{false};
        check.after_message = [&](uint64_t sequence) {
            // The provider counts a frame once its write has returned, which
            // may be after the frame has been read: the count can lag by one.
            const uint64_t written = provider->frames_written();
            if (written > sequence + 1 && written - (sequence + 1) > most_queued)
                most_queued = written - (sequence + 1);
            if (sequence + 1 == before_stop)
                stopping.wait(false);
            std::this_thread::sleep_for(2ms);
            ++finished;
        };
        Handle handle = subscriber(check, c.data_format, false);
        ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
        // Stop while a callback runs: one has begun that has not finished.
        // A megabyte a message takes a sanitizer build a while to check.
        const bool running = check.wait(
            [&](const StreamCheck::Counts &n) {
                return n.messages >= before_stop && n.messages > finished.load();
            },
            90s);
        stopping = true;
        stopping.notify_all();
        ASSERT_TRUE(running);
        ASSERT_EQ(tarvik_unsubscribe(handle.get()), 0);
        const uint64_t delivered = check.counts().messages;
        EXPECT_EQ(finished.load(), delivered);

        check.expect_clean();
        EXPECT_LE(most_queued.load(), queued_at_most);
        EXPECT_EQ(provider->unsubscribe_calls().size(), 1u);
        EXPECT_TRUE(provider->wait_for_open_streams(0));
        const uint64_t written = provider->frames_written();
        provider.reset();
        handle.reset();
        EXPECT_EQ(harness::open_fd_count(), descriptors);
        EXPECT_EQ(harness::logs::errors(), std::vector<std::string>{});
        std::printf("[ figures  ] %s: %llu delivered, %llu written, at most %llu queued "
                    "(limit %llu)\n",
                    c.label, static_cast<unsigned long long>(delivered),
                    static_cast<unsigned long long>(written),
                    static_cast<unsigned long long>(most_queued.load()),
                    static_cast<unsigned long long>(queued_at_most));
    }
}

} // namespace
