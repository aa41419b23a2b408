// The receiver's pauses between attempts, on real time, as the provider sees
// them: the moment each SubscribeSocket reaches it. After a failed attempt, or
// a stream that ended soon after it began, the receiver waits 50 ms, doubling
// up to a second; a stream that lasted a second starts the sequence over. And
// a receiver whose reconnect is cleared from its on_disconnect makes no
// further attempt, wherever in that sequence it is.
//
// The tolerances take in a loaded machine's scheduling (a pause may come out
// a tenth of a second longer than asked for) yet not a pause of the wrong
// step: each bound lies below the next step's pause.
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarvik_sim::Method;

constexpr const char *unauthorized = "com.ostrel.Plenvora1.Error.Unauthorized";

// What the provider and the callbacks report, each under one lock.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> attempts; // SubscribeSocket calls, as they arrived
    int connects = 0;
    int disconnects = 0;
    uint64_t messages = 0;
    std::function<void(int disconnects)> after_disconnect;

    template <typename Change>
    void update(Change change) {
        {
            std::lock_guard guard(mutex);
            change();
        }
        changed.notify_all();
    }
    template <typename Predicate>
    bool wait(Predicate predicate, std::chrono::seconds timeout = 30s) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, timeout, predicate);
    }

    static void on_connect(void *self) {
        auto *seen = static_cast<Seen *>(self);
        seen->update([seen] { ++seen->connects; });
    }
    static void on_disconnect(void *self) {
        auto *seen = static_cast<Seen *>(self);
        int count = 0;
        seen->update([seen, &count] { count = ++seen->disconnects; });
        if (seen->after_disconnect)
            seen->after_disconnect(count);
    }
    static void on_message(void *message, void *self) {
        std::free(message);
        auto *seen = static_cast<Seen *>(self);
        seen->update([seen] { ++seen->messages; });
    }
};

// Whether a receiver thread of this process still runs.
bool receiver_runs() {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return true;
    bool found = false;
    // A stream of this call's own, which glibc's readdir may read beside others.
    while (const dirent *task = readdir(tasks)) { // NOLINT(concurrency-mt-unsafe)
        std::string name;
        std::getline(std::ifstream(std::string("/proc/self/task/") + task->d_name + "/comm"), name);
        found = found || name == "tarvik-rx";
    }
    closedir(tasks);
    return found;
}

class RetryPacingTest : public harness::BusTest {
  protected:
    void SetUp() override {
        harness::BusTest::SetUp();
        tarvik_sim::Config config;
        config.stream = established_stream();
        config.log = [this](const std::string &line) {
            if (line.rfind("SubscribeSocket ", 0) == 0)
                seen.update([this] { seen.attempts.push_back(Clock::now()); });
        };
        provider = std::make_unique<tarvik_sim::Provider>(std::move(config));
        handle = tarvik_create(1, 3, &seen);
        ASSERT_NE(handle, nullptr);
        tarvik_set_on_connect_callback(handle, Seen::on_connect);
        tarvik_set_on_disconnect_callback(handle, Seen::on_disconnect);
        tarvik_set_on_message_arrived_callback(handle, Seen::on_message);
        tarvik_set_reconnect(handle, true);
    }

    void TearDown() override {
        EXPECT_EQ(tarvik_unsubscribe(handle), 0);
        EXPECT_EQ(tarvik_delete(handle), 0);
        provider.reset();
        harness::BusTest::TearDown();
    }

    // Twenty messages a second: once 25 have come, the stream has lasted
    // longer than the second that makes it established.
    static tarvik_sim::StreamPlan established_stream() { return {.frames_per_second = 20}; }
    void wait_until_established() {
        uint64_t from = 0;
        {
            std::lock_guard guard(seen.mutex);
            from = seen.messages;
        }
        ASSERT_TRUE(seen.wait([&] { return seen.messages >= from + 25; }));
    }

    std::size_t attempts() {
        std::lock_guard guard(seen.mutex);
        return seen.attempts.size();
    }
    // Milliseconds between the attempts from `first` on.
    std::vector<double> gaps_from(std::size_t first) {
        std::lock_guard guard(seen.mutex);
        std::vector<double> gaps;
        for (std::size_t i = first + 1; i < seen.attempts.size(); ++i)
            gaps.push_back(
                std::chrono::duration<double, std::milli>(seen.attempts[i] - seen.attempts[i - 1])
                    .count());
        return gaps;
    }

    Seen seen;
    std::unique_ptr<tarvik_sim::Provider> provider;
    tarvik_t *handle = nullptr;
};

// The pause of step i is 50 ms doubled i times, at most a second. A gap is
// that pause and the time of one bus call; it may come out longer on a
// loaded machine, and a little shorter by the provider's own scheduling.
void expect_paced(const std::vector<double> &gaps) {
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const double pause = std::min(50.0 * double(1u << std::min<std::size_t>(i, 5)), 1000.0);
        EXPECT_GE(gaps[i], 0.8 * pause - 15) << "gap " << i << " after a pause of " << pause;
        EXPECT_LE(gaps[i], 1.4 * pause + 100) << "gap " << i << " after a pause of " << pause;
    }
}

enum class Failure { refused, stream_closed_at_once };

const char *name_of(Failure failure) {
    return failure == Failure::refused ? "refused" : "stream_closed_at_once";
}
void PrintTo(Failure failure, std::ostream *out) {
    *out << name_of(failure);
}

class PacedAttempts : public RetryPacingTest, public ::testing::WithParamInterface<Failure> {
  protected:
    void fail_from_now_on() {
        if (GetParam() == Failure::refused)
            provider->set_fault(Method::subscribe_socket, tarvik_sim::Fault::error(unauthorized));
        else
            provider->set_stream({.frame_limit = 0, .end = tarvik_sim::StreamEnd::close});
    }
    void serve_again() {
        provider->clear_fault(Method::subscribe_socket);
        provider->set_stream(established_stream());
    }
};

// Twice over: an established stream is lost, the next attempt follows at
// once, and from the first failure on the pauses run 50, 100, 200, 400 and
// 800 ms, then a second each; the second round begins at 50 ms again.
TEST_P(PacedAttempts, DoubleFromFiftyMillisecondsToASecondAndStartOverAfterAnEstablishedStream) {
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_NO_FATAL_FAILURE(wait_until_established());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("established stream " + std::to_string(round) + " lost");
        fail_from_now_on();
        const std::size_t before = attempts();
        provider->close_streams();
        // The attempt at once after the loss, then eight paced ones.
        ASSERT_TRUE(seen.wait([&] { return seen.attempts.size() >= before + 9; }));
        std::vector<double> gaps = gaps_from(before);
        gaps.resize(8);
        expect_paced(gaps);
        std::printf("round %d, gaps in ms:", round);
        for (const double gap : gaps)
            std::printf(" %.1f", gap);
        std::printf("\n");
        serve_again();
        ASSERT_NO_FATAL_FAILURE(wait_until_established());
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, PacedAttempts,
                         ::testing::Values(Failure::refused, Failure::stream_closed_at_once),
                         [](const auto &info) { return name_of(info.param); });

class ReconnectClearedFromOnDisconnect : public RetryPacingTest,
                                         public ::testing::WithParamInterface<int> {};

// Streams that end after one message, so that a pause follows each loss; the
// on_disconnect of loss N clears reconnect. The receiver then ends by itself
// after exactly N attempts, with every session released.
TEST_P(ReconnectClearedFromOnDisconnect, EndsTheReceiverWithoutAnotherAttempt) {
    const int last = GetParam();
    provider->set_stream({.frame_limit = 1, .end = tarvik_sim::StreamEnd::close});
    seen.after_disconnect = [this, last](int disconnects) {
        if (disconnects == last)
            tarvik_set_reconnect(handle, false);
    };
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(seen.wait([&] { return seen.disconnects >= last; }));
    const auto deadline = Clock::now() + 10s;
    while (receiver_runs() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(receiver_runs()) << "the receiver still runs after " << last << " losses";
    EXPECT_EQ(provider->calls(Method::subscribe_socket), last);
    EXPECT_EQ(provider->unsubscribe_calls().size(), std::size_t(last));
    std::lock_guard guard(seen.mutex);
    EXPECT_EQ(seen.disconnects, last);
    EXPECT_EQ(seen.connects, last);
}

// The first loss, before any pause, and the fourth, which comes after the
// pauses of 50, 100 and 200 ms.
INSTANTIATE_TEST_SUITE_P(Losses, ReconnectClearedFromOnDisconnect, ::testing::Values(1, 4),
                         [](const auto &info) { return "loss_" + std::to_string(info.param); });

} // namespace
