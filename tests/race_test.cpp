// The failure paths that only a failing system call opens, and the stop's
// race windows, a few microseconds wide, held open on purpose: the calls that
// libtarvik makes at those moments are made to fail or held
// (support/interpose.hpp), so that each outcome is the one the test chose,
// not the scheduler's.
#include "support/harness.hpp"
#include "support/interpose.hpp"

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using interpose::Call;
using tarvik_sim::Method;
using Lines = std::vector<std::string>;

// What the client saw, in order: 'c' connect, 'm' message, 'd' disconnect.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::string seen;
    std::function<void()> after_message; // on the receiver thread
    std::function<void()> before_connect_recorded;

    void record(char event) {
        {
            std::lock_guard guard(mutex);
            seen += event;
        }
        changed.notify_all();
    }
    bool wait_for(const std::string &prefix) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 10s, [&] { return seen.starts_with(prefix); });
    }
    std::string snapshot() {
        std::lock_guard guard(mutex);
        return seen;
    }

    static void on_connect(void *self) {
        auto *events = static_cast<Events *>(self);
        if (events->before_connect_recorded)
            events->before_connect_recorded();
        events->record('c');
    }
    static void on_disconnect(void *self) { static_cast<Events *>(self)->record('d'); }
    static void on_message(void *message, size_t, void *self) {
        free(message);
        auto *events = static_cast<Events *>(self);
        events->record('m');
        if (events->after_message)
            events->after_message();
    }
};

// The kernel function the receiver thread sleeps in, found by the thread's
// name; unlike the system call number it reads the same under an emulator.
std::string receiver_wait_channel() {
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "tarvik-rx") {
            std::ifstream channel(task.path() / "wchan");
            std::string function;
            channel >> function;
            return function;
        }
    }
    return {};
}

using harness::eventually;

class RaceTest : public harness::BusTest {
  protected:
    void SetUp() override {
        harness::BusTest::SetUp();
        interpose::reset();
        tarvik_sim::Config config;
        config.stream.frame_limit = 0;
        config.stream.end = tarvik_sim::StreamEnd::keep_open;
        provider = std::make_unique<tarvik_sim::Provider>(config);
        baseline_fds = harness::open_fd_count();
    }

    void TearDown() override {
        interpose::reset();
        if (stopper.joinable())
            stopper.join();
        if (handle) {
            tarvik_unsubscribe(handle);
            EXPECT_EQ(tarvik_delete(handle), 0);
        }
        if (test_end >= 0)
            close(test_end);
        provider.reset();
        harness::BusTest::TearDown();
    }

    void make_handle(bool reconnect = false) {
        handle = tarvik_create(1, 3, &events);
        ASSERT_NE(handle, nullptr);
        tarvik_set_on_connect_callback(handle, Events::on_connect);
        tarvik_set_on_disconnect_callback(handle, Events::on_disconnect);
        tarvik_set_on_sized_message_arrived_callback(handle, Events::on_message);
        tarvik_set_reconnect(handle, reconnect);
    }

    // The next subscription gets a socket whose other end the test writes.
    void hand_out_own_stream() {
        provider->set_fault(Method::subscribe_socket,
                            harness::socket_of_the_test(own_session, test_end));
    }

    void send_frame() {
        const uint8_t frame[8] = {0, 0, 0, 8, 1, 2, 3, 4};
        ASSERT_EQ(send(test_end, frame, sizeof frame, MSG_NOSIGNAL), ssize_t(sizeof frame));
    }

    void stop_in_background() {
        stopper = std::thread([this] { stop_result = tarvik_unsubscribe(handle); });
    }

    // The library's end of the test's own stream is closed.
    bool own_stream_closed() {
        char byte;
        return recv(test_end, &byte, 1, 0) == 0;
    }

    static constexpr int32_t own_session = 42;
    Events events;
    std::unique_ptr<tarvik_sim::Provider> provider;
    tarvik_t *handle = nullptr;
    int test_end = -1;
    int baseline_fds = 0;
    std::thread stopper;
    int stop_result = 1;
};

// Each step of tarvik_subscribe that can fail after the service handed out a
// session: the call fails, no subscription is left to stop, the session is
// released exactly once, the socket closed and no descriptor left open.
TEST_F(RaceTest, FailedStepOfSubscribeLeavesNothingBehind) {
    const struct {
        const char *label;
        Call call;
        int error;
        Lines logged;
    } cases[] = {
        {"scene socket not duplicated",
         Call::dup_descriptor,
         EMFILE,
         {std::string("Could not duplicate scene socket: ") + tarvik_posix::error_text(EMFILE),
          "Error connecting to scene socket: -1"}},
        {"no wake-up descriptor",
         Call::make_eventfd,
         EMFILE,
         {std::string("eventfd failed: ") + tarvik_posix::error_text(EMFILE)}},
        {"no receiver thread", Call::start_thread, EAGAIN, {"Error creating subscriber thread"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        harness::logs::clear();
        const std::size_t released_before = provider->unsubscribe_calls().size();
        make_handle();
        interpose::fail_next(c.call, c.error);
        EXPECT_EQ(tarvik_subscribe(handle), -1);
        EXPECT_EQ(harness::logs::errors(), c.logged);

        const int32_t session = provider->subscribe_calls().back().session_id;
        const std::vector<int32_t> released = provider->unsubscribe_calls();
        EXPECT_EQ(std::vector<int32_t>(released.begin() + long(released_before), released.end()),
                  std::vector<int32_t>{session});
        EXPECT_TRUE(provider->wait_for_open_streams(0));
        EXPECT_EQ(harness::open_fd_count(), baseline_fds + harness::descriptors_per_handle);

        harness::logs::clear();
        EXPECT_EQ(tarvik_unsubscribe(handle), -1);
        EXPECT_EQ(harness::logs::errors(),
                  Lines{std::string("eventfd write: ") + tarvik_posix::error_text(EBADF)});
        EXPECT_EQ(events.snapshot(), "");
        EXPECT_EQ(tarvik_delete(handle), 0);
        handle = nullptr;
    }
}

struct Window {
    const char *label;
    // Subscribes and stops, holding the window open; the stop has returned
    // when it returns.
    std::function<void(RaceTest &)> run;
    std::string events;
    std::size_t log_lines;
};

void PrintTo(const Window &window, std::ostream *out) {
    *out << window.label;
}

class StopWindows : public RaceTest, public ::testing::WithParamInterface<Window> {
  public:
    using RaceTest::events;
    using RaceTest::hand_out_own_stream;
    using RaceTest::handle;
    using RaceTest::make_handle;
    using RaceTest::provider;
    using RaceTest::send_frame;
    using RaceTest::stop_in_background;
    using RaceTest::stopper;
};

// Whatever the window, the stop returns 0, every session handed out is
// released exactly once, every descriptor is closed and the handle can go.
TEST_P(StopWindows, EndAsChosenAndLeaveNothingBehind) {
    GetParam().run(*this);
    ASSERT_FALSE(HasFatalFailure());
    if (stopper.joinable())
        stopper.join();
    EXPECT_EQ(stop_result, 0);
    EXPECT_EQ(events.snapshot(), GetParam().events);

    std::vector<int32_t> handed_out;
    for (const auto &call : provider->subscribe_calls())
        if (call.session_id != -1)
            handed_out.push_back(call.session_id);
    if (test_end >= 0) {
        handed_out = {own_session};
        EXPECT_TRUE(own_stream_closed());
    }
    EXPECT_EQ(provider->unsubscribe_calls(), handed_out);
    EXPECT_TRUE(provider->wait_for_open_streams(0));
    if (test_end >= 0) {
        close(test_end);
        test_end = -1;
    }
    EXPECT_EQ(harness::open_fd_count(), baseline_fds + harness::descriptors_per_handle);
    EXPECT_EQ(harness::logs::errors().size(), GetParam().log_lines);
    EXPECT_EQ(tarvik_delete(handle), 0);
    handle = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, StopWindows,
    ::testing::Values(
        // The wake-up is held back until the reader has returned a message
        // read after `running` was cleared: it is released, not delivered,
        // and the connection ends without on_disconnect.
        Window{"message_read_after_the_stop",
               [](RaceTest &t) {
                   auto &w = static_cast<StopWindows &>(t);
                   w.hand_out_own_stream();
                   w.make_handle();
                   ASSERT_EQ(tarvik_subscribe(w.handle), 0);
                   ASSERT_TRUE(w.events.wait_for("c"));
                   interpose::hold_next(Call::wake_up);
                   w.stop_in_background();
                   ASSERT_TRUE(interpose::wait_until_held(Call::wake_up));
                   w.send_frame();
                   ASSERT_TRUE(w.provider->wait_for_calls(Method::unsubscribe_socket, 1));
                   interpose::release(Call::wake_up);
               },
               "c", 0},
        // A delivery looks at `running` in the same hold of the lock, so
        // the next window is a message read but not yet delivered: the
        // receiver is held there until the stop has cleared `running`; the
        // message is released, not delivered, and the connection ends
        // without on_disconnect.
        Window{"stop_noticed_after_a_delivery",
               [](RaceTest &t) {
                   auto &w = static_cast<StopWindows &>(t);
                   w.hand_out_own_stream();
                   w.events.after_message = [] { interpose::hold_next(Call::lock); };
                   w.make_handle();
                   ASSERT_EQ(tarvik_subscribe(w.handle), 0);
                   ASSERT_TRUE(w.events.wait_for("c"));
                   w.send_frame();
                   w.send_frame();
                   ASSERT_TRUE(interpose::wait_until_held(Call::lock));
                   interpose::hold_next(Call::wake_up);
                   w.stop_in_background();
                   ASSERT_TRUE(interpose::wait_until_held(Call::wake_up));
                   interpose::release(Call::lock);
                   ASSERT_TRUE(w.provider->wait_for_calls(Method::unsubscribe_socket, 1));
                   interpose::release(Call::wake_up);
               },
               "cm", 0},
        // The stop reaches a receiver waiting for data through the wake-up
        // of its read: exactly one on_disconnect.
        Window{"stop_through_the_wake_up_of_a_read",
               [](RaceTest &t) {
                   auto &w = static_cast<StopWindows &>(t);
                   w.make_handle();
                   ASSERT_EQ(tarvik_subscribe(w.handle), 0);
                   ASSERT_TRUE(w.events.wait_for("c"));
                   ASSERT_TRUE(eventually([] { return receiver_wait_channel() == "do_sys_poll"; }));
                   w.stop_in_background();
               },
               "cd", 0},
        // Stopped while it pauses between refused attempts: no attempt and no
        // on_connect follow once the stop has returned.
        Window{"stop_during_a_pause_between_attempts",
               [](RaceTest &t) {
                   auto &w = static_cast<StopWindows &>(t);
                   w.make_handle(true);
                   ASSERT_EQ(tarvik_subscribe(w.handle), 0);
                   ASSERT_TRUE(w.events.wait_for("c"));
                   w.provider->set_fault(
                       Method::subscribe_socket,
                       tarvik_sim::Fault::error("com.ostrel.Plenvora1.Error.Unauthorized"));
                   w.provider->close_streams();
                   ASSERT_TRUE(w.provider->wait_for_calls(Method::subscribe_socket, 2));
                   // Once the refusal is logged, the attempt's own poll is over
                   // and no stream is open: the only poll left is the pause.
                   ASSERT_TRUE(eventually([] { return harness::logs::errors().size() == 1; }));
                   ASSERT_TRUE(eventually([] { return receiver_wait_channel() == "do_sys_poll"; }));
                   w.stop_in_background();
                   w.stopper.join();
                   EXPECT_EQ(w.provider->calls(Method::subscribe_socket), 2);
               },
               "cd", 1},
        // Stopped before the receiver's first look at `running`: it still
        // releases the connection that tarvik_subscribe made.
        Window{"stop_before_the_first_pass",
               [](RaceTest &t) {
                   auto &w = static_cast<StopWindows &>(t);
                   w.make_handle();
                   interpose::hold_next(Call::start_thread);
                   ASSERT_EQ(tarvik_subscribe(w.handle), 0);
                   ASSERT_TRUE(interpose::wait_until_held(Call::start_thread));
                   interpose::hold_next(Call::wake_up);
                   w.stop_in_background();
                   ASSERT_TRUE(interpose::wait_until_held(Call::wake_up));
                   interpose::release(Call::start_thread);
                   ASSERT_TRUE(w.provider->wait_for_calls(Method::unsubscribe_socket, 1));
                   interpose::release(Call::wake_up);
               },
               "", 0}),
    [](const auto &info) { return std::string(info.param.label); });

// A receiver that ended by itself (the stream lost, reconnect clear) and was
// never stopped: tarvik_delete joins it and closes its wake-up descriptor.
TEST_F(RaceTest, DeleteAfterTheReceiverEndedByItselfLeavesNoDescriptor) {
    provider->set_stream({.frame_limit = 3, .end = tarvik_sim::StreamEnd::close});
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(events.wait_for("cmmmd"));
    // Refused (-2) until the receiver has cleared `running` on its way out.
    bool deleted = false;
    ASSERT_TRUE(eventually([&] { return deleted || (deleted = tarvik_delete(handle) == 0); }));
    handle = nullptr;
    EXPECT_TRUE(provider->wait_for_open_streams(0));
    EXPECT_EQ(harness::open_fd_count(), baseline_fds);
}

// The client's signals go to the client's threads, never to the receiver.
TEST_F(RaceTest, ReceiverRunsWithTheAsynchronousSignalsBlocked) {
    sigset_t mask;
    sigemptyset(&mask);
    events.before_connect_recorded = [&] { pthread_sigmask(SIG_BLOCK, nullptr, &mask); };
    make_handle();
    ASSERT_EQ(tarvik_subscribe(handle), 0);
    ASSERT_TRUE(events.wait_for("c"));
    for (const int blocked :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGALRM, SIGWINCH})
        EXPECT_TRUE(sigismember(&mask, blocked)) << sigabbrev_np(blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        EXPECT_FALSE(sigismember(&mask, fault)) << sigabbrev_np(fault);
}

} // namespace
