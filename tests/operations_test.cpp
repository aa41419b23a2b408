// The bridge and the simulator as operators run them: readiness, the status
// line and the watchdog through a notify socket of the test's own (the
// protocol of sd_notify(3), as systemd reads it), and their metrics on the
// listener and in the textfile, which promtool checks, against a real
// mosquitto and the simulated provider on a private bus.
#include "harness.hpp"
#include "heartbeat.hpp"
#include "http.hpp"
#include "mosquitto.hpp"

#include <tarvik_sim/provider.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <ranges>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using harness::Broker;
using harness::Child;
using harness::Subscriber;

constexpr const char *device = "dev7";

// A file that does not exist yet reads as empty text, in which sample() finds nothing, so a
// polling test just tries again.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The value of the sample `series` (name and labels as written) in `text`.
std::optional<double> sample(const std::string &text, const std::string &series) {
    // The space after the series is part of the match: without it a name would also match a longer
    // name that begins with it, or the same name with labels. The strict size check keeps the
    // index of that space inside the line.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    // No value is not the same as 0: a series expected to be 0 has to be written out to match.
    return std::nullopt;
}

// The lines of the counters (the _total samples), which nothing but the
// stream moves.
std::string counters_of(const std::string &text) {
    // Lines that begin with '#' are passed over because help and type lines carry the metric names
    // too. The order of the text is kept, so two results can be compared as strings.
    std::istringstream lines(text);
    std::string counters;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with('#') && line.find("_total") != std::string::npos)
            counters += line + "\n";
    return counters;
}

// The path goes in as "$1" and is not parsed as shell code, whatever characters it holds. With
// exec the status is promtool's own, and 2>&1 brings its complaints into output(). A promtool
// ended by a signal gives -1, which no exit status equals.
std::pair<int, std::string> promtool_check(const std::string &path) {
    Child promtool(
        {"sh", "-c", "exec \"$0\" check metrics <\"$1\" 2>&1", TARVIK_PROMTOOL_PATH, path});
    const int status = promtool.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, promtool.output()};
}

// A wrong status marks the test as failed but still returns the body, so a caller that polls goes
// on and can print what it got.
std::string metrics_of(uint16_t port) {
    const harness::HttpReply reply = harness::http_request(port, "GET", "/metrics");
    EXPECT_EQ(reply.status, 200);
    return reply.body;
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket that keeps
// every state line that arrives, in order.
class NotifySocket {
  public:
    // The path must not exist yet, as bind() fails on a name that is taken. The thread starts
    // last, once the socket is bound: a constructor that throws leaves no thread to join.
    explicit NotifySocket(const std::string &path) : path_(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // One byte less than the field, so that the zeroed address still ends the path with a null
        // byte.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (!socket_ ||
            bind(socket_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
            throw std::system_error(errno, std::generic_category(), "notify socket " + path);
        reader_ = std::thread([this] { read(); });
    }
    // The reader uses the socket, the mutex and the lines, so it is joined before these members
    // go. It sees the flag after at most one poll timeout, even when nothing arrives. The name of
    // the socket stays in the file system.
    ~NotifySocket() {
        shutdown(socket_.get(), SHUT_RDWR);
        stopping_ = true;
        reader_.join();
    }
    const std::string &path() const { return path_; }

    // Every line of every datagram so far ("READY=1", "STATUS=...").
    std::vector<std::string> lines() const {
        // Returns a copy made under the lock, so that callers can search it while the reader goes
        // on appending.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Compares whole lines, so "READY=1" does not count a line that merely contains it.
    std::size_t count(const std::string &line) const {
        const auto all = lines();
        return std::size_t(std::count(all.begin(), all.end(), line));
    }
    // The newest STATUS= text.
    std::string status() const {
        // Searches from the back for the newest one and cuts off the seven characters of
        // "STATUS=". The result is empty when no status has arrived.
        const auto all = lines();
        const auto newest = std::find_if(all.rbegin(), all.rend(), [](const std::string &line) {
            return line.starts_with("STATUS=");
        });
        return newest == all.rend() ? std::string() : newest->substr(7);
    }

  private:
    void read() {
        while (!stopping_) {
            pollfd readable{socket_.get(), POLLIN, 0};
            // The timeout bounds how long the destructor waits for this thread: the flag is looked
            // at again at least every 100 ms or so.
            if (poll(&readable, 1, 100) != 1)
                continue;
            char datagram[4096];
            // One call takes one datagram, and what goes past the buffer is lost, so a message has
            // to fit in 4096 bytes.
            const ssize_t got = recv(socket_.get(), datagram, sizeof datagram, 0);
            if (got <= 0)
                continue;
            std::istringstream text(std::string(datagram, std::size_t(got)));
            // Locked only after the receive, so lines() does not wait for a message to come. The
            // lines of one datagram go in under one lock, so a snapshot holds them together or not
            // at all.
            std::lock_guard lock(mutex_);
            for (std::string line; std::getline(text, line);)
                lines_.push_back(line);
        }
    }
    const std::string path_;
    tarvik_posix::Descriptor socket_{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<bool> stopping_{false};
    // Declared last, after all that the thread uses.
    std::thread reader_;
};

class Operations : public harness::BusTest {
  protected:
    // The base class comes first here and last in TearDown, so the folder lives within what the
    // base sets up.
    void SetUp() override {
        BusTest::SetUp();
        folder = harness::process::make_scratch_folder("metrics");
    }
    void TearDown() override {
        Child({"rm", "-rf", folder}).wait();
        BusTest::TearDown();
    }
    // Runs the bridge through env, which takes the leading NAME=value words as variables for the
    // program after them. env replaces itself with that program, so a signal to the child reaches
    // the bridge and the exit status is the bridge's. The status interval of one second keeps the
    // waits for the status line and the textfile short.
    std::unique_ptr<Child> start_bridge(const Broker &broker, std::vector<std::string> extra,
                                        std::vector<std::string> environment = {}) {
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        for (const std::string &word :
             {harness::bridge_program(), std::string("--broker"), broker.url(),
              std::string("--device-id"), std::string(device), std::string("--status-interval"),
              std::string("1")})
            argv.push_back(word);
        // The options of the test go last, behind the program's name: in front of it env would
        // take them as its own.
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(argv);
    }
    std::string folder;
};

// The moments are computed and handed to alive(), so the test covers 33 seconds without sleeping.
TEST(Heartbeat, AWaitingLoopIsAliveHoweverLongAndABusyOneOnlyWithinItsBound) {
    using tarvik_bridge::Heartbeat;
    const auto interval = 2s;
    const int64_t now = tarvik_posix::monotonic_ns();
    const int64_t later = now + std::chrono::nanoseconds(10s).count();
    Heartbeat beat;
    EXPECT_TRUE(beat.alive(later, interval)) << "waiting from the start";
    beat.busy();
    EXPECT_TRUE(beat.alive(tarvik_posix::monotonic_ns(), interval));
    EXPECT_FALSE(beat.alive(later, interval)) << "busy for 10 s of a 2 s interval";
    // The same moment, 10 s on, that was too late under the 2 s interval is now within the bound
    // of 30 s.
    beat.busy_for(30s);
    EXPECT_TRUE(beat.alive(later, interval)) << "a step with a bound of its own";
    // 33 s is past the bound even with the interval of 2 s added to it.
    EXPECT_FALSE(beat.alive(now + std::chrono::nanoseconds(33s).count(), interval));
    {
        // The step puts the ordinary bound back in place of the 30 s, so 10 s is too long again.
        // Its end, at the closing brace, returns the beat to waiting.
        const Heartbeat::Step step(beat);
        EXPECT_FALSE(beat.alive(later, interval));
    }
    EXPECT_TRUE(beat.alive(later, interval)) << "waiting again after the step";
}

TEST_F(Operations, BothOutputsPassPromtoolAndCountWhatWasPublished) {
    constexpr int frames = 200;
    Broker broker;
    tarvik_sim::Config config;
    config.channels = {3};
    config.stream.message_size = 300;
    // With a limit the totals come to rest at known values: 200 messages of 300 bytes are 60000
    // bytes, sent in about half a second at 400 a second.
    config.stream.frame_limit = frames;
    config.stream.frames_per_second = 400;
    tarvik_sim::Provider provider(config);
    // Subscribed before the bridge starts, so that no early message is missed.
    Subscriber scenes(broker, std::string("tarvik/") + device + "/3/scene");
    harness::ReservedPort port;
    const std::string textfile = folder + "/bridge.prom";
    auto bridge =
        start_bridge(broker, {"--metrics-listen", "127.0.0.1:" + std::to_string(port.port()),
                              "--metrics-textfile", textfile});
    ASSERT_TRUE(scenes.wait_for([](const auto &got) { return got.size() >= frames; }))
        << bridge->errors();

    // The keys are compared as text, so the order of the labels counts as well. For the state of
    // the channel both a 1 and a 0 are expected: the state it is in, and another one that must
    // still be written out.
    const std::map<std::string, double> expected = {
        {R"(tarvik_bridge_messages_total{channel="3"})", frames},
        {R"(tarvik_bridge_received_bytes_total{channel="3"})", frames * 300},
        {R"(tarvik_bridge_published_total{channel="3"})", frames},
        {R"(tarvik_bridge_published_bytes_total{channel="3"})", frames * 300},
        {R"(tarvik_bridge_dropped_total{channel="3"})", 0},
        {R"(tarvik_bridge_queued_messages{channel="3"})", 0},
        {R"(tarvik_bridge_losses_total{channel="3"})", 0},
        {R"(tarvik_bridge_stream_connects_total{channel="3"})", 1},
        {R"(tarvik_bridge_channel_state{channel="3",state="subscribed"})", 1},
        {R"(tarvik_bridge_channel_state{channel="3",state="lost"})", 0},
        {"tarvik_bridge_broker_connected", 1},
        {"tarvik_bridge_broker_connects_total", 1},
        {"tarvik_bridge_status_interval_seconds", 1},
        {std::string(R"(tarvik_bridge_build_info{version=")") + TARVIK_PROJECT_VERSION +
             R"(",library_version=")" + tarvik_version() + "\"}",
         1},
        {R"(tarvik_bridge_device_info{device="dev7"})", 1},
    };
    // A series that is missing gives an empty optional, which equals no number, so it fails even
    // where 0 is expected.
    const auto holds = [&](const std::string &text) {
        return std::all_of(expected.begin(), expected.end(), [&](const auto &entry) {
            return sample(text, entry.first) == entry.second;
        });
    };
    std::string served;
    // The assignment inside the condition keeps the last reply. It is what a failure prints, and
    // after a success it is the very text that the checks below read.
    EXPECT_TRUE(harness::eventually([&] { return holds(served = metrics_of(port.port())); }))
        << served;
    // The textfile catches up at its next write, within a status interval.
    std::string written;
    EXPECT_TRUE(harness::eventually([&] { return holds(written = read_file(textfile)); }))
        << written;
    // Here and below the fallback for a missing series is a value that fails the check: -1 is
    // under 0, 0 is far from the present time, and now_s + 1 is later than now.
    EXPECT_GE(sample(served, R"(tarvik_bridge_last_message_age_seconds{channel="3"})").value_or(-1),
              0);
    const double now_s = double(tarvik_posix::wall_clock_ns()) / 1e9;
    EXPECT_NEAR(sample(served, "tarvik_bridge_metrics_timestamp_seconds").value_or(0), now_s, 60);
    EXPECT_LE(sample(served, "tarvik_bridge_start_time_seconds").value_or(now_s + 1), now_s);

    // promtool_check() reads from a file. The stream is a temporary, closed at the end of this
    // statement, so the text is written out before promtool opens it.
    std::ofstream(folder + "/served.prom") << served;
    for (const std::string &path : {folder + "/served.prom", textfile}) {
        const auto [status, said] = promtool_check(path);
        EXPECT_EQ(status, 0) << path << ": " << said;
    }
}

// Bad requests get their refusal, and the bridge goes on as before: the
// counters of a stream that has ended stay as they were.
TEST_F(Operations, BadRequestsToTheListenerAreRefusedAndChangeNothing) {
    Broker broker;
    tarvik_sim::Config config;
    config.stream.frame_limit = 50;
    config.stream.frames_per_second = 500;
    tarvik_sim::Provider provider(config);
    Subscriber scenes(broker, std::string("tarvik/") + device + "/1/scene");
    harness::ReservedPort port;
    auto bridge =
        start_bridge(broker, {"--metrics-listen", "127.0.0.1:" + std::to_string(port.port())});
    ASSERT_TRUE(scenes.wait_for([](const auto &got) { return got.size() >= 50; }))
        << bridge->errors();
    std::string before;
    // The counts have to be at rest before the bad requests begin, or a late message would look
    // like a change they made. The text that reads 50 becomes the baseline.
    ASSERT_TRUE(harness::eventually([&] {
        before = metrics_of(port.port());
        return sample(before, R"(tarvik_bridge_published_total{channel="1"})") == 50;
    })) << before;

    struct Case {
        const char *method;
        const char *target;
        int status;
    };
    // An unknown target gets 404, and a known one with a method it does not serve gets 405.
    for (const Case &c : {Case{"GET", "/", 404}, Case{"GET", "/metrics/x", 404},
                          Case{"GET", "/etc/passwd", 404}, Case{"POST", "/metrics", 405},
                          Case{"PUT", "/metrics", 405}, Case{"DELETE", "/metrics", 405}}) {
        const harness::HttpReply reply = harness::http_request(port.port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        // A refusal must not carry metrics in its body.
        EXPECT_EQ(reply.body.find("tarvik_bridge"), std::string::npos) << c.method << c.target;
    }
    // A request with a body: its 17 bytes are the 15 of "tarvik_bridge=0" and the line end. The
    // refusal must come for this one too.
    EXPECT_EQ(harness::http_exchange(port.port(), "POST /metrics HTTP/1.0\r\nContent-Length: "
                                                  "17\r\n\r\ntarvik_bridge=0\r\n")
                  .status,
              405);
    // Only the counters are compared, since a timestamp or an age differs between two replies
    // anyway.
    EXPECT_EQ(counters_of(metrics_of(port.port())), counters_of(before));
    EXPECT_EQ(scenes.messages().size(), 50u);
    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0) << bridge->errors();
}

// READY=1 comes once the bridge runs, before it reaches the service; the
// status follows each change; the watchdog is fed while a stream that brings
// nothing keeps every loop waiting, and while the broker is away.
TEST_F(Operations, ReadinessStatusAndWatchdogGoToTheNotifySocket) {
    Broker broker;
    NotifySocket notify(folder + "/notify");
    // Started while no provider is on the bus, so readiness cannot depend on one. The watchdog
    // interval is 1000000 microseconds, one second.
    auto bridge = start_bridge(broker, {"--channel", "1"},
                               {"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=1000000"});
    const std::string broker_part = "; broker " + broker.url();
    ASSERT_TRUE(harness::eventually([&] { return notify.count("READY=1") == 1; }))
        << bridge->errors();
    // One snapshot serves both the search and the line after it; a second call to lines() would
    // return another vector, to which the iterator does not belong.
    const std::vector<std::string> first = notify.lines();
    const auto ready = std::find(first.begin(), first.end(), "READY=1");
    // ready[1] is read below, so there has to be a line after READY=1.
    ASSERT_NE(ready + 1, first.end());
    // The connection to the broker may or may not be up by now, so both texts are right.
    EXPECT_TRUE(ready[1] == "STATUS=channel 1 waiting" + broker_part + " not connected" ||
                ready[1] == "STATUS=channel 1 waiting" + broker_part + " connected")
        << ready[1];

    tarvik_sim::Config config;
    config.stream.enabled = false; // the socket handed out, nothing written
    tarvik_sim::Provider provider(config);
    const std::string idle = "channel 1 subscribed, 0.0 msg/s" + broker_part + " connected";
    EXPECT_TRUE(harness::eventually([&] { return notify.status() == idle; })) << notify.status();
    // Three watchdog intervals of an idle stream, fed all along.
    const std::size_t fed = notify.count("WATCHDOG=1");
    // Counted from where the feeds stood once the status was idle, so those sent during the start
    // do not help. Twelve in three intervals of a second are four to an interval.
    EXPECT_TRUE(harness::eventually([&] { return notify.count("WATCHDOG=1") >= fed + 12; }))
        << notify.count("WATCHDOG=1") - fed;
    EXPECT_EQ(notify.status(), idle);

    // The provider stays, so only the broker's part of the status may change: the channel is still
    // subscribed.
    broker.stop();
    EXPECT_TRUE(harness::eventually([&] {
        return notify.status() ==
               "channel 1 subscribed, 0.0 msg/s" + broker_part + " not connected";
    })) << notify.status();
    const std::size_t fed_away = notify.count("WATCHDOG=1");
    EXPECT_TRUE(harness::eventually([&] { return notify.count("WATCHDOG=1") >= fed_away + 8; }));
    // Enough feeds alone would not show that the bridge found each of its loops alive; its error
    // output must hold no such complaint either.
    EXPECT_EQ(bridge->errors().find("no progress"), std::string::npos) << bridge->errors();
    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0) << bridge->errors();
}

TEST_F(Operations, TheStatusLineCountsManyChannels) {
    Broker broker;
    tarvik_sim::Config config;
    config.channels = {1, 2, 3, 4, 5};
    config.stream.frames_per_second = 20;
    tarvik_sim::Provider provider(config);
    NotifySocket notify(folder + "/notify");
    // No channel is named, and the bridge is expected to take up all five that the provider
    // serves.
    auto bridge = start_bridge(broker, {}, {"NOTIFY_SOCKET=" + notify.path()});
    // The rate varies, so only the text around it is fixed. Five channels at 20 frames make about
    // 100 msg/s, and the space in " 0.0 msg/s" matters: "100.0 msg/s" contains "0.0 msg/s" but not
    // with a space in front.
    EXPECT_TRUE(harness::eventually([&] {
        const std::string status = notify.status();
        return status.starts_with("5 channels, 5 subscribed, ") &&
               status.ends_with(" msg/s; broker " + broker.url() + " connected") &&
               status.find(" 0.0 msg/s") == std::string::npos;
    })) << notify.status();
    // WATCHDOG_USEC is not among the variables handed over here, and without it nothing may be
    // fed.
    EXPECT_EQ(notify.count("WATCHDOG=1"), 0u) << "fed without a watchdog";
}

TEST_F(Operations, AListenerOrTextfileThatCannotWorkEndsTheStartSayingWhy) {
    Broker broker;
    // A port that another socket listens on.
    tarvik_posix::Descriptor taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port is left at 0, so the kernel picks a free one, and getsockname() then tells which.
    // The socket stays open to the end of the test, which keeps the port taken while the bridge
    // tries it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(listen(taken.get(), 1), 0);
    ASSERT_EQ(getsockname(taken.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string said;
    };
    // Status 1 is for options that are well formed but cannot be carried out on this machine, 2
    // for options that are wrong in themselves: a host name in place of an address, a port one
    // past 65535, an empty file name.
    const Case cases[] = {
        {{"--metrics-listen", in_use},
         1,
         "cannot listen on " + in_use + ": Address already in use"},
        {{"--metrics-textfile", folder + "/missing/bridge.prom"},
         1,
         "cannot write " + folder + "/missing/bridge.prom"},
        {{"--metrics-listen", "example.com:9101"}, 2, "invalid --metrics-listen"},
        {{"--metrics-listen", "127.0.0.1:65536"}, 2, "invalid --metrics-listen"},
        {{"--metrics-textfile="}, 2, "--metrics-textfile needs a file name"},
    };
    for (const Case &c : cases) {
        NotifySocket notify(folder + "/notify");
        auto bridge = start_bridge(broker, c.options, {"NOTIFY_SOCKET=" + notify.path()});
        EXPECT_EQ(exit_code(*bridge), c.status) << c.options[0];
        EXPECT_NE(bridge->errors().find(c.said), std::string::npos) << bridge->errors();
        // A start that fails must not have told the service manager that it was ready.
        EXPECT_EQ(notify.count("READY=1"), 0u) << c.options[0];
        // Closing a bound socket does not remove its name, and the next case binds the same path,
        // which would fail if the file were still there.
        unlink(notify.path().c_str());
    }
}

// Needs no bus, as each case ends at its options. 3601 is one past the largest interval and 0 is
// below the smallest; the first case has a good interval but no textfile to use it for.
TEST(SimulatorMetricsOptions, AreCheckedBeforeAnythingIsServed) {
    struct Case {
        std::vector<std::string> options;
        std::string said;
    };
    const Case cases[] = {
        {{"--metrics-interval", "5"}, "--metrics-interval needs --metrics-textfile"},
        {{"--metrics-textfile", "/tmp/x.prom", "--metrics-interval", "3601"},
         "invalid --metrics-interval '3601': at most 3600 seconds"},
        {{"--metrics-textfile", "/tmp/x.prom", "--metrics-interval", "0"},
         "invalid --metrics-interval"},
        {{"--metrics-listen", "example.com:9102"}, "invalid --metrics-listen"},
        {{"--metrics-textfile="}, "--metrics-textfile needs a file name"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{harness::sim_program()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Child sim(argv);
        EXPECT_EQ(exit_code(sim), 2) << c.options[0];
        EXPECT_NE(sim.errors().find(c.said), std::string::npos) << sim.errors();
    }
}

// The simulator's sessions, clients and refusals, on both outputs.
TEST_F(Operations, TheSimulatorCountsSessionsClientsAndRefusals) {
    harness::ReservedPort port;
    const std::string textfile = folder + "/sim.prom";
    // One session at most and channel 1 alone: this sets up both refusals below, a second
    // subscriber and a channel that is not served.
    Child sim({harness::sim_program(), "--channels", "1", "--rate", "50", "--max-sessions", "1",
               "--metrics-listen", std::to_string(port.port()), "--metrics-textfile", textfile,
               "--metrics-interval", "0.2"});
    ASSERT_TRUE(sim.wait_for_output("ready")) << sim.errors();
    harness::Collector streaming(1, 3);
    streaming.client.subscribe();
    // The first session must hold the only place before the next client asks, or the refusal could
    // fall on the wrong one.
    ASSERT_TRUE(streaming.wait_for(3));
    harness::Collector refused(1, 3);
    EXPECT_THROW(refused.client.subscribe(), tarvik::Error);
    harness::Collector unlisted(9, 3);
    EXPECT_THROW(unlisted.client.subscribe(), tarvik::Error);

    // Three calls were made, one granted and two refused for different reasons. The refused
    // clients count as calls but not as sessions or clients.
    const std::map<std::string, double> expected = {
        {"tarvik_sim_sessions", 1},
        {"tarvik_sim_clients", 1},
        {"tarvik_sim_sessions_opened_total", 1},
        {R"(tarvik_sim_refusals_total{reason="invalid_channel"})", 1},
        {R"(tarvik_sim_refusals_total{reason="limits_exceeded"})", 1},
        {R"(tarvik_sim_refusals_total{reason="fault"})", 0},
        {R"(tarvik_sim_calls_total{method="SubscribeSocket"})", 3},
    };
    const auto holds = [&](const std::string &text) {
        for (const auto &[series, value] : expected)
            if (sample(text, series) != value)
                return false;
        // Frames go on being written at 50 a second, so this one has a lower bound and not an
        // exact value.
        return sample(text, "tarvik_sim_frames_written_total").value_or(0) >= 3;
    };
    std::string served, written;
    EXPECT_TRUE(harness::eventually([&] { return holds(served = metrics_of(port.port())); }))
        << served;
    EXPECT_TRUE(harness::eventually([&] { return holds(written = read_file(textfile)); }))
        << written;
    std::ofstream(folder + "/served.prom") << served;
    for (const std::string &path : {folder + "/served.prom", textfile}) {
        const auto [status, said] = promtool_check(path);
        EXPECT_EQ(status, 0) << path << ": " << said;
    }
    // The gauge of open sessions must fall back to 0, unlike the count of opened ones, which is a
    // total.
    streaming.client.unsubscribe();
    EXPECT_TRUE(harness::eventually(
        [&] { return sample(metrics_of(port.port()), "tarvik_sim_sessions") == 0; }));
    EXPECT_EQ(harness::http_request(port.port(), "POST", "/metrics").status, 405);
    sim.signal(SIGTERM);
    EXPECT_EQ(exit_code(sim), 0) << sim.errors();
}

} // namespace
