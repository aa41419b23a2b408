// What tarvik-bridge leaves at the broker when the broker or the bridge goes
// away: the queue that keeps the newest messages, the retained status and
// will that a late subscriber finds, no will after a clean stop, and the
// MQTT connection's paced reconnects. Real mosquitto brokers on loopback
// ports, the simulated provider on a private bus.
#include "harness.hpp"
#include "mosquitto.hpp"
#include <tarvik_json/json.hpp>

#include "tarvik_mqtt/connection.hpp"

#include <tarvik_sim/feed.hpp>
#include <tarvik_sim/provider.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::Broker;
using harness::BrokerOptions;
using harness::Child;
using harness::Received;
using harness::Subscriber;

constexpr const char *device = "dev9";
const std::string prefix = std::string("tarvik/") + device;
const std::string status_topic = prefix + "/status";
const std::string scene_topic = prefix + "/1/scene";
const std::string bridge_client = std::string("tarvik-bridge-") + device;

std::unique_ptr<Child> start_bridge(const Broker &broker, std::vector<std::string> extra) {
    std::vector<std::string> argv{harness::bridge_program(), "--broker", broker.url(),
                                  "--device-id", device};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv);
}

std::string text_of(const Received &message) {
    return std::string(message.payload.begin(), message.payload.end());
}

// A status's own state and reason, not those of its channels; "" for what
// it does not have or for a text that is no JSON object.
std::string member(const std::string &status, const char *name) {
    try {
        const tarvik_json::Value value = tarvik_json::parse(status);
        return value.has(name) ? value[name].text : "";
    } catch (const tarvik_json::ParseError &) {
        return "";
    }
}

bool says(const std::string &status, const char *state) {
    return member(status, "state") == state;
}

bool is_the_will(const std::string &status) {
    return says(status, "offline") && member(status, "reason") == "connection lost";
}

// Whether a status newer than the first `earlier` ones says `state`.
bool later_status_says(const std::vector<Received> &got, std::size_t earlier, const char *state) {
    return std::any_of(got.begin() + std::ptrdiff_t(std::min(earlier, got.size())), got.end(),
                       [state](const Received &message) { return says(text_of(message), state); });
}

// For a child's log, which nothing notifies.
using harness::eventually;

std::size_t occurrences(const std::string &text, const std::string &needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string broker_log(const Broker &broker) {
    std::ifstream log(broker.folder() + "/mosquitto.log");
    return {std::istreambuf_iterator<char>(log), {}};
}

// What a client that subscribes to `topic` now gets first, as mosquitto_sub
// reports it: whether it came retained, and its payload. Nothing arrives
// within 20 s: `arrived` is false.
struct FirstMessage {
    bool arrived = false;
    bool retained = false;
    std::string payload;
};

FirstMessage first_message(const Broker &broker, const std::string &topic) {
    Child subscriber({"mosquitto_sub", "-V", "mqttv5", "-h", "127.0.0.1", "-p",
                      std::to_string(broker.port()), "-i", "late-subscriber", "-t", topic, "-C",
                      "1", "-W", "20", "-F", "%r %p"});
    subscriber.wait();
    const std::string out = subscriber.output();
    if (out.size() < 2 || out.back() != '\n')
        return {};
    return {true, out[0] == '1', out.substr(2, out.size() - 3)};
}

// A provider whose streams carry nothing: only the status goes to the broker.
tarvik_sim::Config idle_provider() {
    tarvik_sim::Config config;
    config.stream.enabled = false;
    return config;
}

// Bytes that the broker's side of its TCP connections holds unread, from the
// kernel's table: what a frozen broker has been sent since it froze.
std::size_t unread_by(const Broker &broker) {
    std::ifstream table("/proc/net/tcp");
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", unsigned(broker.port()));
    const std::string suffix = port;
    std::string line;
    std::getline(table, line); // the heading
    std::size_t unread = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // State 01 is an established connection; the queues are
        // "transmit:receive", in hex.
        if (state == "01" && local.size() > suffix.size() &&
            local.compare(local.size() - suffix.size(), suffix.size(), suffix) == 0)
            unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return unread;
}

class BridgeDelivery : public harness::BusTest {};

// With the broker away, a queue of 20 takes 100 messages: once the broker is
// back, the 20 newest arrive, in order, then what comes after them.
TEST_F(BridgeDelivery, FullQueueKeepsTheNewestMessagesWhileTheBrokerIsAway) {
    constexpr uint64_t queue = 20;
    constexpr uint64_t sent = 100;
    BrokerOptions options;
    options.persistence = true;
    Broker broker(options);
    auto feed = std::make_shared<tarvik_sim::Feed>();
    tarvik_sim::Config config;
    config.stream.feed = feed;
    tarvik_sim::Provider provider(config);
    const auto push = [&](uint64_t sequence) {
        std::vector<uint8_t> frame;
        tarvik_sim::append_frame(frame, 3, sequence, 64);
        feed->push(std::move(frame));
    };
    // Its session outlives the broker's restart, so it misses nothing.
    Subscriber scenes(broker, scene_topic, 600, "kept-session");
    Subscriber status(broker, status_topic, 0, "status-watch");
    auto bridge = start_bridge(
        broker, {"--queue", std::to_string(queue), "--channel", "1", "--status-interval", "3600"});
    ASSERT_TRUE(status.wait_for([](const auto &got) {
        return later_status_says(got, 0, "online");
    })) << bridge->errors();
    ASSERT_TRUE(provider.wait_for_open_streams(1));

    broker.stop();
    ASSERT_TRUE(eventually([&] {
        return bridge->errors().find("trying again") != std::string::npos;
    })) << bridge->errors();
    for (uint64_t sequence = 0; sequence < sent; ++sequence)
        push(sequence);
    ASSERT_TRUE(eventually([&] { return provider.frames_written() == sent; }));
    // The library hands over every message of a stream before it reports
    // the stream's end: then all of them are in the bridge's queue.
    provider.close_streams();
    ASSERT_TRUE(eventually([&] {
        return bridge->errors().find("stream lost") != std::string::npos;
    })) << bridge->errors();
    ASSERT_TRUE(provider.wait_for_open_streams(1));
    broker.start();

    ASSERT_TRUE(scenes.wait_for([&](const auto &got) { return got.size() >= queue; }))
        << scenes.messages().size() << "; bridge: " << bridge->errors();
    // One more, sent with the broker up: it comes after the queue's last.
    push(sent);
    ASSERT_TRUE(scenes.wait_for([&](const auto &got) {
        return !got.empty() && got.back().sequence == std::to_string(sent);
    })) << scenes.messages().size()
        << "; bridge: " << bridge->errors();
    const std::vector<Received> got = scenes.messages();
    ASSERT_EQ(got.size(), queue + 1);
    for (std::size_t i = 0; i < got.size(); ++i) {
        const uint64_t expected = sent - queue + i;
        EXPECT_EQ(got[i].sequence, std::to_string(expected)) << "message " << i;
        EXPECT_EQ(tarvik_sim::verify_message(got[i].payload.data()), expected) << "message " << i;
    }
}

// At QoS 1 the messages that the MQTT client holds unacknowledged when the
// connection goes are sent again after the reconnect: neither lost nor
// counted as dropped. The broker is frozen before the frames come, so that
// every one of them is certainly on its way when the broker is killed: its
// side of the connection holds their bytes unread.
TEST_F(BridgeDelivery, Qos1MessagesInFlightWhenTheBrokerGoesAreSentAgainNotDropped) {
    constexpr uint64_t frames = 10;
    constexpr uint32_t size = 2000;
    Broker broker;
    auto feed = std::make_shared<tarvik_sim::Feed>();
    tarvik_sim::Config config;
    config.stream.feed = feed;
    tarvik_sim::Provider provider(config);
    Subscriber status(broker, status_topic, 0, "status-watch");
    auto bridge =
        start_bridge(broker, {"--qos", "1", "--channel", "1", "--status-interval", "3600"});
    // The broker has read everything of the start once this status came.
    ASSERT_TRUE(status.wait_for([](const auto &got) {
        return !got.empty() && says(text_of(got.back()), "online") &&
               member(text_of(got.back()), "service") == "subscribed";
    })) << bridge->errors();

    broker.freeze();
    const std::size_t before = unread_by(broker);
    for (uint64_t sequence = 0; sequence < frames; ++sequence) {
        std::vector<uint8_t> frame;
        tarvik_sim::append_frame(frame, 3, sequence, size);
        feed->push(std::move(frame));
    }
    ASSERT_TRUE(eventually([&] { return unread_by(broker) >= before + frames * size; }))
        << unread_by(broker) - before << " bytes sent to the frozen broker";
    broker.kill();
    broker.start();
    ASSERT_TRUE(bridge->wait_for_errors("connected again", 20s)) << bridge->errors();
    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0) << bridge->errors();

    // The bridge's last word, once it has the acknowledgements.
    const FirstMessage last = first_message(broker, status_topic);
    ASSERT_TRUE(last.arrived) << bridge->errors();
    const tarvik_json::Value counted = tarvik_json::parse(last.payload);
    EXPECT_EQ(counted["reason"].text, "stopped") << last.payload;
    EXPECT_EQ(counted["messages"].whole(), int64_t(frames)) << last.payload;
    EXPECT_EQ(counted["published"].whole(), int64_t(frames)) << last.payload;
    EXPECT_EQ(counted["dropped"].whole(), 0) << last.payload;
    EXPECT_EQ(bridge->errors().find("messages lost"), std::string::npos) << bridge->errors();
}

// At QoS 0 a message published while the broker is away is gone, not in
// flight: the status of a failed attempt to reach the service, published
// before the broker came, is not waited for at the stop, which finds nothing
// left unsent and takes no more than the stream's last messages.
TEST_F(BridgeDelivery, AtQos0WhatIsPublishedWhileTheBrokerIsAwayIsNotInFlight) {
    Broker broker;
    broker.stop();
    // No channel given: the first attempt fails at the channel list.
    auto bridge = start_bridge(broker, {"--qos", "0", "--status-interval", "1"});
    ASSERT_TRUE(bridge->wait_for_errors("waiting for the service")) << bridge->errors();
    tarvik_sim::Config config;
    config.stream.frames_per_second = 100;
    tarvik_sim::Provider provider(config);
    // The failed attempt's status was published before this next attempt.
    ASSERT_TRUE(bridge->wait_for_errors("subscribed to 1 channel")) << bridge->errors();
    broker.start();
    Subscriber statuses(broker, status_topic);
    ASSERT_TRUE(statuses.wait_for([](const std::vector<Received> &got) {
        return !got.empty() && says(text_of(got.back()), "online") &&
               tarvik_json::parse(text_of(got.back()))["published"].whole() > 0;
    })) << bridge->errors();

    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0) << bridge->errors();
    EXPECT_EQ(bridge->errors().find("left unsent at the stop"), std::string::npos)
        << bridge->errors();
}

// The status and the will are retained: a subscriber that comes after them
// gets the last one at once, although no status follows for an hour.
TEST_F(BridgeDelivery, LateSubscriberFindsTheRetainedStatusThenTheRetainedWill) {
    Broker broker;
    tarvik_sim::Provider provider(idle_provider());
    Subscriber status(broker, status_topic);
    auto bridge = start_bridge(broker, {"--status-interval", "3600"});
    ASSERT_TRUE(status.wait_for([](const auto &got) {
        return later_status_says(got, 0, "online");
    })) << bridge->errors();
    const FirstMessage online = first_message(broker, status_topic);
    ASSERT_TRUE(online.arrived) << "no status for a late subscriber";
    EXPECT_TRUE(online.retained);
    EXPECT_TRUE(says(online.payload, "online")) << online.payload;

    const std::size_t before = status.messages().size();
    bridge->signal(SIGKILL);
    EXPECT_EQ(exit_code(*bridge), 128 + SIGKILL);
    ASSERT_TRUE(status.wait_for(
        [&](const auto &got) { return later_status_says(got, before, "offline"); }));
    const FirstMessage will = first_message(broker, status_topic);
    ASSERT_TRUE(will.arrived) << "no status for a late subscriber";
    EXPECT_TRUE(will.retained);
    EXPECT_TRUE(is_the_will(will.payload)) << will.payload;
}

// Stopped by SIGTERM time after time, the bridge leaves the broker with a
// DISCONNECT every time, so the broker never publishes the will: its log has
// a clean disconnect for each stop and no closed connection, and the
// retained status is the bridge's own last word. Every second stop comes
// once the start's publications have all arrived (the last one says the
// channel subscribed) and the MQTT loop waits on its socket; the others come
// while they are still on their way. The stream that a stop ends, its
// receiver waiting in a read, is no loss.
TEST_F(BridgeDelivery, CleanStopsNeverLeaveTheWill) {
    constexpr int stops = 6;
    Broker broker;
    tarvik_sim::Provider provider(idle_provider());
    Subscriber watch(broker, prefix + "/#");
    const std::string clean = "Client " + bridge_client + " disconnected.";
    const std::string unclean = "Client " + bridge_client + " closed its connection.";
    for (int stop = 1; stop <= stops; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        const std::size_t earlier = watch.messages().size();
        auto bridge = start_bridge(broker, {"--status-interval", "3600"});
        ASSERT_TRUE(watch.wait_for([&](const auto &got) {
            if (!later_status_says(got, earlier, "online"))
                return false;
            if (stop % 2 == 1)
                return true;
            return std::any_of(got.begin() + std::ptrdiff_t(earlier), got.end(),
                               [](const Received &message) {
                                   return member(text_of(message), "service") == "subscribed";
                               }) &&
                   std::any_of(got.begin() + std::ptrdiff_t(earlier), got.end(),
                               [](const Received &message) {
                                   return message.topic == prefix + "/1/classes";
                               });
        })) << bridge->errors();
        bridge->signal(SIGTERM);
        EXPECT_EQ(exit_code(*bridge), 0) << bridge->errors();
        EXPECT_EQ(bridge->errors().find("stream lost"), std::string::npos) << bridge->errors();
    }
    ASSERT_TRUE(eventually([&] {
        const std::string log = broker_log(broker);
        return occurrences(log, clean) + occurrences(log, unclean) == std::size_t(stops);
    })) << broker_log(broker);
    EXPECT_EQ(occurrences(broker_log(broker), unclean), 0u) << broker_log(broker);
    for (const Received &message : watch.messages())
        EXPECT_FALSE(is_the_will(text_of(message))) << text_of(message);
    const FirstMessage last = first_message(broker, status_topic);
    ASSERT_TRUE(last.arrived);
    EXPECT_TRUE(says(last.payload, "offline")) << last.payload;
    EXPECT_FALSE(is_the_will(last.payload)) << last.payload;
    EXPECT_EQ(tarvik_json::parse(last.payload)["channels"].items.at(0)["state"].text, "subscribed")
        << last.payload;
}

// The bridge's way of stopping, many times over on a connection of its own:
// stop() follows the broker's acknowledgement of a publication at once. The
// handler that reports it holds the connection's thread until the stop is
// on its way, so the DISCONNECT is queued while that thread is still in
// libmosquitto's callback and must be written out after it.
TEST(MqttStop, RightAfterAnAcknowledgementLeavesNoWill) {
    constexpr int stops = 50;
    Broker broker;
    tarvik_mqtt::Settings settings;
    settings.broker = tarvik_mqtt::parse_broker_url(broker.url());
    settings.client_id = "stopping-client";
    settings.will = tarvik_mqtt::Will{"stopping/state", "gone", 1, false};
    for (int stop = 1; stop <= stops; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        std::mutex mutex;
        std::condition_variable changed;
        bool up = false;
        bool acknowledged = false;
        bool stopping = false;
        const auto set = [&](bool &flag) {
            {
                std::lock_guard guard(mutex);
                flag = true;
            }
            changed.notify_all();
        };
        tarvik_mqtt::Handlers handlers;
        handlers.connected = [&](bool) { set(up); };
        handlers.published = [&](int, int) {
            set(acknowledged);
            std::unique_lock guard(mutex);
            changed.wait_for(guard, 20s, [&] { return stopping; });
        };
        tarvik_mqtt::Connection link(settings, handlers);
        link.start();
        {
            std::unique_lock guard(mutex);
            ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return up; }));
        }
        int mid = 0;
        ASSERT_EQ(link.publish("stopping/probe", "x", 1, 1, false, nullptr, &mid), 0);
        {
            std::unique_lock guard(mutex);
            ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return acknowledged; }));
        }
        set(stopping);
        link.stop();
    }
    // A connection that ends without DISCONNECT is logged as closed, and
    // its will published.
    const std::string clean = "Client stopping-client disconnected.";
    const std::string unclean = "Client stopping-client closed its connection.";
    ASSERT_TRUE(eventually([&] {
        const std::string log = broker_log(broker);
        return occurrences(log, clean) + occurrences(log, unclean) == std::size_t(stops);
    })) << broker_log(broker);
    EXPECT_EQ(occurrences(broker_log(broker), unclean), 0u);
}

// Each report of the connection, as it came.
struct LinkEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> ends; // failed attempts and losses
    int connects = 0;
    int acknowledged = 0;

    template <typename Predicate>
    bool wait(Predicate predicate, std::chrono::seconds timeout = 20s) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, timeout, predicate);
    }
    std::vector<double> gaps_ms(std::size_t from, std::size_t count) {
        std::lock_guard guard(mutex);
        std::vector<double> gaps;
        for (std::size_t i = from + 1; i <= from + count && i < ends.size(); ++i)
            gaps.push_back(
                std::chrono::duration<double, std::milli>(ends[i] - ends[i - 1]).count());
        return gaps;
    }
};

// Within the bounds that a loaded machine's scheduling keeps to, and apart
// from the next step's pause.
void expect_pause(double gap, double pause, const std::string &what) {
    EXPECT_GE(gap, 0.8 * pause - 15) << what << " after a pause of " << pause << " ms";
    EXPECT_LE(gap, 1.4 * pause + 100) << what << " after a pause of " << pause << " ms";
}

// Minimum 100 ms, maximum 800 ms. The broker, up for a while, goes away: the
// attempts follow after 100, 200, 400 and 800 ms, then 800 ms each. Back and
// up again for a while, then away once more: the first pause is 100 ms again.
TEST(MqttReconnect, PausesDoubleUpToTheMaximumAndStartOverAfterAConnection) {
    Broker broker;
    tarvik_mqtt::Settings settings;
    settings.broker = tarvik_mqtt::parse_broker_url(broker.url());
    settings.client_id = "paced-client";
    settings.reconnect_min = 100ms;
    settings.reconnect_max = 800ms;
    LinkEvents events;
    tarvik_mqtt::Handlers handlers;
    const auto note = [&events](auto change) {
        {
            std::lock_guard guard(events.mutex);
            change();
        }
        events.changed.notify_all();
    };
    handlers.connected = [&](bool) { note([&] { ++events.connects; }); };
    handlers.disconnected = [&](const std::string &) {
        note([&] { events.ends.push_back(std::chrono::steady_clock::now()); });
    };
    handlers.published = [&](int, int) { note([&] { ++events.acknowledged; }); };
    tarvik_mqtt::Connection link(settings, handlers);
    link.start();

    // Up for a while: connected, and a publication acknowledged.
    const auto up_for_a_while = [&](int connects) {
        ASSERT_TRUE(events.wait([&] { return events.connects >= connects; }));
        int acknowledged = 0;
        {
            std::lock_guard guard(events.mutex);
            acknowledged = events.acknowledged;
        }
        int mid = 0;
        ASSERT_EQ(link.publish("paced/probe", "x", 1, 1, false, nullptr, &mid), 0);
        ASSERT_TRUE(events.wait([&] { return events.acknowledged > acknowledged; }));
    };
    ASSERT_NO_FATAL_FAILURE(up_for_a_while(1));
    broker.stop();
    // The loss, then seven failed attempts.
    ASSERT_TRUE(events.wait([&] { return events.ends.size() >= 8; }));
    const std::vector<double> first = events.gaps_ms(0, 7);
    const double pauses[] = {100, 200, 400, 800, 800, 800, 800};
    for (std::size_t i = 0; i < first.size(); ++i)
        expect_pause(first[i], pauses[i], "gap " + std::to_string(i));

    broker.start();
    ASSERT_NO_FATAL_FAILURE(up_for_a_while(2));
    std::size_t lost = 0;
    {
        std::lock_guard guard(events.mutex);
        lost = events.ends.size();
    }
    broker.stop();
    ASSERT_TRUE(events.wait([&] { return events.ends.size() >= lost + 3; }));
    const std::vector<double> second = events.gaps_ms(lost, 2);
    expect_pause(second.at(0), 100, "first gap after the second loss");
    expect_pause(second.at(1), 200, "second gap after the second loss");
    link.stop();

    std::printf("reconnect gaps in ms:");
    for (const double gap : first)
        std::printf(" %.1f", gap);
    std::printf("; after the second loss: %.1f %.1f\n", second[0], second[1]);
}

// The next broker of a list is tried at once, whether the first one is away
// from the start or goes while in use: only a list that has failed all round
// pauses, and the pause here is far longer than the test waits.
TEST(MqttReconnect, TheNextBrokerOfTheListIsTriedWithoutThePause) {
    for (const bool away_from_the_start : {true, false}) {
        SCOPED_TRACE(away_from_the_start ? "first broker away from the start"
                                         : "first broker gone while in use");
        Broker first;
        Broker second;
        if (away_from_the_start)
            first.stop();
        tarvik_mqtt::Settings settings;
        settings.broker = tarvik_mqtt::parse_broker_url(first.url());
        settings.alternates = {tarvik_mqtt::parse_broker_url(second.url())};
        settings.client_id = "listed-client";
        settings.reconnect_min = std::chrono::hours(1);
        settings.reconnect_max = std::chrono::hours(1);
        LinkEvents events;
        tarvik_mqtt::Handlers handlers;
        handlers.connected = [&](bool) {
            {
                std::lock_guard guard(events.mutex);
                ++events.connects;
            }
            events.changed.notify_all();
        };
        tarvik_mqtt::Connection link(settings, handlers);
        link.start();
        if (!away_from_the_start) {
            ASSERT_TRUE(events.wait([&] { return events.connects == 1; }));
            EXPECT_EQ(tarvik_mqtt::to_string(link.broker_in_use()), first.url());
            first.stop();
        }
        const int expected = away_from_the_start ? 1 : 2;
        EXPECT_TRUE(events.wait([&] { return events.connects == expected; }));
        EXPECT_EQ(tarvik_mqtt::to_string(link.broker_in_use()), second.url());
        link.stop();
    }
}

} // namespace
