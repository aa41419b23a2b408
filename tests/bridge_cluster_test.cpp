// tarvik-bridge and tarvik-sim --from-mqtt over MQTT 3.1.1 on a 3-node
// nats-server cluster with JetStream that each test starts on loopback
// ports, with the simulated provider on a private bus.
#include "harness.hpp"
#include "mosquitto.hpp"
#include "nats.hpp"
#include <tarvik_json/json.hpp>

#include "tarvik_mqtt/scene_header.hpp"

#include <tarvik_sim/provider.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using harness::Child;
using harness::NatsCluster;
using harness::Received;
using harness::Subscriber;

constexpr const char *device = "dev-9";
const std::string prefix = std::string("tarvik/") + device;
const std::string status_topic = prefix + "/status";

std::string text_of(const Received &message) {
    return std::string(message.payload.begin(), message.payload.end());
}

// A 3.1.1 subscriber of one node; with a session that the cluster keeps, so
// that it misses nothing while the node that the bridge uses changes.
std::unique_ptr<Subscriber> subscriber(const NatsCluster &cluster, int node,
                                       const std::string &topic, std::string client_id,
                                       bool kept_session = false) {
    tarvik_mqtt::Settings settings;
    settings.broker = tarvik_mqtt::parse_broker_url(cluster.mqtt_url(node));
    settings.version = tarvik_mqtt::Version::v3_1_1;
    settings.client_id = std::move(client_id);
    settings.session_expiry_seconds = kept_session ? 600 : 0;
    return std::make_unique<Subscriber>(settings, topic);
}

struct Scene {
    tarvik_mqtt::SceneMetadata metadata;
    std::vector<uint8_t> bytes;
};

// The header taken off; fails the test for a message without one.
Scene scene_of(const Received &message) {
    Scene scene;
    std::size_t skip = 0;
    try {
        skip = tarvik_mqtt::read_scene_header(message.payload.data(), message.payload.size(),
                                              scene.metadata);
    } catch (const std::exception &error) {
        ADD_FAILURE() << error.what();
        return scene;
    }
    scene.bytes.assign(message.payload.begin() + long(skip), message.payload.end());
    return scene;
}

std::vector<std::string> bridge_argv(const NatsCluster &cluster, const std::vector<int> &nodes) {
    std::vector<std::string> argv{harness::bridge_program(),
                                  "--mqtt-version",
                                  "3.1.1",
                                  "--device-id",
                                  device,
                                  "--status-interval",
                                  "1",
                                  "--connect-timeout",
                                  "2"};
    for (const int node : nodes)
        argv.insert(argv.end(), {"--broker", cluster.mqtt_url(node)});
    return argv;
}

std::optional<tarvik_json::Value>
last_status(const Subscriber &statuses, const std::function<bool(const tarvik_json::Value &)> &want,
            std::chrono::milliseconds timeout = 30s) {
    std::optional<tarvik_json::Value> found;
    statuses.wait_for(
        [&](const std::vector<Received> &got) {
            if (got.empty())
                return false;
            const tarvik_json::Value status = tarvik_json::parse(text_of(got.back()));
            if (!want(status))
                return false;
            found = status;
            return true;
        },
        timeout);
    return found;
}

// "12 13 40" for the numbers missing between the first and the last.
std::string missing(const std::set<uint64_t> &sequences) {
    std::string text;
    if (sequences.empty())
        return "all";
    for (uint64_t at = *sequences.begin(); at < *sequences.rbegin(); ++at)
        if (!sequences.contains(at))
            text += std::to_string(at) + " ";
    return text;
}

class BridgeCluster : public harness::BusTest {};

// The node that the bridge publishes to is killed mid-stream: the bridge
// moves to the next, nothing is lost at QoS 1 but what it counted as
// dropped, and every node serves the retained status, classes and will.
TEST_F(BridgeCluster, KillingTheNodeInUseLosesNothingUncountedAndEveryNodeKeepsTheRetained) {
    NatsCluster cluster(3);

    // MQTT v5, which the cluster does not speak, is a configuration error.
    Child v5({harness::bridge_program(), "--device-id", device, "--broker", cluster.mqtt_url(0),
              "--broker", cluster.mqtt_url(1)});
    EXPECT_EQ(exit_code(v5), 4) << v5.errors();
    EXPECT_NE(v5.errors().find("every broker refuses MQTT 5"), std::string::npos) << v5.errors();

    static constexpr int frames = 1000;
    tarvik_sim::Config config;
    config.classifications = {{0, "unknown"}, {3, "cyclist"}};
    config.stream.message_size = 2000;
    config.stream.frames_per_second = 100;
    config.stream.frame_limit = frames;
    tarvik_sim::Provider provider(config);
    auto scenes = subscriber(cluster, 2, prefix + "/1/scene", "cluster-scenes", true);
    auto statuses = subscriber(cluster, 2, status_topic, "cluster-statuses");
    // Node 2 carries the test's own subscribers and stays up.
    auto bridge = std::make_unique<Child>(bridge_argv(cluster, {0, 1}));

    ASSERT_TRUE(scenes->wait_for([](const auto &got) { return got.size() >= 200; }, 30s))
        << bridge->errors();
    // On a loaded machine the first node may not answer within the connect
    // timeout, and the bridge starts on the second: the status names the
    // node in use.
    const auto flowing = last_status(*statuses, [&](const tarvik_json::Value &status) {
        return status["published"].whole().value_or(0) >= 100 &&
               (status["broker"].text == cluster.mqtt_url(0) ||
                status["broker"].text == cluster.mqtt_url(1));
    });
    ASSERT_TRUE(flowing) << bridge->errors();
    const int in_use = (*flowing)["broker"].text == cluster.mqtt_url(0) ? 0 : 1;
    const std::size_t before_kill = scenes->messages().size();
    const double killed_at = harness::real_seconds();
    cluster.kill(in_use);
    ASSERT_TRUE(
        scenes->wait_for([&](const auto &got) { return got.size() > before_kill + 5; }, 60s))
        << bridge->errors();
    const double moved_after = harness::real_seconds() - killed_at;

    const auto done = last_status(
        *statuses,
        [](const tarvik_json::Value &status) {
            return status["messages"].whole() == frames &&
                   *status["published"].whole() + *status["dropped"].whole() == frames;
        },
        60s);
    ASSERT_TRUE(done) << bridge->errors();
    EXPECT_EQ((*done)["broker"].text, cluster.mqtt_url(1 - in_use));
    EXPECT_EQ((*done)["mqtt_version"].text, "3.1.1");
    EXPECT_GE((*done)["broker_reconnects"].whole(), 1);
    const uint64_t dropped = uint64_t(*(*done)["dropped"].whole());
    ASSERT_TRUE(scenes->wait_for(
        [&](const auto &got) {
            std::set<uint64_t> distinct;
            for (const Received &message : got)
                distinct.insert(scene_of(message).metadata.sequence);
            return distinct.size() + dropped >= frames;
        },
        30s));
    std::set<uint64_t> distinct;
    const std::vector<Received> got = scenes->messages();
    for (const Received &message : got) {
        const Scene scene = scene_of(message);
        ASSERT_EQ(scene.metadata.data_format, 3);
        const std::optional<uint64_t> sequence = tarvik_sim::verify_message(scene.bytes.data());
        ASSERT_TRUE(sequence && tarvik_sim::message_size(scene.bytes.data()) == scene.bytes.size())
            << "a scene message arrived damaged";
        // The bridge numbers what it received; the provider what it sent.
        ASSERT_EQ(*sequence, scene.metadata.sequence);
        distinct.insert(scene.metadata.sequence);
    }
    EXPECT_EQ(distinct.size() + dropped, std::size_t(frames));
    std::printf("node killed: %d sent, %zu received (%zu duplicates), %llu dropped and counted, "
                "%zu missing besides; the stream moved on %.2f s after the kill\n",
                frames, distinct.size(), got.size() - distinct.size(), (unsigned long long)dropped,
                frames - distinct.size() - std::size_t(dropped), moved_after);

    // Every node, the one killed and back too, serves what is retained.
    cluster.start(in_use);
    for (int node = 0; node < cluster.size(); ++node) {
        SCOPED_TRACE("node " + std::to_string(node));
        auto late = subscriber(cluster, node, prefix + "/#", "late-" + std::to_string(node));
        ASSERT_TRUE(late->wait_for(
            [](const auto &messages) {
                bool status = false, classes = false;
                for (const Received &message : messages) {
                    status = status || (message.topic == status_topic &&
                                        text_of(message).find("\"online\"") != std::string::npos);
                    classes = classes || message.topic == prefix + "/1/classes";
                }
                return status && classes;
            },
            60s));
        for (const Received &message : late->messages()) {
            if (message.topic == prefix + "/1/classes") {
                EXPECT_EQ(text_of(message), R"({"channel":1,"classes":[{"id":0,"name":"unknown"},)"
                                            R"({"id":3,"name":"cyclist"}]})");
            }
        }
    }

    bridge->signal(SIGKILL);
    bridge->wait();
    ASSERT_TRUE(last_status(*statuses, [](const tarvik_json::Value &status) {
        return status["state"].text == "offline";
    }));
    for (int node = 0; node < cluster.size(); ++node) {
        SCOPED_TRACE("node " + std::to_string(node));
        auto late = subscriber(cluster, node, status_topic, "will-" + std::to_string(node));
        const auto will = last_status(*late, [](const tarvik_json::Value &status) {
            return status["state"].text == "offline";
        });
        ASSERT_TRUE(will);
        EXPECT_EQ((*will)["reason"].text, "connection lost");
        EXPECT_EQ((*will)["device"].text, device);
        EXPECT_EQ((*will)["status_interval_s"].whole(), 1);
    }
}

// A broker of the list that refuses MQTT 5 (nats-server speaks 3.1.1 only)
// is passed over for the next one, which speaks it: the bridge publishes
// there and serves on, and gives up only when every broker refuses.
TEST_F(BridgeCluster, ABrokerThatRefusesTheVersionIsPassedOverForOneThatSpeaksIt) {
    NatsCluster nats(1);
    harness::Broker mosquitto;
    tarvik_sim::Config config;
    config.stream.frames_per_second = 50;
    tarvik_sim::Provider provider(config);
    Subscriber statuses(mosquitto, status_topic, 0, "statuses");
    Child bridge({harness::bridge_program(), "--device-id", device, "--status-interval", "1",
                  "--broker", nats.mqtt_url(0), "--broker", mosquitto.url()});
    const auto serving = last_status(statuses, [](const tarvik_json::Value &status) {
        return status["service"].text == "subscribed" && status["published"].whole() > 0;
    });
    ASSERT_TRUE(serving) << bridge.errors();
    EXPECT_EQ((*serving)["broker"].text, mosquitto.url());
    EXPECT_EQ((*serving)["mqtt_version"].text, "5");
    EXPECT_NE(bridge.errors().find("the broker refused the connection"), std::string::npos)
        << bridge.errors();
    bridge.signal(SIGTERM);
    EXPECT_EQ(exit_code(bridge), 0) << bridge.errors();
}

// device -> bridge -> node 0; node 1 -> tarvik-sim --from-mqtt -> client:
// the client gets the device's messages byte for byte. The device's message
// of a sequence number is known (the simulator makes it from the number and
// the size alone), so each one the client got is compared with it rather
// than with a second subscriber's copy: a loaded cluster does not hand every
// QoS 1 message to every subscriber, the relay and such a reference each
// miss some, and one that only the reference missed would fail the test.
TEST(BridgeClusterRoundTrip, IntoTheRelayOnAnotherNodeByteForByte) {
    constexpr uint32_t size = 300;
    NatsCluster cluster(3);
    harness::PrivateBus device_bus;
    Child device_provider({harness::sim_program(), "--channels", "1", "--size",
                           std::to_string(size), "--rate", "200"});
    ASSERT_TRUE(device_provider.wait_for_output("ready"));
    Child bridge(bridge_argv(cluster, {0}));
    auto scenes = subscriber(cluster, 2, prefix + "/1/scene", "round-trip-scenes");
    ASSERT_TRUE(scenes->wait_for([](const auto &got) { return !got.empty(); }, 30s))
        << bridge.errors();

    harness::PrivateBus workstation_bus;
    Child relay({harness::sim_program(), "--from-mqtt", cluster.mqtt_url(1), "--mqtt-version",
                 "3.1.1", "--topic", prefix + "/1/scene"});
    ASSERT_TRUE(relay.wait_for_output("ready")) << relay.errors();

    harness::Collector local(1, 3);
    ASSERT_NO_THROW(local.client.subscribe());
    EXPECT_TRUE(local.wait_for(100, 30s)) << relay.errors();
    local.client.unsubscribe();

    std::set<uint64_t> at_client;
    for (const std::vector<uint8_t> &message : local.messages()) {
        const std::optional<uint64_t> sequence = tarvik_sim::verify_message(message.data());
        ASSERT_TRUE(sequence) << "a relayed message arrived damaged";
        std::vector<uint8_t> sent;
        tarvik_sim::append_frame(sent, 3, *sequence, size);
        ASSERT_EQ(message, sent) << "message " << *sequence;
        at_client.insert(*sequence);
    }
    // What the relay missed is counted, not failed.
    std::printf("relayed: %zu messages from %llu to %llu, missing %s\n", at_client.size(),
                (unsigned long long)*at_client.begin(), (unsigned long long)*at_client.rbegin(),
                missing(at_client).c_str());
}

} // namespace
