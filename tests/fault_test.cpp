// A provider that answers what it should not: replies of the wrong shape,
// error names the library does not know, a descriptor that is not a socket,
// and no answer at all. The bus calls' own mapping is in bus_calls_test and
// capability_test; here the faults meet the handle: tarvik_subscribe, the
// receiver's attempts to connect again, and the release of a session. One
// more case forces an ordering that the scheduler seldom picks: the
// receiver's first callback before tarvik_subscribe has returned.
//
// The source builds twice: as a plain suite, and under libfaketime for the
// case that waits out the bus's method timeout.
#include "support/handle.hpp"
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ctime>

#ifdef TARVIK_UNDER_FAKETIME
#include <csignal>
#include <cstdio>
#include <sstream>

#include <sys/syscall.h>
#else
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace {

using Lines = std::vector<std::string>;

using harness::Handle;

std::string subscribe_failure(const std::string &name, const std::string &message) {
    return "Failed to SubscribeSocket at com.ostrel.Plenvora1: [" + name + "] " + message;
}

#ifndef TARVIK_UNDER_FAKETIME

using namespace std::chrono_literals;
using tarvik_sim::Fault;
using tarvik_sim::Method;

// Callbacks in the order they came: 'c' connect, 'm' an intact message, 'x' a
// damaged one, 'd' disconnect.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::string events;

    void record(char event) {
        {
            std::lock_guard guard(mutex);
            events += event;
        }
        changed.notify_all();
    }
    bool wait_for(const std::string &expected) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 10s, [&] { return events == expected; });
    }
    std::string snapshot() {
        std::lock_guard guard(mutex);
        return events;
    }

    static void on_connect(void *self) { static_cast<Recorder *>(self)->record('c'); }
    static void on_disconnect(void *self) { static_cast<Recorder *>(self)->record('d'); }
    static void on_message(void *message, void *self) {
        const bool intact = tarvik_sim::verify_message(message).has_value();
        free(message);
        static_cast<Recorder *>(self)->record(intact ? 'm' : 'x');
    }
};

// Answers to SubscribeSocket other than "hi"; two of them carry a descriptor
// that must not stay open in the client.
int session_only(sd_bus_message *reply) {
    return sd_bus_message_append(reply, "i", 42);
}
int descriptor_only(sd_bus_message *reply) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    const int r = sd_bus_message_append(reply, "h", fd);
    close(fd);
    return r;
}
int session_before_descriptor(sd_bus_message *reply) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    const int r = sd_bus_message_append(reply, "ih", 42, fd);
    close(fd);
    return r;
}
int empty_reply(sd_bus_message *) {
    return 0;
}

// The right shape, but the descriptor is a pipe whose writer is gone: it polls
// as hung up and cannot be received from.
constexpr int32_t pipe_session = 77;
int pipe_instead_of_socket(sd_bus_message *reply) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return -errno;
    close(ends[1]);
    const int r = sd_bus_message_append(reply, "hi", ends[0], pipe_session);
    close(ends[0]);
    return r;
}

constexpr const char *odd_error = "com.example.Radar.Error.Overheated";
const std::string unparsable =
    std::string("Failed to parse response message: ") + tarvik_posix::error_text(ENXIO);

class FaultTest : public harness::BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        descriptors = harness::open_fd_count();
        tarvik_sim::Config config;
        config.stream.frame_limit = 3;
        config.stream.end = tarvik_sim::StreamEnd::keep_open;
        provider = std::make_unique<tarvik_sim::Provider>(config);
        provider_descriptors = harness::open_fd_count() - descriptors;
    }
    void TearDown() override {
        provider.reset();
        BusTest::TearDown();
    }

    static Handle subscriber(Recorder &recorder, int32_t channel, bool reconnect) {
        Handle handle(tarvik_create(channel, 0, &recorder));
        EXPECT_NE(handle, nullptr);
        tarvik_set_on_connect_callback(handle.get(), Recorder::on_connect);
        tarvik_set_on_disconnect_callback(handle.get(), Recorder::on_disconnect);
        tarvik_set_on_message_arrived_callback(handle.get(), Recorder::on_message);
        tarvik_set_reconnect(handle.get(), reconnect);
        return handle;
    }

    // Stops a subscription whose last stream waits after its frames: the stop
    // ends that read with on_disconnect, unless it came right after the last
    // delivery, before the receiver waited again.
    static void unsubscribe_idle(tarvik_t *handle, Recorder &recorder, const std::string &events) {
        EXPECT_EQ(tarvik_unsubscribe(handle), 0);
        const std::string seen = recorder.snapshot();
        EXPECT_TRUE(seen == events || seen == events + "d") << seen;
    }

    // The provider serves one call at a time: once it has answered another
    // call, it holds nothing more of the one before.
    static void settle() {
        endpoint service = plenvora_endpoint();
        EXPECT_EQ(unsubscribe_socket(&service, 1000), 0);
        free(service.destination);
        free(service.object_path);
        free(service.interface);
    }

    // Everything the subscription had is closed and released; the one handle
    // keeps only its own descriptor.
    void expect_nothing_left() {
        EXPECT_TRUE(provider->wait_for_open_streams(0));
        EXPECT_EQ(harness::open_fd_count(),
                  descriptors + provider_descriptors + harness::descriptors_per_handle);
    }

    std::vector<int32_t> released_since(std::size_t count) const {
        const std::vector<int32_t> all = provider->unsubscribe_calls();
        return {all.begin() + std::ptrdiff_t(count), all.end()};
    }

    std::unique_ptr<tarvik_sim::Provider> provider;
    int descriptors = 0;
    int provider_descriptors = 0;
};

// The first connection is made in the calling thread: its failure is the
// result at once, reconnect or not, and nothing is started or left open.
TEST_F(FaultTest, FirstSubscriptionAnsweredOddlyFailsAtOnce) {
    const struct {
        const char *label;
        int32_t channel; // negative: the channel list is asked first
        Method method;
        Fault fault;
        int subscribe_calls;
        Lines logged;
    } cases[] = {
        {"subscription: session only",
         1,
         Method::subscribe_socket,
         Fault::reply(session_only),
         1,
         {unparsable, "Error connecting to scene socket: -1"}},
        {"subscription: descriptor only",
         1,
         Method::subscribe_socket,
         Fault::reply(descriptor_only),
         1,
         {unparsable, "Error connecting to scene socket: -1"}},
        {"subscription: unknown error name",
         1,
         Method::subscribe_socket,
         Fault::error(odd_error, "too hot"),
         1,
         {subscribe_failure(odd_error, "too hot"), "Error connecting to scene socket: -1"}},
        {"channel list: strings",
         -1,
         Method::get_supported_channels,
         Fault::reply([](sd_bus_message *m) { return sd_bus_message_append(m, "as", 1, "one"); }),
         0,
         {"Error getting supported channels: -1", "Can't get supported channel"}},
        {"channel list: unknown error name",
         -1,
         Method::get_supported_channels,
         Fault::error(odd_error, "too hot"),
         0,
         {"Failed to GetSupportedChannels at com.ostrel.Plenvora1: [" + std::string(odd_error) +
              "] too hot",
          "Error getting supported channels: -1", "Can't get supported channel"}},
    };
    for (const auto &c : cases) {
        for (const bool reconnect : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (reconnect ? ", reconnect" : ""));
            provider->set_fault(c.method, c.fault);
            harness::logs::clear();
            const int before = provider->calls(Method::subscribe_socket);
            Recorder recorder;
            Handle handle = subscriber(recorder, c.channel, reconnect);
            EXPECT_EQ(tarvik_subscribe(handle.get()), TARVIK_ERROR);
            EXPECT_EQ(harness::logs::errors(), c.logged);
            EXPECT_EQ(provider->calls(Method::subscribe_socket), before + c.subscribe_calls);
            // Nothing runs that could be stopped.
            EXPECT_EQ(tarvik_unsubscribe(handle.get()), TARVIK_ERROR);
            EXPECT_EQ(recorder.snapshot(), "");
            provider->clear_fault(c.method);
            settle();
            expect_nothing_left();
        }
    }
}

// After a first session the stream is lost, and the receiver's next attempts
// meet the fault. None of these answers means "not available", so with
// reconnect set it tries again after each, after a pause that starts short,
// until an attempt succeeds.
TEST_F(FaultTest, ReceiverAttemptAnsweredOddlyIsRetried) {
    const Lines parse_failures(2, unparsable);
    const struct {
        const char *label;
        Fault fault;        // answers the receiver's attempts, then normal replies resume
        std::string events; // up to the stop, from the first on_connect
        Lines logged;
        bool pipe_released; // the pipe's session released between the two real ones
    } cases[] = {
        {"session only", Fault::reply(session_only, 2), "cmmmdcmmm", parse_failures, false},
        {"descriptor only", Fault::reply(descriptor_only, 2), "cmmmdcmmm", parse_failures, false},
        {"session before descriptor", Fault::reply(session_before_descriptor, 2), "cmmmdcmmm",
         parse_failures, false},
        {"empty", Fault::reply(empty_reply, 2), "cmmmdcmmm", parse_failures, false},
        {"unknown error name", Fault::error(odd_error, "too hot", 2), "cmmmdcmmm",
         Lines(2, subscribe_failure(odd_error, "too hot")), false},
        {"refusal that is not temporary",
         Fault::error("com.ostrel.Plenvora1.Error.InvalidChannel", "gone", 2), "cmmmdcmmm",
         Lines(2, subscribe_failure("com.ostrel.Plenvora1.Error.InvalidChannel", "gone")), false},
        // Connected all the same: on_connect, then the first read fails and
        // the session is released (the provider does not know it; that counts
        // as released).
        {"pipe instead of a socket",
         Fault::reply(pipe_instead_of_socket, 1),
         "cmmmdcdcmmm",
         {"Receive failed: Socket operation on non-socket",
          "Could not read socket Socket operation on non-socket"},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        harness::logs::clear();
        const std::size_t released_before = provider->unsubscribe_calls().size();
        const int calls_before = provider->calls(Method::subscribe_socket);
        Recorder recorder;
        Handle handle = subscriber(recorder, 1, true);
        ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
        const int32_t first = provider->subscribe_calls().back().session_id;
        ASSERT_TRUE(recorder.wait_for("cmmm")) << recorder.snapshot();

        provider->set_fault(Method::subscribe_socket, c.fault);
        provider->close_streams();
        ASSERT_TRUE(recorder.wait_for(c.events)) << recorder.snapshot();
        unsubscribe_idle(handle.get(), recorder, c.events);

        EXPECT_EQ(harness::logs::errors(), c.logged);
        EXPECT_EQ(provider->calls(Method::subscribe_socket), calls_before + 2 + c.fault.remaining);
        // Faulty answers open no session: the second real one follows the first.
        const int32_t last = provider->subscribe_calls().back().session_id;
        EXPECT_EQ(last, first + 1);
        const std::vector<int32_t> released = c.pipe_released
                                                  ? std::vector<int32_t>{first, pipe_session, last}
                                                  : std::vector<int32_t>{first, last};
        EXPECT_EQ(released_since(released_before), released);
        expect_nothing_left();
    }
}

// The release of a session is answered oddly, both after a lost stream (the
// receiver goes on and connects again) and at tarvik_unsubscribe (which still
// returns 0). Its result is not used; a failure is logged.
TEST_F(FaultTest, ReleaseAnsweredOddlyIsLoggedAndIgnored) {
    const std::string busy = "com.example.Radar.Error.Busy";
    const std::string invalid = "com.ostrel.Plenvora1.Error.InvalidSession";
    const struct {
        const char *label;
        Fault fault;
        Lines logged;
    } cases[] = {
        {"unknown error name", Fault::error(busy, "try later"),
         Lines(2, "Failed to UnsubscribeSocket at com.ostrel.Plenvora1: [" + busy + "] try later")},
        {"invalid session", Fault::error(invalid, "which one?"),
         Lines(2, "Failed to UnsubscribeSocket at com.ostrel.Plenvora1: [" + invalid +
                      "] which one?")},
        {"reply with a body",
         Fault::reply([](sd_bus_message *m) { return sd_bus_message_append(m, "s", "surprise"); }),
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        harness::logs::clear();
        const std::size_t released_before = provider->unsubscribe_calls().size();
        Recorder recorder;
        Handle handle = subscriber(recorder, 1, true);
        ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
        const int32_t first = provider->subscribe_calls().back().session_id;
        ASSERT_TRUE(recorder.wait_for("cmmm")) << recorder.snapshot();

        provider->set_fault(Method::unsubscribe_socket, c.fault);
        provider->close_streams();
        ASSERT_TRUE(recorder.wait_for("cmmmdcmmm")) << recorder.snapshot();
        unsubscribe_idle(handle.get(), recorder, "cmmmdcmmm");
        provider->clear_fault(Method::unsubscribe_socket);
        // The provider keeps what it has of a session that it never saw
        // released, its writer's descriptor included, until told to let go.
        provider->close_streams();

        EXPECT_EQ(harness::logs::errors(), c.logged);
        EXPECT_EQ(released_since(released_before), (std::vector<int32_t>{first, first + 1}));
        expect_nothing_left();
    }
}

// The thread whose next pthread_create() is held, once it is armed.
pthread_t held_creator;
std::atomic<bool> hold_armed{false};
sem_t creator_released;

} // namespace

// Holds the armed thread's next pthread_create() back from returning until
// the thread it started says so: the new thread then runs first, however the
// scheduler would have had it. The test executable exports its symbols, so
// this definition takes the place of libc's for libtarvik too; every other
// call, the provider's own threads included, passes straight through.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*routine)(void *), void *argument) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int r = create(thread, attributes, routine, argument);
    if (r == 0 && hold_armed && pthread_equal(pthread_self(), held_creator) &&
        hold_armed.exchange(false)) {
        timespec limit{};
        clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_sec += 10;
        while (sem_timedwait(&creator_released, &limit) < 0 && errno == EINTR) {
        }
    }
    return r;
}

namespace {

// on_connect is the receiver's first act, and may come before
// tarvik_subscribe has returned in the client's thread. A tarvik_subscribe of
// the handle from there must be refused all the same, not make a second
// connection and start a second receiver on the handle.
TEST_F(FaultTest, SubscribeFromOnConnectIsRefusedBeforeTheFirstHasReturned) {
    struct Nested {
        tarvik_t *handle = nullptr;
        std::atomic<int> result{1};
        Recorder recorder;
        static void on_connect(void *self) {
            auto *nested = static_cast<Nested *>(self);
            nested->result = tarvik_subscribe(nested->handle);
            nested->recorder.record('c');
            sem_post(&creator_released);
        }
    };
    ASSERT_EQ(sem_init(&creator_released, 0, 0), 0);
    Nested nested;
    Handle handle(tarvik_create(1, 0, &nested));
    nested.handle = handle.get();
    tarvik_set_on_connect_callback(handle.get(), Nested::on_connect);
    tarvik_set_on_message_arrived_callback(handle.get(),
                                           [](void *message, void *) { free(message); });
    held_creator = pthread_self();
    hold_armed = true;
    ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
    ASSERT_TRUE(nested.recorder.wait_for("c"));
    if (nested.result != TARVIK_ERROR) {
        // Two receivers now share the handle: it can be neither stopped nor
        // released safely, so the test ends here and leaves it.
        static_cast<void>(handle.release());
        FAIL() << "tarvik_subscribe from on_connect returned " << nested.result << " after "
               << provider->calls(Method::subscribe_socket) << " SubscribeSocket calls";
    }
    EXPECT_EQ(harness::logs::errors(), Lines{"Tarvik is already subscribed."});
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), 0);
    EXPECT_EQ(provider->calls(Method::subscribe_socket), 1);
    EXPECT_EQ(sem_destroy(&creator_released), 0);
    expect_nothing_left();
}

#else

using harness::Child;
using harness::library_seconds;
using harness::real_seconds;

// Polls `done` every 10 ms of the library's clock, for at most a minute of
// real time. nanosleep() is shortened by the preload; the standard library's
// timed waits hang under it.
template <typename Done>
bool await(Done done) {
    const double deadline = real_seconds() + 60;
    while (!done()) {
        if (real_seconds() > deadline)
            return false;
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

// SubscribeSocket calls that a tarvik-sim process logged on standard error.
int subscribe_calls(const Child &provider) {
    std::istringstream lines(provider.errors());
    int calls = 0;
    for (std::string line; std::getline(lines, line);)
        calls += line.rfind("SubscribeSocket ", 0) == 0;
    return calls;
}

const std::string timed_out =
    subscribe_failure("org.freedesktop.DBus.Error.Timeout", "Connection timed out");

std::size_t timeouts_logged() {
    std::size_t count = 0;
    for (const std::string &line : harness::logs::errors())
        count += line.starts_with(timed_out);
    return count;
}

struct Events {
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> messages{0};
};

extern "C" void count_connect(void *events) {
    ++static_cast<Events *>(events)->connects;
}
extern "C" void count_disconnect(void *events) {
    ++static_cast<Events *>(events)->disconnects;
}
extern "C" void count_message(void *message, void *events) {
    std::free(message);
    ++static_cast<Events *>(events)->messages;
}

class ReceiverSilence : public harness::BusTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(harness::environment("FAKETIME")) << "the suite runs under libfaketime (ctest)";
        harness::BusTest::SetUp();
    }

    static std::unique_ptr<Child> start_provider(std::vector<std::string> options) {
        options.insert(options.begin(), harness::sim_program());
        auto provider = std::make_unique<Child>(std::move(options));
        EXPECT_TRUE(provider->wait_for_output("ready")) << provider->errors();
        return provider;
    }
};

// The stream is lost and the receiver's attempt to connect again goes to a
// provider that never answers SubscribeSocket. The attempt ends with the bus's
// timeout, maps to -1 and is made again at once; a stop meanwhile abandons
// the attempt in progress instead of waiting for its timeout.
TEST_F(ReceiverSilence, AttemptEndsAfterTheBusTimeoutAndLeavesNothingOpen) {
    const auto serving = start_provider({"--frames", "2", "--end", "keep-open"});
    Events events;
    Handle handle(tarvik_create(1, 0, &events));
    tarvik_set_on_connect_callback(handle.get(), count_connect);
    tarvik_set_on_disconnect_callback(handle.get(), count_disconnect);
    tarvik_set_on_message_arrived_callback(handle.get(), count_message);
    tarvik_set_reconnect(handle.get(), true);
    const int descriptors = harness::open_fd_count();
    ASSERT_EQ(tarvik_subscribe(handle.get()), TARVIK_OK);
    ASSERT_TRUE(await([&] { return events.messages == 2; }));

    // The receiver waits in the stream and reads no environment meanwhile; its
    // next bus calls go to the address that the second bus exports.
    harness::PrivateBus silent_bus;
    const auto silent = start_provider({"--silent", "SubscribeSocket"});
    const double lost = library_seconds();
    serving->signal(SIGTERM);
    ASSERT_TRUE(await([&] { return subscribe_calls(*silent) >= 1; })) << silent->errors();
    const double asked = library_seconds();
    ASSERT_TRUE(await([] { return timeouts_logged() >= 1; }));
    const double ended = library_seconds();
    // The attempt began after the loss and was seen after it began; each end
    // is seen a little late, by a poll or more when the machine is busy.
    EXPECT_GE(ended - lost, 25.0);
    EXPECT_LT(ended - asked, 26.0);
    const double waited = ended - asked;

    // The next attempt follows at once; all that is open now is the
    // subscription's wake-up descriptor and the attempt's own connection.
    ASSERT_TRUE(await([&] { return subscribe_calls(*silent) >= 2; })) << silent->errors();
    EXPECT_EQ(harness::open_fd_count(), descriptors + 2);
    EXPECT_EQ(events.disconnects, 1);

    const double stop = library_seconds();
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), TARVIK_OK);
    const double stopping = library_seconds() - stop;
    EXPECT_LT(stopping, 20.0);
    std::printf("[ figures  ] the attempt was seen to wait %.2f s; tarvik_unsubscribe took "
                "%.2f s, abandoning the next one (library clock)\n",
                waited, stopping);

    EXPECT_EQ(harness::open_fd_count(), descriptors);
    EXPECT_EQ(subscribe_calls(*silent), 2);
    EXPECT_EQ(timeouts_logged(), 1u);
    EXPECT_EQ(harness::logs::errors().size(), 1u);
    EXPECT_EQ(events.connects, 1);
    EXPECT_EQ(events.disconnects, 1);
}

#endif

} // namespace
