// tarvik-bridge and tarvik-sim --from-mqtt against a real mosquitto broker
// that each test starts on a loopback port of its own, with the simulated
// provider on a private bus.
#include "harness.hpp"
#include "mosquitto.hpp"
#include "tarvik_mqtt/scene_header.hpp"
#include <tarvik_json/json.hpp>
#include <tarvik_posix/descriptor.hpp>

#include <tarvik_sim/provider.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using harness::Broker;
using harness::BrokerOptions;
using harness::Child;
using harness::Received;
using harness::Subscriber;

constexpr const char *device = "dev7";

std::unique_ptr<Child> start_bridge(const Broker &broker, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{
        harness::bridge_program(), "--broker", broker.url(), "--device-id", device,
        "--status-interval",       "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv);
}

std::vector<Received> on_topic(const std::vector<Received> &messages, const std::string &topic) {
    std::vector<Received> selected;
    for (const Received &message : messages)
        if (message.topic == topic)
            selected.push_back(message);
    return selected;
}

std::string text_of(const Received &message) {
    return std::string(message.payload.begin(), message.payload.end());
}

// A top-level counter of a status message; they follow the channel list.
uint64_t counter(const std::string &status, const std::string &name) {
    const std::size_t at = status.rfind("\"" + name + "\":");
    if (at == std::string::npos)
        return UINT64_MAX;
    return std::stoull(status.substr(at + name.size() + 3));
}

std::string scene_topic(int channel) {
    return std::string("tarvik/") + device + "/" + std::to_string(channel) + "/scene";
}
const std::string status_topic = std::string("tarvik/") + device + "/status";

// The sim's sequence numbers of the scene messages, in arrival order; fails
// the test for a message that is not intact.
std::vector<uint64_t> sim_sequences(const std::vector<Received> &scenes) {
    std::vector<uint64_t> sequences;
    for (const Received &message : scenes) {
        const std::optional<uint64_t> sequence = tarvik_sim::verify_message(message.payload.data());
        EXPECT_TRUE(sequence &&
                    tarvik_sim::message_size(message.payload.data()) == message.payload.size())
            << "a scene message arrived damaged";
        if (sequence)
            sequences.push_back(*sequence);
    }
    return sequences;
}

using tarvik_json::Value;

// The newest status that `want` holds for, among those that arrived after
// the first `after`; nothing when none comes within the timeout.
std::optional<Value> wait_status(const Subscriber &statuses,
                                 const std::function<bool(const Value &)> &want,
                                 std::size_t after = 0,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::optional<Value> found;
    statuses.wait_for(
        [&](const std::vector<Received> &got) {
            for (std::size_t i = got.size(); i-- > after;) {
                const Value status = tarvik_json::parse(text_of(got[i]));
                if (want(status)) {
                    found = status;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

const Value &first_channel(const Value &status) {
    return status["channels"].items.at(0);
}

bool channel_state(const Value &status, const char *state) {
    return status.has("channels") && !status["channels"].items.empty() &&
           first_channel(status)["state"].text == state;
}

// A loopback port that completes no TCP handshake (its one-place accept
// queue is full and never served), or one that completes it and never
// answers: a broker address that black-holes the bridge either way.
class SilentPort {
  public:
    explicit SilentPort(bool drop_syns) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener_ ||
            bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
            listen(listener_.get(), 0) < 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &length) < 0)
            throw std::system_error(errno, std::generic_category(), "silent port");
        port_ = ntohs(address.sin_port);
        if (drop_syns) {
            // Backlog 0 holds one connection: this one fills it.
            filler_ = tarvik_posix::Descriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (connect(filler_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
                throw std::system_error(errno, std::generic_category(), "silent port filler");
        }
    }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  private:
    tarvik_posix::Descriptor listener_{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    tarvik_posix::Descriptor filler_;
    uint16_t port_ = 0;
};

// The bridge under test is built as this test is: with glibc's allocator,
// or with a sanitizer's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool glibc_allocates = false;
#else
constexpr bool glibc_allocates = true;
#endif

// Runs programs with "localhost" at both loopback addresses whatever the
// machine's /etc/hosts says (Debian's has both, a container's often
// 127.0.0.1 alone): a hosts file of the test's own, through
// tarvik-with-hosts and the C library's own resolver.
class BothLoopbacks {
  public:
    explicit BothLoopbacks(const std::string &folder) : hosts_(folder + "/hosts") {
        std::ofstream(hosts_) << "127.0.0.1 localhost\n::1 localhost\n";
        Child probe(command({"getent", "ahosts", "localhost"}));
        if (exit_code(probe) != 0) {
            unavailable_ = probe.errors();
            return;
        }
        std::istringstream lines(probe.output());
        for (std::string address, kind, rest;
             lines >> address >> kind && std::getline(lines, rest);)
            if (kind == "STREAM")
                order_.push_back(address);
    }
    std::vector<std::string> command(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {TARVIK_WITH_HOSTS_PATH, hosts_});
        return argv;
    }
    // Why programs cannot be run so (no user namespaces), or "".
    const std::string &unavailable() const { return unavailable_; }
    // The addresses of localhost for them, in the resolver's order.
    const std::vector<std::string> &order() const { return order_; }

  private:
    std::string hosts_;
    std::string unavailable_;
    std::vector<std::string> order_;
};

// "[::1]:1883" or "127.0.0.1:1883", as the logs write an address.
std::string address_text(const std::string &address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

class BridgeStream : public harness::BusTest, public ::testing::WithParamInterface<int> {};

// Both framings: the payload of each message is the buffer that the
// library delivered, with its format and the bridge's sequence number.
TEST_P(BridgeStream, EveryMessageArrivesIntactAndInOrderWithClassesAndStatusRetained) {
    const int format = GetParam();
    constexpr int frames = 400;
    Broker broker;
    tarvik_sim::Config config;
    config.channels = {3};
    config.classifications = {{0, "unknown"}, {2, "person \"walking\", slow"}};
    config.stream.message_size = 300;
    config.stream.frame_limit = frames;
    config.stream.frames_per_second = 400;
    std::mutex log_mutex;
    std::string provider_log;
    config.log = [&](const std::string &line) {
        std::lock_guard lock(log_mutex);
        provider_log += line + "\n";
    };
    tarvik_sim::Provider provider(config);
    Subscriber scenes(broker, scene_topic(3));
    // Each framing with two of the content options, so that all four are asked for.
    const bool first_two = format == 2;
    auto bridge = start_bridge(broker, {"--format", std::to_string(format), "--channel", "3",
                                        first_two ? "--bounding-box" : "--velocity",
                                        first_two ? "--polygon" : "--raw"});

    ASSERT_TRUE(scenes.wait_for([](const auto &got) { return got.size() >= frames; }))
        << scenes.messages().size() << " of " << frames << "; bridge: " << bridge->errors();
    const std::vector<Received> got = scenes.messages();
    ASSERT_EQ(got.size(), std::size_t(frames));
    const std::vector<uint64_t> sequences = sim_sequences(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(sequences.at(i), i);
        ASSERT_EQ(got[i].sequence, std::to_string(i));
        ASSERT_EQ(got[i].data_format, std::to_string(format));
    }
    {
        const std::string bool_text[] = {"false", "true"};
        std::lock_guard lock(log_mutex);
        EXPECT_NE(provider_log.find("SubscribeSocket data_format=" + std::to_string(format) +
                                    " channel=3 BOUNDINGBOX_ENABLED=" + bool_text[first_two] +
                                    " POLYGON_ENABLED=" + bool_text[first_two] +
                                    " VELOCITY_ENABLED=" + bool_text[!first_two] +
                                    " RAW_ENABLED=" + bool_text[!first_two]),
                  std::string::npos)
            << provider_log;
    }

    // A subscriber that comes later gets the retained table and status; the
    // retained status may still be one from before the last message, and the
    // next refresh counts them all.
    Subscriber late(broker, std::string("tarvik/") + device + "/#", 0, "late-subscriber");
    ASSERT_TRUE(late.wait_for([](const auto &messages) {
        const auto statuses = on_topic(messages, status_topic);
        return !on_topic(messages, std::string("tarvik/") + device + "/3/classes").empty() &&
               !statuses.empty() &&
               counter(text_of(statuses.back()), "messages") == uint64_t(frames);
    })) << on_topic(late.messages(), status_topic).size()
        << " statuses";
    const auto messages = late.messages();
    EXPECT_EQ(text_of(on_topic(messages, std::string("tarvik/") + device + "/3/classes").front()),
              R"({"channel":3,"classes":[{"id":0,"name":"unknown"},)"
              R"({"id":2,"name":"person \"walking\", slow"}]})");
    const std::string status = text_of(on_topic(messages, status_topic).back());
    EXPECT_NE(status.find("\"state\":\"online\""), std::string::npos) << status;
    EXPECT_EQ(counter(status, "messages"), uint64_t(frames)) << status;
    EXPECT_EQ(counter(status, "bytes"), uint64_t(frames) * 300) << status;
    EXPECT_EQ(counter(status, "dropped"), 0u) << status;
}

INSTANTIATE_TEST_SUITE_P(Formats, BridgeStream, ::testing::Values(2, 3));

class BridgeStop : public harness::BusTest {};

TEST_F(BridgeStop, SigtermPublishesOfflineAndReleasesTheSessionsKillLeavesTheWill) {
    Broker broker;
    tarvik_sim::Config config;
    config.channels = {1, 2};
    config.stream.frames_per_second = 50;
    tarvik_sim::Provider provider(config);
    Subscriber status(broker, status_topic);

    for (const int signo : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGKILL");
        // This bridge's own online status, not the last word of the one before.
        const std::size_t earlier = status.messages().size();
        auto bridge = start_bridge(broker);
        ASSERT_TRUE(provider.wait_for_open_streams(2));
        ASSERT_TRUE(status.wait_for([&](const auto &got) {
            if (got.size() <= earlier)
                return false;
            const std::string last = text_of(got.back());
            return last.find("\"state\":\"online\"") != std::string::npos &&
                   last.find("\"subscribed\"") != std::string::npos;
        }));
        const std::size_t before = status.messages().size();
        bridge->signal(signo);
        const int code = exit_code(*bridge);
        ASSERT_TRUE(status.wait_for([&](const auto &got) {
            return got.size() > before &&
                   text_of(got.back()).find("\"offline\"") != std::string::npos;
        })) << bridge->errors();
        const std::string last = text_of(status.messages().back());
        if (signo == SIGTERM) {
            EXPECT_EQ(code, 0) << bridge->errors();
            // The bridge's own last word, with its counters, not the will.
            EXPECT_NE(last.find("\"messages\":"), std::string::npos) << last;
            EXPECT_TRUE(provider.wait_for_open_streams(0));
            EXPECT_EQ(provider.unsubscribe_calls().size(), 2u);
        } else {
            EXPECT_EQ(code, 128 + SIGKILL);
            EXPECT_NE(last.find("\"reason\":\"connection lost\""), std::string::npos) << last;
        }
    }
}

class BridgeFaults : public harness::BusTest {};

// The broker goes away for a while mid-stream. The queue holds 50 messages,
// which arrive once it is back; what it could not hold is counted as
// dropped, and nothing else is missing.
TEST_F(BridgeFaults, BrokerRestartedMidStreamLosesOnlyWhatIsCountedAsDropped) {
    constexpr int frames = 2000;
    BrokerOptions options;
    options.persistence = true;
    Broker broker(options);
    tarvik_sim::Config config;
    config.stream.frame_limit = frames;
    config.stream.frames_per_second = 250;
    tarvik_sim::Provider provider(config);
    auto subscriber = std::make_unique<Subscriber>(broker, scene_topic(1), 600, "kept-session");
    auto bridge = start_bridge(broker, {"--queue", "50", "--qos", "1"});

    ASSERT_TRUE(subscriber->wait_for([](const auto &got) { return got.size() >= 100; }));
    broker.stop();
    // Away for as many frames as 1.5 s of the stream, counted at the provider
    // rather than on the clock: the queue overflows by as much however slow
    // the machine.
    const uint64_t absent_from = provider.frames_written();
    constexpr uint64_t frames_while_away = 375;
    ASSERT_TRUE(harness::eventually(
        [&] { return provider.frames_written() >= absent_from + frames_while_away; }, 30s));
    broker.start();
    ASSERT_TRUE(provider.wait_for_calls(tarvik_sim::Method::subscribe_socket, 1));
    // The stream ends; the bridge's status tells what it dropped.
    std::string status;
    Subscriber status_watch(broker, status_topic, 0, "status-watch");
    ASSERT_TRUE(status_watch.wait_for(
        [&](const auto &got) {
            if (got.empty())
                return false;
            status = text_of(got.back());
            return counter(status, "messages") == uint64_t(frames) &&
                   counter(status, "published") + counter(status, "dropped") == uint64_t(frames);
        },
        30s))
        << status << "\n"
        << bridge->errors();
    const uint64_t dropped = counter(status, "dropped");
    ASSERT_TRUE(subscriber->wait_for(
        [&](const auto &got) {
            const std::vector<uint64_t> arrived = sim_sequences(got);
            return std::set<uint64_t>(arrived.begin(), arrived.end()).size() >= frames - dropped;
        },
        20s));
    const std::vector<uint64_t> sequences = sim_sequences(subscriber->messages());
    const std::set<uint64_t> distinct(sequences.begin(), sequences.end());
    // QoS 1 resends the messages that were in flight when the broker went;
    // they keep their order among themselves, but new messages may pass
    // them (MQTT orders resends only among themselves). So only those of one
    // in-flight window, libmosquitto's 20, may come out of turn; every other
    // message arrives in order.
    constexpr uint64_t in_flight_window = 20;
    std::set<uint64_t> out_of_turn;
    uint64_t highest = 0;
    for (const uint64_t sequence : sequences) {
        if (sequence < highest)
            out_of_turn.insert(sequence);
        highest = std::max(highest, sequence);
    }
    if (!out_of_turn.empty()) {
        EXPECT_LT(*out_of_turn.rbegin() - *out_of_turn.begin(), in_flight_window)
            << out_of_turn.size() << " out of turn, from " << *out_of_turn.begin();
    }
    EXPECT_GT(dropped, 0u) << status;
    EXPECT_EQ(distinct.size() + dropped, std::size_t(frames)) << status;
    EXPECT_GE(counter(status, "broker_reconnects"), 1u) << status;
    std::printf("broker restart: %d sent, %zu received (%zu with redeliveries, %zu out of turn), "
                "%llu dropped and counted, %zu missing besides\n",
                frames, distinct.size(), sequences.size(), out_of_turn.size(),
                (unsigned long long)dropped, frames - distinct.size() - std::size_t(dropped));
}

// The provider goes away and comes back; the bridge's subscription follows
// it. Both sessions' messages arrive, the bridge's sequence runs on.
TEST_F(BridgeFaults, ProviderRestartedAndAbsentAtTheStartIsWaitedFor) {
    constexpr int first = 100;
    constexpr int second = 150;
    Broker broker;
    Subscriber scenes(broker, scene_topic(1));
    // Started before the provider exists.
    auto bridge = start_bridge(broker);
    ASSERT_TRUE(bridge->wait_for_errors("waiting for the service")) << bridge->errors();
    tarvik_sim::Config config;
    config.stream.frame_limit = first;
    config.stream.frames_per_second = 500;
    auto provider = std::make_unique<tarvik_sim::Provider>(config);
    ASSERT_TRUE(scenes.wait_for([](const auto &got) { return got.size() >= first; }))
        << bridge->errors();
    provider.reset();
    ASSERT_TRUE(bridge->wait_for_errors("stream lost, reconnecting")) << bridge->errors();
    config.stream.frame_limit = second;
    provider = std::make_unique<tarvik_sim::Provider>(config);
    ASSERT_TRUE(scenes.wait_for([](const auto &got) { return got.size() >= first + second; }))
        << bridge->errors();

    const std::vector<Received> got = scenes.messages();
    ASSERT_EQ(got.size(), std::size_t(first + second));
    const std::vector<uint64_t> sequences = sim_sequences(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(sequences[i], i < first ? i : i - first);
        EXPECT_EQ(got[i].sequence, std::to_string(i));
    }
    Subscriber status_watch(broker, status_topic, 0, "status-watch");
    std::string status;
    ASSERT_TRUE(status_watch.wait_for([&](const auto &messages) {
        if (messages.empty())
            return false;
        status = text_of(messages.back());
        return counter(status, "messages") == uint64_t(first + second);
    }));
    EXPECT_GE(counter(status, "losses"), 1u) << status;
    EXPECT_GE(counter(status, "service_reconnects"), 1u) << status;
    EXPECT_EQ(counter(status, "dropped"), 0u) << status;
    std::printf("provider restart: %d sent, %zu received, %llu dropped, %llu losses counted\n",
                first + second, got.size(), (unsigned long long)counter(status, "dropped"),
                (unsigned long long)counter(status, "losses"));
}

class BridgeStatus : public harness::BusTest {};

// Refused, subscribed, lost in an outage, subscribed again: the status says
// which, why, since when, how fast and how long ago the last message came.
TEST_F(BridgeStatus, ChannelStatesFollowARefusalAndAnOutageWithReasonRatesAndAge) {
    Broker broker;
    Subscriber statuses(broker, status_topic);
    tarvik_sim::Config config;
    config.channels = {4};
    config.stream.frames_per_second = 100;
    config.stream.message_size = 500;
    auto provider = std::make_unique<tarvik_sim::Provider>(config);
    provider->set_fault(tarvik_sim::Method::subscribe_socket,
                        tarvik_sim::Fault::error("com.ostrel.Plenvora1.Error.UnknownService",
                                                 "the radar is warming up"));
    auto bridge = start_bridge(broker, {"--channel", "4"});

    const auto waiting = wait_status(statuses, [](const Value &status) {
        return channel_state(status, "waiting") &&
               first_channel(status)["reason"].text ==
                   "com.ostrel.Plenvora1.Error.UnknownService: the radar is warming up";
    });
    ASSERT_TRUE(waiting) << bridge->errors();
    EXPECT_EQ((*waiting)["state"].text, "online");
    EXPECT_EQ((*waiting)["service"].text, "waiting");
    EXPECT_EQ((*waiting)["broker"].text, broker.url());
    EXPECT_EQ((*waiting)["mqtt_version"].text, "5");
    EXPECT_EQ((*waiting)["library"].text, tarvik_version());
    EXPECT_EQ((*waiting)["status_interval_s"].whole(), 1);
    EXPECT_EQ(first_channel(*waiting)["last_message_age_s"].kind, Value::Kind::null);
    EXPECT_EQ(first_channel(*waiting)["messages"].whole(), 0);

    provider->clear_fault(tarvik_sim::Method::subscribe_socket);
    // A full interval of streaming gives a rate.
    const auto streaming = wait_status(statuses, [](const Value &status) {
        return channel_state(status, "subscribed") &&
               first_channel(status)["messages_per_s"].number > 10;
    });
    ASSERT_TRUE(streaming) << bridge->errors();
    const Value &live = first_channel(*streaming);
    EXPECT_EQ(live["reason"].kind, Value::Kind::null);
    EXPECT_NEAR(live["bytes_per_s"].number, live["messages_per_s"].number * 500, 1);
    EXPECT_LT(live["last_message_age_s"].number, 0.5);
    EXPECT_GT((*streaming)["uptime_s"].number, 0);
    EXPECT_EQ((*streaming)["service"].text, "subscribed");
    // Online since the broker took the bridge, whatever its channels did
    // since: ISO times of one width, so their text compares as the times do.
    EXPECT_EQ((*streaming)["since"].text, (*waiting)["since"].text);
    EXPECT_LE((*waiting)["since"].text, (*waiting)["time"].text);

    provider.reset();
    const auto lost = wait_status(statuses, [](const Value &status) {
        return channel_state(status, "lost") && first_channel(status)["since_s"].number > 1 &&
               first_channel(status)["messages_per_s"].number == 0;
    });
    ASSERT_TRUE(lost) << bridge->errors();
    const Value &away = first_channel(*lost);
    // The stream's end, then each failed attempt to take it again.
    EXPECT_NE(away["reason"].text.find("com.ostrel.Plenvora1"), std::string::npos)
        << away["reason"].text;
    EXPECT_GE(away["failed_attempts"].whole(), 1);
    EXPECT_EQ(away["losses"].whole(), 1);
    EXPECT_GT(away["last_message_age_s"].number, 1);
    EXPECT_EQ((*lost)["service"].text, "waiting");

    provider = std::make_unique<tarvik_sim::Provider>(config);
    const auto back = wait_status(statuses, [&](const Value &status) {
        return channel_state(status, "subscribed") &&
               first_channel(status)["messages"].whole() > away["messages"].whole();
    });
    ASSERT_TRUE(back) << bridge->errors();
    EXPECT_EQ((*back)["service_reconnects"].whole(), 1);

    const std::size_t before = statuses.messages().size();
    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0);
    const auto last = wait_status(
        statuses, [](const Value &status) { return status["state"].text == "offline"; }, before);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["reason"].text, "stopped");
    EXPECT_GE((*last)["since"].text, (*back)["time"].text);
    EXPECT_LE((*last)["since"].text, (*last)["time"].text);
    EXPECT_GE((*last)["messages"].whole(), first_channel(*back)["messages"].whole());
}

// The stream connects and brings its first message before tarvik_subscribe()
// returns, as the scheduler lets it now and then and a preloaded library
// makes it do every time: the channel stays subscribed rather than being set
// back to waiting by the call's return, which no connect would then undo.
TEST_F(BridgeStatus, AStreamConnectedBeforeTheSubscribeReturnsStaysSubscribed) {
    Broker broker;
    Subscriber statuses(broker, status_topic);
    tarvik_sim::Config config;
    config.stream.frames_per_second = 100;
    tarvik_sim::Provider provider(config);
    const std::string sanitizer_options = harness::environment("ASAN_OPTIONS").value_or("");
    // The sanitizer's runtime insists on coming first; the preloaded library
    // allocates nothing.
    Child bridge({"/usr/bin/env", std::string("LD_PRELOAD=") + TARVIK_HOLD_SUBSCRIBE_PATH,
                  "ASAN_OPTIONS=" + sanitizer_options + ":verify_asan_link_order=0",
                  harness::bridge_program(), "--broker", broker.url(), "--device-id", device,
                  "--status-interval", "1"});
    ASSERT_TRUE(bridge.wait_for_errors("subscribed to 1 channel")) << bridge.errors();
    // No status made before the call returned counts more messages than the
    // provider has written by now.
    const int64_t written = int64_t(provider.frames_written());
    const auto later = wait_status(statuses, [&](const Value &status) {
        return status.has("channels") && !status["channels"].items.empty() &&
               first_channel(status)["messages"].whole() > written;
    });
    ASSERT_TRUE(later) << bridge.errors();
    EXPECT_EQ(first_channel(*later)["state"].text, "subscribed");
    EXPECT_EQ((*later)["service"].text, "subscribed");
}

// Whatever the broker or the provider does, SIGTERM ends the bridge within
// 5 s; the offline status goes out whenever the broker is there to take it.
TEST_F(BridgeStop, EndsWithinFiveSecondsAgainstSilentBrokersAndASilentProvider) {
    Broker broker;
    Subscriber statuses(broker, status_topic);
    const struct {
        const char *name;
        std::optional<bool> silent_broker_drops_syns; // nothing: the real broker
        std::optional<tarvik_sim::Method> silent_method;
        bool channel_given = true; // else the bridge asks for the channel list
        // Once the bridge is online, the broker holds the connection and
        // answers nothing: neither the queues, nor the offline status, nor
        // the DISCONNECT are acknowledged, and each step ends at its bound.
        bool broker_freezes = false;
    } cases[] = {
        {"a broker address that drops every SYN", true, {}},
        {"a broker that never answers CONNECT", false, {}},
        {"a provider that never answers the release", {}, tarvik_sim::Method::unsubscribe_socket},
        {"a provider that never answers the subscription",
         {},
         tarvik_sim::Method::subscribe_socket},
        {"a provider that never answers the channel list",
         {},
         tarvik_sim::Method::get_supported_channels,
         false},
        {"a provider that never answers the classes",
         {},
         tarvik_sim::Method::get_object_classifications},
        // Last: what the frozen broker was sent may still come out after it.
        {"a broker that freezes once it took the connection", {}, {}, true, true},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        tarvik_sim::Config config;
        config.stream.frames_per_second = 50;
        tarvik_sim::Provider provider(config);
        std::optional<SilentPort> silent;
        if (test.silent_broker_drops_syns)
            silent.emplace(*test.silent_broker_drops_syns);
        // Silent from the start: the bridge is stopped in the call; the
        // release is silenced once the stream runs.
        const bool silent_at_start =
            test.silent_method && *test.silent_method != tarvik_sim::Method::unsubscribe_socket;
        if (silent_at_start)
            provider.set_fault(*test.silent_method, tarvik_sim::Fault::silence());
        const std::size_t before = statuses.messages().size();
        std::vector<std::string> arguments{harness::bridge_program(),
                                           "--broker",
                                           silent ? silent->url() : broker.url(),
                                           "--device-id",
                                           device,
                                           "--status-interval",
                                           "1"};
        if (test.channel_given)
            arguments.insert(arguments.end(), {"-c", "1"});
        auto bridge = std::make_unique<Child>(arguments);
        if (silent_at_start) {
            ASSERT_TRUE(provider.wait_for_calls(*test.silent_method, 1));
            ASSERT_TRUE(statuses.wait_for([&](const auto &got) { return got.size() > before; }));
        } else {
            ASSERT_TRUE(provider.wait_for_open_streams(1));
        }
        if (!silent) {
            ASSERT_TRUE(wait_status(
                statuses, [](const Value &status) { return status["state"].text == "online"; },
                before));
        }
        if (test.silent_method == tarvik_sim::Method::unsubscribe_socket)
            provider.set_fault(*test.silent_method, tarvik_sim::Fault::silence());
        if (test.broker_freezes)
            broker.freeze();
        const std::size_t online = statuses.messages().size();
        const auto [seconds, code] = timed_stop(*bridge);
        broker.thaw();
        EXPECT_LT(seconds, 5.0) << bridge->errors();
        EXPECT_EQ(code, 0) << bridge->errors();
        if (!silent && !test.broker_freezes) {
            const auto last = wait_status(
                statuses, [](const Value &status) { return status["state"].text == "offline"; },
                online);
            ASSERT_TRUE(last) << bridge->errors();
            EXPECT_EQ((*last)["reason"].text, "stopped");
        }
        std::printf("%s: stopped in %.2f s\n", test.name, seconds);
    }
}

// With the broker away the stop does not wait for the queues, which only the
// broker could empty: it ends well before the share of its 4 s bound that a
// broker which takes messages gets (3.2 s), and says what it left.
TEST_F(BridgeStop, WithTheBrokerAwayTheQueuesAreLeftAtOnce) {
    Broker broker;
    Subscriber statuses(broker, status_topic);
    tarvik_sim::Config config;
    config.stream.frames_per_second = 100;
    tarvik_sim::Provider provider(config);
    auto bridge = start_bridge(broker, {"-c", "1"});
    ASSERT_TRUE(wait_status(statuses, [](const Value &status) {
        return channel_state(status, "subscribed") && status["published"].whole() > 0;
    })) << bridge->errors();
    broker.stop();
    ASSERT_TRUE(bridge->wait_for_errors("trying again")) << bridge->errors();
    // Frames that come once the bridge knows the broker gone wait in its
    // queue.
    const uint64_t gone_at = provider.frames_written();
    ASSERT_TRUE(
        harness::eventually([&] { return provider.frames_written() >= gone_at + 20; }, 30s));
    const auto [seconds, code] = timed_stop(*bridge);
    EXPECT_EQ(code, 0) << bridge->errors();
    EXPECT_NE(bridge->errors().find("messages left unsent at the stop"), std::string::npos)
        << bridge->errors();
    EXPECT_LT(seconds, 3.0) << bridge->errors();
    std::printf("stopped with the broker away in %.2f s\n", seconds);
}

// A provider that never answers the release: each channel's release runs
// out within the bridge's bound, the library says so, and the bridge still
// ends by itself with its own offline status, not the will.
TEST_F(BridgeStop, ReleasesThatRunOutAreLoggedAndTheBridgeEndsCleanly) {
    Broker broker;
    Subscriber statuses(broker, status_topic);
    tarvik_sim::Config config;
    config.channels = {1, 2};
    config.stream.frames_per_second = 50;
    tarvik_sim::Provider provider(config);
    auto bridge = start_bridge(broker);
    ASSERT_TRUE(provider.wait_for_open_streams(2));
    ASSERT_TRUE(wait_status(statuses, [](const Value &status) {
        return status["state"].text == "online" && status["service"].text == "subscribed";
    }));
    provider.set_fault(tarvik_sim::Method::unsubscribe_socket, tarvik_sim::Fault::silence());
    const std::size_t online = statuses.messages().size();
    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0) << bridge->errors();
    const std::string errors = bridge->errors();
    const std::string ran_out = "Failed to UnsubscribeSocket at com.ostrel.Plenvora1: "
                                "[org.freedesktop.DBus.Error.Timeout] no answer within ";
    std::size_t logged = 0;
    for (std::size_t at = errors.find(ran_out); at != std::string::npos;
         at = errors.find(ran_out, at + 1))
        ++logged;
    EXPECT_EQ(logged, 2u) << errors;
    EXPECT_NE(errors.find("1500 ms"), std::string::npos) << errors;
    EXPECT_EQ(provider.unsubscribe_calls().size(), 2u);
    const auto last = wait_status(
        statuses, [](const Value &status) { return status["state"].text == "offline"; }, online);
    ASSERT_TRUE(last) << errors;
    EXPECT_EQ((*last)["reason"].text, "stopped");
}

// 1 MiB frames while the broker holds the connection and answers nothing:
// the bridge stays within its byte bound, counts what it drops, and sends
// the rest once the broker answers again.
TEST_F(BridgeFaults, BytesQueuedStayBoundedWhileTheBrokerIsFrozen) {
    constexpr uint32_t frame = 1 << 20;
    constexpr std::size_t bound = std::size_t{8} << 20;
    Broker broker;
    Subscriber statuses(broker, status_topic);
    tarvik_sim::Config config;
    config.stream.message_size = frame;
    config.stream.frames_per_second = 40;
    tarvik_sim::Provider provider(config);
    auto bridge = start_bridge(broker, {"--queue-bytes", "8M", "--queue", "1000"});
    ASSERT_TRUE(wait_status(statuses, [](const Value &status) {
        return channel_state(status, "subscribed") && status["published"].whole() > 5;
    })) << bridge->errors();

    broker.freeze();
    const uint64_t frozen_at = provider.frames_written();
    // 120 MiB pass while the broker answers nothing.
    ASSERT_TRUE(
        harness::eventually([&] { return provider.frames_written() >= frozen_at + 120; }, 30s));
    std::ifstream proc("/proc/" + std::to_string(bridge->pid()) + "/status");
    std::string line;
    std::size_t peak_kib = 0;
    while (std::getline(proc, line))
        if (line.rfind("VmHWM:", 0) == 0)
            peak_kib = std::stoul(line.substr(6));
    broker.thaw();
    ASSERT_GT(peak_kib, 0u);
    // The bound, the copy that libmosquitto holds of what it sends, a frame
    // being received and the program itself; without a byte bound the 1000
    // messages of the queue alone would be 1000 MiB. A sanitizer's allocator
    // keeps what was freed, and its shadow grows with it: there the drops
    // below show the bound.
    if (glibc_allocates) {
        EXPECT_LT(peak_kib * 1024, 2 * bound + std::size_t{4} * frame + (std::size_t{24} << 20))
            << peak_kib << " KiB";
    }

    const auto settled = wait_status(
        statuses,
        [](const Value &status) {
            if (!channel_state(status, "subscribed"))
                return false;
            const Value &channel = first_channel(status);
            return channel["queued"].whole() == 0 && status["dropped"].whole() > 0 &&
                   *status["published"].whole() + *status["dropped"].whole() ==
                       *status["messages"].whole();
        },
        0, 30s);
    ASSERT_TRUE(settled) << bridge->errors();
    std::printf("frozen broker, 1 MiB frames, 8 MiB bound: peak RSS %zu KiB; %lld messages, %lld "
                "published, %lld dropped\n",
                peak_kib, (long long)*(*settled)["messages"].whole(),
                (long long)*(*settled)["published"].whole(),
                (long long)*(*settled)["dropped"].whole());
    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0);
}

// Three brokers: the bridge uses the first, moves to the next when the one
// in use is killed, and says which one it uses in the status it publishes
// there.
TEST_F(BridgeFaults, MovesToTheNextBrokerWhenTheOneInUseIsKilled) {
    std::vector<std::unique_ptr<Broker>> brokers;
    std::vector<std::unique_ptr<Subscriber>> scenes;
    std::vector<std::unique_ptr<Subscriber>> statuses;
    for (int i = 0; i < 3; ++i) {
        brokers.push_back(std::make_unique<Broker>());
        scenes.push_back(std::make_unique<Subscriber>(*brokers[i], scene_topic(1)));
        statuses.push_back(std::make_unique<Subscriber>(*brokers[i], status_topic, 0, "statuses"));
    }
    tarvik_sim::Config config;
    config.stream.frames_per_second = 100;
    tarvik_sim::Provider provider(config);
    auto bridge = start_bridge(*brokers[0], {"--broker", brokers[1]->url(), "--broker",
                                             brokers[2]->url(), "--connect-timeout", "2"});
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("broker " + std::to_string(i));
        ASSERT_TRUE(scenes[i]->wait_for([](const auto &got) { return got.size() >= 20; }))
            << bridge->errors();
        const auto status = wait_status(
            *statuses[i], [](const Value &status) { return status["state"].text == "online"; });
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["broker"].text, brokers[i]->url());
        EXPECT_EQ((*status)["broker_reconnects"].whole(), i);
        if (i < 2)
            brokers[i]->stop();
    }
    // The queue carried the messages across: the bridge's sequence has no gap
    // beyond what it counted as dropped.
    std::set<std::string> sequences;
    for (const auto &subscriber : scenes)
        for (const Received &message : subscriber->messages())
            sequences.insert(message.sequence);
    const auto last = wait_status(
        *statuses[2], [&](const Value &status) { return status["messages"].whole() > 0; });
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["dropped"].whole(), 0);
    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0);
}

class BridgeSecurity : public harness::BusTest {};

// The broker's certificate is checked against the CA given, and its name
// against the host of the URL; the certificate names 127.0.0.1 only.
TEST_F(BridgeSecurity, TlsVerifiesTheCertificateAndTheHostName) {
    BrokerOptions options;
    options.tls = true;
    Broker broker(options);
    tarvik_sim::Config config;
    config.stream.frames_per_second = 100;
    tarvik_sim::Provider provider(config);
    Subscriber scenes(broker, scene_topic(1));
    const std::string port = std::to_string(broker.port());
    const struct {
        const char *name;
        std::string url;
        std::string cafile;
        bool accepted;
    } cases[] = {
        {"right CA", "mqtts://127.0.0.1:" + port, broker.certificates().ca, true},
        {"wrong CA", "mqtts://127.0.0.1:" + port, broker.certificates().other_ca, false},
        {"wrong host name", "mqtts://localhost:" + port, broker.certificates().ca, false},
        {"system CAs", "mqtts://127.0.0.1:" + port, "", false},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> argv{harness::bridge_program(), "--broker", test.url,
                                      "--device-id", device};
        if (!test.cafile.empty())
            argv.insert(argv.end(), {"--cafile", test.cafile});
        Child bridge(argv);
        if (test.accepted) {
            const std::size_t before = scenes.messages().size();
            EXPECT_TRUE(scenes.wait_for([&](const auto &got) { return got.size() > before + 10; }))
                << bridge.errors();
        } else {
            EXPECT_TRUE(bridge.wait_for_errors("certificate verify failed")) << bridge.errors();
            EXPECT_EQ(bridge.errors().find("connected to"), std::string::npos) << bridge.errors();
        }
        bridge.signal(SIGTERM);
        EXPECT_EQ(exit_code(bridge), 0);
    }
}

// Through "localhost", a broker on 127.0.0.1 alone and one on ::1 alone, the
// same port of the other address refused: whichever address the resolver
// gives first, one of them is behind the second, and the bridge reaches
// both. Over TLS the certificate is checked against the name given, not
// the address connected to: one that names localhost is accepted, one that
// names the address alone is refused.
TEST_F(BridgeSecurity, ThroughLocalhostEveryAddressIsTriedAndTlsChecksTheNameGiven) {
    const BothLoopbacks localhost(bus->folder());
    if (!localhost.unavailable().empty())
        GTEST_SKIP() << "no hosts file of the test's own: " << localhost.unavailable();
    ASSERT_EQ(std::set<std::string>(localhost.order().begin(), localhost.order().end()),
              (std::set<std::string>{"::1", "127.0.0.1"}));
    tarvik_sim::Config config;
    config.stream.frames_per_second = 100;
    tarvik_sim::Provider provider(config);
    const struct {
        const char *address;
        bool tls;
        const char *certified;
        bool accepted;
    } cases[] = {
        {"127.0.0.1", false, "", true},
        {"::1", false, "", true},
        {"127.0.0.1", true, "DNS:localhost", true},
        {"::1", true, "DNS:localhost", true},
        {"127.0.0.1", true, "IP:127.0.0.1", false},
        {"::1", true, "IP:::1", false},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(std::string("broker on ") + test.address + (test.tls ? ", TLS for " : "") +
                     test.certified);
        BrokerOptions options;
        options.address = test.address;
        options.tls = test.tls;
        options.certified_names = test.certified;
        Broker broker(options);
        // A subscriber of this process would connect through this machine's
        // localhost; over TLS the bridge's connect is the proof.
        std::optional<Subscriber> scenes;
        if (!test.tls)
            scenes.emplace(broker, scene_topic(1));
        std::vector<std::string> argv{harness::bridge_program(), "--broker",
                                      broker.url("localhost"), "--device-id", device};
        if (test.tls)
            argv.insert(argv.end(), {"--cafile", broker.certificates().ca});
        Child bridge(localhost.command(argv));
        const std::string &first = localhost.order().front();
        if (test.accepted) {
            EXPECT_TRUE(bridge.wait_for_errors("connected to " + broker.url("localhost")))
                << bridge.errors();
            if (scenes) {
                EXPECT_TRUE(scenes->wait_for([](const auto &got) { return got.size() > 10; }))
                    << bridge.errors();
            }
            // The address before the broker's failed, and the log says so.
            if (first != test.address) {
                EXPECT_NE(
                    bridge.errors().find(", address " + address_text(first, broker.port()) + ": "),
                    std::string::npos)
                    << bridge.errors();
            }
        } else {
            EXPECT_TRUE(bridge.wait_for_errors(
                "address " + address_text(test.address, broker.port()) +
                ": the broker's certificate does not verify: hostname mismatch"))
                << bridge.errors();
            EXPECT_EQ(bridge.errors().find("connected to"), std::string::npos) << bridge.errors();
        }
        bridge.signal(SIGTERM);
        EXPECT_EQ(exit_code(bridge), 0);
    }
}

TEST_F(BridgeSecurity, PasswordFromAFileAndAWrongOneReportedClearly) {
    BrokerOptions options;
    options.passwords = true;
    Broker broker(options);
    tarvik_sim::Config config;
    config.stream.frames_per_second = 100;
    tarvik_sim::Provider provider(config);
    Subscriber scenes(broker, scene_topic(1));

    const std::string right = broker.password_file(options.password);
    auto bridge = start_bridge(broker, {"--username", "device", "--password-file", right});
    EXPECT_TRUE(scenes.wait_for([](const auto &got) { return got.size() > 10; }))
        << bridge->errors();
    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0);
    EXPECT_EQ(bridge->errors().find(options.password), std::string::npos);

    const std::string wrong = broker.password_file("not-the-password");
    bridge = start_bridge(broker, {"--username", "device", "--password-file", wrong});
    bridge->wait_for_errors("refused the connection");
    EXPECT_NE(bridge->errors().find("the broker refused the connection: Not authorized"),
              std::string::npos)
        << bridge->errors();
    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0);
    EXPECT_EQ(bridge->errors().find("not-the-password"), std::string::npos);

    // A password file that others may read, or none at all, ends the bridge
    // with the status that the unit does not restart on.
    chmod(right.c_str(), 0644);
    for (const std::string &file : {right, broker.folder() + "/missing"}) {
        bridge = start_bridge(broker, {"--username", "device", "--password-file", file});
        EXPECT_EQ(exit_code(*bridge), 6) << file;
        EXPECT_NE(bridge->errors().find(file), std::string::npos) << bridge->errors();
    }
}

TEST(BridgeUsage, BadOptionsAndUrlsExitWithStatusTwo) {
    // Each bad command line, after "--device-id d" unless it gives its own,
    // and what the line on stderr must say.
    const struct {
        std::vector<std::string> arguments;
        const char *said;
    } bad[] = {
        {{}, "--broker is required"},
        {{"--broker", "http://127.0.0.1"}, "'http://127.0.0.1'"},
        {{"--broker", "mqtt://"}, "the host is missing"},
        {{"--broker", "mqtt://host:0"}, "'mqtt://host:0'"},
        {{"--broker", "mqtt://host:65536"}, "'mqtt://host:65536'"},
        {{"--broker", "mqtt://host:12ab"}, "'mqtt://host:12ab'"},
        {{"--broker", "mqtt://user:pw@host"}, "credentials do not belong in the URL"},
        {{"--broker", "mqtt://host/path"}, "'mqtt://host/path'"},
        {{"--broker", "mqtt://::1"}, "brackets"},
        {{"--broker", "mqtt://h", "--broker", "mqtt://g/x"}, "'mqtt://g/x'"},
        {{"--broker", "mqtts://device:hunter2@h:8883"}, "'mqtts://h:8883'"},
        {{"--broker", "mqtt://h", "--mqtt-version", "4"}, "invalid --mqtt-version '4'"},
        {{"--broker", "mqtt://h", "--connect-timeout", "0"}, "invalid --connect-timeout '0'"},
        {{"--broker", "mqtt://h", "--queue-bytes", "12"}, "at least 1K"},
        {{"--broker", "mqtt://h", "--queue-bytes", "2X"}, "invalid --queue-bytes '2X'"},
        {{"--device-id", "dev.7", "--broker", "mqtt://h"}, "the device id 'dev.7'"},
        {{"--device-id", "dev 7", "--broker", "mqtt://h"}, "the device id 'dev 7'"},
        {{"--broker", "mqtt://h", "--qos", "2"}, "invalid --qos '2'"},
        {{"--broker", "mqtt://h", "--qos"}, "option --qos needs a value"},
        {{"--broker", "mqtt://h", "--queue", "0"}, "invalid --queue '0'"},
        {{"--broker", "mqtt://h", "--channel", "x"}, "invalid --channel 'x'"},
        {{"--broker", "mqtt://h", "-c", "-1"}, "invalid -c '-1'"},
        {{"--broker", "mqtt://h", "-f", "3", "--format", "2"}, "option --format given twice"},
        {{"--broker", "mqtt://h", "--status-interval", "0"}, "invalid --status-interval '0'"},
        {{"--broker", "mqtt://h", "--raw", "--raw"}, "option --raw given twice"},
        {{"--broker", "mqtt://h", "--raw=yes"}, "option --raw takes no value"},
        {{"--broker", "mqtt://h", "--cafile", "/etc/ssl/certs/ca-certificates.crt"},
         "need a TLS broker URL"},
        {{"--broker", "mqtts://h", "--cafile="}, "option --cafile needs a file name"},
        {{"--broker", "mqtts://h", "--cert", "c.pem"}, "--cert and --key go together"},
        {{"--broker", "mqtt://h", "--password", "secret"}, "use --password-file"},
        {{"--broker", "mqtt://h", "--pass", "secret"}, "ambiguous option '--pass'"},
        {{"--broker", "mqtt://h", "--password-file", "f"}, "--password-file needs --username"},
        {{"--device-id", "a/b", "--broker", "mqtt://h"}, "the device id 'a/b'"},
        {{"--device-id", "d", "--broker", "mqtt://h", "--device-id", "e"},
         "option --device-id given twice"},
        {{"--broker", "mqtt://h", "--topic-prefix", "fleet/+"}, "the topic prefix 'fleet/+'"},
        {{"--broker", "mqtt://h", "--topic-prefix", "fleet//x"}, "the topic prefix 'fleet//x'"},
        {{"--broker", "mqtt://h", "--no-such-option"}, "unknown option '--no-such-option'"},
        {{"--broker", "mqtt://h", "-x"}, "unknown option '-x'"},
        {{"--broker", "mqtt://h", "stray"}, "unexpected argument 'stray'"},
        {{"--broker", "mqtt://h", "--", "--qos"}, "unexpected argument '--qos'"},
    };
    for (const auto &test : bad) {
        std::vector<std::string> argv{harness::bridge_program()};
        if (std::find(test.arguments.begin(), test.arguments.end(), "--device-id") ==
            test.arguments.end())
            argv.insert(argv.end(), {"--device-id", "d"});
        argv.insert(argv.end(), test.arguments.begin(), test.arguments.end());
        std::string shown;
        for (const auto &argument : test.arguments)
            shown += argument + " ";
        Child bridge(argv);
        EXPECT_EQ(exit_code(bridge), 2) << shown;
        const std::string errors = bridge.errors();
        EXPECT_EQ(errors.rfind("tarvik-bridge: ", 0), 0u) << shown << ": " << errors;
        EXPECT_NE(errors.find(test.said), std::string::npos) << shown << ": " << errors;
        EXPECT_NE(errors.find("\nTry 'tarvik-bridge --help'.\n"), std::string::npos) << shown;
        EXPECT_EQ(errors.find("secret"), std::string::npos) << shown;
        EXPECT_EQ(errors.find("hunter2"), std::string::npos) << shown;
        EXPECT_EQ(bridge.output(), "") << shown;
    }
    for (const char *option : {"--help", "-h"}) {
        Child bridge({harness::bridge_program(), option});
        EXPECT_EQ(exit_code(bridge), 0) << option;
        EXPECT_EQ(bridge.output().rfind("Usage: tarvik-bridge --broker URL", 0), 0u) << option;
        EXPECT_NE(bridge.output().find("--password-file FILE"), std::string::npos) << option;
        EXPECT_EQ(bridge.errors(), "") << option;
    }
    for (const char *option : {"--version", "-V"}) {
        Child bridge({harness::bridge_program(), option});
        EXPECT_EQ(exit_code(bridge), 0) << option;
        EXPECT_EQ(bridge.output(), std::string("tarvik-bridge ") + TARVIK_PROJECT_VERSION +
                                       "\nlibtarvik " + tarvik_version() + "\n")
            << option;
    }
    const std::vector<std::vector<std::string>> bad_relay = {
        {"--from-mqtt", "mqtt://h"},
        {"--from-mqtt", "ftp://h", "--topic", "tarvik/d/1/scene"},
        {"--from-mqtt", "mqtt://h", "--topic", "tarvik/d/one/scene"},
        {"--from-mqtt", "mqtt://h", "--topic", "tarvik/+/1/scene"},
        {"--from-mqtt", "mqtt://h", "--topic", "tarvik/d/1/classes"},
        {"--from-mqtt", "mqtt://h", "--topic", "1/scene"},
        {"--from-mqtt", "mqtt://h", "--topic", "tarvik/d/1/scene", "--cafile", "ca.pem"},
        {"--from-mqtt", "mqtt://h", "--topic", "tarvik/d/1/scene", "--size", "100"},
        {"--topic", "tarvik/d/1/scene"},
        {"--mqtt-version", "3.1.1"},
        {"--from-mqtt", "mqtt://h", "--topic", "tarvik/d/1/scene", "--mqtt-version", "4"},
        {"--from-mqtt", "mqtt://h", "--from-mqtt", "mqtt://u:pw@g", "--topic", "tarvik/d/1/scene"},
    };
    for (const auto &arguments : bad_relay) {
        std::vector<std::string> argv{harness::sim_program()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Child sim(argv);
        EXPECT_EQ(exit_code(sim), 2) << arguments.back() << ": " << sim.errors();
    }
}

// The relay reads the classes topic strictly: a message that is no
// classification table is logged with why and changes nothing; the good
// one after them is served, its escapes read.
TEST(BridgeRelay, TablesThatAreNotOneAreRefusedWithWhyAndTheNextGoodOneIsServed) {
    Broker broker;
    harness::PrivateBus bus;
    Child relay({harness::sim_program(), "--from-mqtt", broker.url(), "--topic", scene_topic(7)});
    ASSERT_TRUE(relay.wait_for_output("ready")) << relay.errors();

    tarvik_mqtt::Settings settings;
    settings.broker = tarvik_mqtt::parse_broker_url(broker.url());
    settings.client_id = "test-publisher";
    tarvik_mqtt::Connection publisher(settings, {});
    publisher.start();
    ASSERT_TRUE(harness::eventually([&] { return publisher.connected(); }, 10s));

    const std::string topic = std::string("tarvik/") + device + "/7/classes";
    const struct {
        std::string json;
        std::string why;
    } refused[] = {
        {"not JSON", "JSON: a value expected at offset 0"},
        {R"({"classes":[{"id":1,"name":"\ud800"}]})", "JSON: a lone high surrogate at offset 28"},
        {R"({"classes":[]} {})", "JSON: text after the value at offset 15"},
        {"[1,2]", "not a classification table: not an object"},
        {R"({"channel":7})", "not a classification table: no array \"classes\""},
        {R"({"channel":7.5,"classes":[]})",
         "not a classification table: the channel is not a whole number"},
        {R"({"classes":[],"extra":1})", "not a classification table: an unknown member \"extra\""},
        {R"({"classes":[{"id":1}]})",
         "not a classification table: an entry is not {\"id\":N,\"name\":S}"},
        {R"({"classes":[{"id":"1","name":"car"}]})",
         "not a classification table: an id is not a 32-bit whole number"},
        {R"({"classes":[{"id":2147483648,"name":"car"}]})",
         "not a classification table: an id is not a 32-bit whole number"},
        {R"({"classes":[{"id":1,"name":null}]})",
         "not a classification table: a name is not a string"},
    };
    for (const auto &c : refused)
        ASSERT_EQ(
            publisher.publish(topic, c.json.data(), c.json.size(), 1, false, nullptr, nullptr), 0);
    const std::string good =
        R"({"channel":7,"classes":[{"id":0,"name":"unknown"},{"id":2,"name":"v\u00e9lo \ud83d\udeb2"}]})";
    ASSERT_EQ(publisher.publish(topic, good.data(), good.size(), 1, false, nullptr, nullptr), 0);

    tarvik_t *handle = tarvik_create(7, 3, nullptr);
    ASSERT_NE(handle, nullptr);
    const char *const *table = nullptr;
    harness::eventually([&] { return tarvik_get_object_classifications(handle, &table) != 0; },
                        10s);
    EXPECT_EQ(tarvik_get_object_classifications(handle, &table), 3);
    if (table) {
        EXPECT_STREQ(table[0], "unknown");
        EXPECT_EQ(table[1], nullptr);
        EXPECT_STREQ(table[2], "v\xc3\xa9lo \xf0\x9f\x9a\xb2");
    }
    EXPECT_EQ(tarvik_delete(handle), 0);
    publisher.stop();

    // The refused ones came first; their lines are in once stderr is read.
    const std::string prefix = "tarvik-sim: ignored a classes message on " + topic + ": ";
    relay.wait_for_errors(prefix + refused[std::size(refused) - 1].why);
    const std::string log = relay.errors();
    std::size_t at = 0;
    for (const auto &c : refused) {
        at = log.find(prefix + c.why + "\n", at);
        ASSERT_NE(at, std::string::npos) << c.json << "\n" << log;
        ++at;
    }
}

// Over MQTT 3.1.1 the relay reads the scene header strictly: a payload that
// does not begin with one is logged with why and not served; the good one
// after them is served without its header.
TEST(BridgeRelay, ScenesWithoutAGoodHeaderAreRefusedWithWhyAndTheNextGoodOneIsServed) {
    Broker broker;
    harness::PrivateBus bus;
    Child relay({harness::sim_program(), "--from-mqtt", broker.url(), "--mqtt-version", "3.1.1",
                 "--topic", scene_topic(6)});
    ASSERT_TRUE(relay.wait_for_output("ready")) << relay.errors();

    harness::Collector local(6, 3);
    ASSERT_NO_THROW(local.client.subscribe());

    tarvik_mqtt::Settings settings = harness::client_settings(broker, "test-publisher");
    settings.version = tarvik_mqtt::Version::v3_1_1;
    tarvik_mqtt::Connection publisher(settings, {});
    publisher.start();
    ASSERT_TRUE(harness::eventually([&] { return publisher.connected(); }, 10s));

    std::vector<uint8_t> scene;
    tarvik_sim::append_frame(scene, 3, 41, 100);
    const auto headed = [&](uint8_t version, uint8_t header_size) {
        std::vector<uint8_t> payload(tarvik_mqtt::scene_header_size);
        tarvik_mqtt::write_scene_header(payload.data(), {3, 41, 1});
        payload[4] = version;
        payload[5] = header_size;
        payload.insert(payload.end(), scene.begin(), scene.end());
        return payload;
    };
    const struct {
        std::vector<uint8_t> payload;
        std::string why;
    } refused[] = {
        {scene, "no scene header (the bridge speaks MQTT v5?)"},
        {{'T', 'V', 'K'}, "no scene header (the bridge speaks MQTT v5?)"},
        {headed(0, 28), "scene header version 0 is not known"},
        {headed(1, 27), "a scene header of 27 bytes in a message of 128"},
        {headed(1, 200), "a scene header of 200 bytes in a message of 128"},
    };
    const std::string topic = scene_topic(6);
    for (const auto &c : refused)
        ASSERT_EQ(publisher.publish(topic, c.payload.data(), c.payload.size(), 1, false, nullptr,
                                    nullptr),
                  0);
    // A later version's longer header is skipped whole.
    std::vector<uint8_t> good = headed(2, 40);
    good.insert(good.begin() + 28, 12, 0xee);
    ASSERT_EQ(publisher.publish(topic, good.data(), good.size(), 1, false, nullptr, nullptr), 0);
    ASSERT_TRUE(local.wait_for(1)) << relay.errors();
    local.client.unsubscribe();
    const std::vector<std::vector<uint8_t>> messages = local.messages();
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(), scene);
    publisher.stop();
    const std::string log = relay.errors();
    std::size_t at = 0;
    for (const auto &c : refused) {
        at = log.find("tarvik-sim: ignored a scene message of " + std::to_string(c.payload.size()) +
                          " bytes: " + c.why + "\n",
                      at);
        ASSERT_NE(at, std::string::npos) << c.why << "\n" << log;
        ++at;
    }
}

// The relay shares the bridge's connection: through localhost it reaches a
// broker behind the second address and serves what arrives there.
TEST(BridgeRelay, ThroughLocalhostReachesTheBrokerBehindTheSecondAddress) {
    harness::PrivateBus bus;
    const BothLoopbacks localhost(bus.folder());
    if (!localhost.unavailable().empty())
        GTEST_SKIP() << "no hosts file of the test's own: " << localhost.unavailable();
    ASSERT_EQ(localhost.order().size(), 2u);
    BrokerOptions options;
    options.address = localhost.order()[1];
    Broker broker(options);
    Child relay(localhost.command({harness::sim_program(), "--from-mqtt", broker.url("localhost"),
                                   "--mqtt-version", "3.1.1", "--topic", scene_topic(6)}));
    ASSERT_TRUE(relay.wait_for_output("ready")) << relay.errors();
    ASSERT_TRUE(relay.wait_for_errors("connected to " + broker.url("localhost"))) << relay.errors();
    EXPECT_NE(relay.errors().find(", address " + address_text(localhost.order()[0], broker.port()) +
                                  ": "),
              std::string::npos)
        << relay.errors();

    harness::Collector local(6, 3);
    ASSERT_NO_THROW(local.client.subscribe());
    tarvik_mqtt::Settings settings = harness::client_settings(broker, "test-publisher");
    settings.version = tarvik_mqtt::Version::v3_1_1;
    tarvik_mqtt::Connection publisher(settings, {});
    publisher.start();
    ASSERT_TRUE(harness::eventually([&] { return publisher.connected(); }, 10s));
    std::vector<uint8_t> scene;
    tarvik_sim::append_frame(scene, 3, 41, 100);
    std::vector<uint8_t> payload(tarvik_mqtt::scene_header_size);
    tarvik_mqtt::write_scene_header(payload.data(), {3, 41, 1});
    payload.insert(payload.end(), scene.begin(), scene.end());
    ASSERT_EQ(publisher.publish(scene_topic(6), payload.data(), payload.size(), 1, false, nullptr,
                                nullptr),
              0);
    ASSERT_TRUE(local.wait_for(1)) << relay.errors();
    local.client.unsubscribe();
    EXPECT_EQ(local.messages().front(), scene);
    publisher.stop();
}

// device: provider -> library -> bridge -> broker; workstation: broker ->
// tarvik-sim --from-mqtt -> library -> client, on a bus of its own. Clients
// in both framings get the device's messages byte for byte, and the
// device's classification table.
TEST(BridgeRoundTrip, DeviceToBrokerToLocalProviderToClientByteForByte) {
    Broker broker;
    harness::PrivateBus device_bus;
    const std::string classes = device_bus.folder() + "/classes";
    std::ofstream(classes) << "0=unknown\n4=truck, long\n";
    Child device_provider({harness::sim_program(), "--channels", "5", "--classes-file", classes,
                           "--size", "200", "--rate", "200"});
    ASSERT_TRUE(device_provider.wait_for_output("ready"));
    auto bridge = start_bridge(broker, {"--format", "3"});
    Subscriber scenes(broker, scene_topic(5));
    ASSERT_TRUE(scenes.wait_for([](const auto &got) { return !got.empty(); })) << bridge->errors();

    harness::PrivateBus workstation_bus; // the library now talks to this one
    Child relay({harness::sim_program(), "--from-mqtt", broker.url(), "--topic", scene_topic(5)});
    ASSERT_TRUE(relay.wait_for_output("ready")) << relay.errors();

    const int formats[] = {3, 1};
    harness::Collector clients[] = {{5, formats[0]}, {5, formats[1]}};
    // The retained table reaches the local provider soon after its start.
    const char *const *table = nullptr;
    ASSERT_TRUE(harness::eventually(
        [&] { return tarvik_get_object_classifications(clients[0].client.native(), &table) != 0; },
        10s));
    ASSERT_EQ(tarvik_get_object_classifications(clients[0].client.native(), &table), 5);
    EXPECT_STREQ(table[0], "unknown");
    EXPECT_STREQ(table[4], "truck, long");
    for (harness::Collector &client : clients)
        ASSERT_NO_THROW(client.client.subscribe());
    for (harness::Collector &client : clients)
        ASSERT_TRUE(client.wait_for(50)) << relay.errors();
    for (harness::Collector &client : clients)
        client.client.unsubscribe();

    // Every local message is one that the broker carried, byte for byte, in
    // the broker's order.
    std::map<uint64_t, std::vector<uint8_t>> published;
    for (const Received &message : scenes.messages())
        published[*tarvik_sim::verify_message(message.payload.data())] = message.payload;
    for (std::size_t i = 0; i < std::size(clients); ++i) {
        SCOPED_TRACE("local data format " + std::to_string(formats[i]));
        std::optional<uint64_t> previous;
        for (const std::vector<uint8_t> &message : clients[i].messages()) {
            const std::optional<uint64_t> sequence = tarvik_sim::verify_message(message.data());
            ASSERT_TRUE(sequence);
            ASSERT_TRUE(published.count(*sequence));
            ASSERT_EQ(message, published[*sequence]);
            if (previous) {
                ASSERT_EQ(*sequence, *previous + 1);
            }
            previous = sequence;
        }
    }
}

// A relayed client on the workstation sees the device die: the bridge
// killed, its will published, the relay ends the stream (a loss for the
// client) and refuses it while the device is away; the device back, the
// client's stream comes back by itself.
TEST(BridgeRelay, TheDeviceDyingIsALossForRelayedClientsAndItsReturnBringsTheStreamBack) {
    Broker broker;
    harness::PrivateBus device_bus;
    Child device_provider({harness::sim_program(), "--channels", "2", "--rate", "100"});
    ASSERT_TRUE(device_provider.wait_for_output("ready"));
    auto bridge = start_bridge(broker);
    Subscriber scenes(broker, scene_topic(2));
    ASSERT_TRUE(scenes.wait_for([](const auto &got) { return !got.empty(); })) << bridge->errors();

    harness::PrivateBus workstation_bus;
    Child relay({harness::sim_program(), "--from-mqtt", broker.url(), "--topic", scene_topic(2)});
    ASSERT_TRUE(relay.wait_for_output("ready")) << relay.errors();

    tarvik::Client client(2, 3);
    client.on_message([](tarvik::Message) {}).set_reconnect(true);
    ASSERT_NO_THROW(client.subscribe());
    const auto until = [&](auto done) {
        return harness::eventually([&] { return done(client.statistics()); });
    };
    ASSERT_TRUE(until([](const auto &seen) { return seen.messages >= 20; })) << relay.errors();

    bridge->signal(SIGKILL);
    bridge->wait();
    ASSERT_TRUE(until([](const auto &seen) { return seen.losses == 1; })) << relay.errors();
    EXPECT_NE(relay.errors().find("the device is offline"), std::string::npos) << relay.errors();
    const tarvik::Statistics at_loss = client.statistics();
    EXPECT_EQ(at_loss.connects, 1u);

    harness::set_environment("DBUS_SYSTEM_BUS_ADDRESS", device_bus.address());
    bridge = start_bridge(broker);
    harness::set_environment("DBUS_SYSTEM_BUS_ADDRESS", workstation_bus.address());
    ASSERT_TRUE(until([&](const auto &seen) {
        return seen.connects == 2 && seen.messages > at_loss.messages + 20;
    })) << relay.errors();
    EXPECT_EQ(client.statistics().losses, 1u);
}

} // namespace
