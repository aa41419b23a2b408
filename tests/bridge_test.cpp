// tarvik-bridge and tarvik-sim --from-mqtt against a real mosquitto broker
// that each test starts on a loopback port of its own, with the simulated
// provider on a private bus.
#include "harness.hpp"
#include "mosquitto.hpp"

#include <tarvik_sim/provider.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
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

int exit_code(Child &child) {
    const int status = child.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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
    std::this_thread::sleep_for(1500ms);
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
    // Redelivered QoS 1 messages may come twice, but never out of order.
    for (std::size_t i = 1; i < sequences.size(); ++i)
        ASSERT_GE(sequences[i] + 1, sequences[i - 1] + 1) << "at " << i;
    EXPECT_GT(dropped, 0u) << status;
    EXPECT_EQ(distinct.size() + dropped, std::size_t(frames)) << status;
    EXPECT_GE(counter(status, "broker_reconnects"), 1u) << status;
    std::printf("broker restart: %d sent, %zu received (%zu with redeliveries), %llu dropped and "
                "counted, %zu missing besides\n",
                frames, distinct.size(), sequences.size(), (unsigned long long)dropped,
                frames - distinct.size() - std::size_t(dropped));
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
    std::this_thread::sleep_for(500ms);
    tarvik_sim::Config config;
    config.stream.frame_limit = first;
    config.stream.frames_per_second = 500;
    auto provider = std::make_unique<tarvik_sim::Provider>(config);
    ASSERT_TRUE(scenes.wait_for([](const auto &got) { return got.size() >= first; }))
        << bridge->errors();
    provider.reset();
    std::this_thread::sleep_for(300ms);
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
            const double deadline = harness::real_seconds() + 10;
            while (bridge.errors().find("certificate verify failed") == std::string::npos &&
                   harness::real_seconds() < deadline)
                std::this_thread::sleep_for(50ms);
            EXPECT_NE(bridge.errors().find("certificate verify failed"), std::string::npos)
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
    const double deadline = harness::real_seconds() + 10;
    while (bridge->errors().find("refused the connection") == std::string::npos &&
           harness::real_seconds() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(bridge->errors().find("the broker refused the connection: Not authorized"),
              std::string::npos)
        << bridge->errors();
    bridge->signal(SIGTERM);
    EXPECT_EQ(exit_code(*bridge), 0);
    EXPECT_EQ(bridge->errors().find("not-the-password"), std::string::npos);

    // A password file that others may read, or none at all, ends the bridge.
    chmod(right.c_str(), 0644);
    for (const std::string &file : {right, broker.folder() + "/missing"}) {
        bridge = start_bridge(broker, {"--username", "device", "--password-file", file});
        EXPECT_EQ(exit_code(*bridge), 1) << file;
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
        {{"--broker", "mqtt://h", "--broker", "mqtt://g"}, "option --broker given twice"},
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
    const double connect_deadline = harness::real_seconds() + 10;
    while (!publisher.connected() && harness::real_seconds() < connect_deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(publisher.connected());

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
    const double table_deadline = harness::real_seconds() + 10;
    while (tarvik_get_object_classifications(handle, &table) == 0 &&
           harness::real_seconds() < table_deadline)
        std::this_thread::sleep_for(50ms);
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
    const double log_deadline = harness::real_seconds() + 10;
    const std::string last_line = prefix + refused[std::size(refused) - 1].why;
    std::string log = relay.errors();
    while (log.find(last_line) == std::string::npos && harness::real_seconds() < log_deadline) {
        std::this_thread::sleep_for(20ms);
        log = relay.errors();
    }
    std::size_t at = 0;
    for (const auto &c : refused) {
        at = log.find(prefix + c.why + "\n", at);
        ASSERT_NE(at, std::string::npos) << c.json << "\n" << log;
        ++at;
    }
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

    struct Client {
        int format;
        std::mutex mutex;
        std::vector<std::vector<uint8_t>> messages;
    };
    Client clients[2];
    clients[0].format = 3;
    clients[1].format = 1;
    std::vector<tarvik_t *> handles;
    for (Client &client : clients) {
        tarvik_t *handle = tarvik_create(5, client.format, &client);
        ASSERT_NE(handle, nullptr);
        tarvik_set_on_sized_message_arrived_callback(
            handle, [](void *message, size_t size, void *user_data) {
                auto *owner = static_cast<Client *>(user_data);
                const auto *bytes = static_cast<uint8_t *>(message);
                std::lock_guard lock(owner->mutex);
                owner->messages.emplace_back(bytes, bytes + size);
                free(message);
            });
        handles.push_back(handle);
    }
    // The retained table reaches the local provider soon after its start.
    const char *const *table = nullptr;
    const double table_deadline = harness::real_seconds() + 10;
    while (tarvik_get_object_classifications(handles[0], &table) == 0 &&
           harness::real_seconds() < table_deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(tarvik_get_object_classifications(handles[0], &table), 5);
    EXPECT_STREQ(table[0], "unknown");
    EXPECT_STREQ(table[4], "truck, long");
    for (tarvik_t *handle : handles)
        ASSERT_EQ(tarvik_subscribe(handle), 0);

    const double deadline = harness::real_seconds() + 20;
    const auto enough = [&] {
        for (Client &client : clients) {
            std::lock_guard lock(client.mutex);
            if (client.messages.size() < 50)
                return false;
        }
        return true;
    };
    while (!enough() && harness::real_seconds() < deadline)
        std::this_thread::sleep_for(20ms);
    for (tarvik_t *handle : handles) {
        EXPECT_EQ(tarvik_unsubscribe(handle), 0);
        EXPECT_EQ(tarvik_delete(handle), 0);
    }
    ASSERT_TRUE(enough()) << relay.errors();

    // Every local message is one that the broker carried, byte for byte, in
    // the broker's order.
    std::map<uint64_t, std::vector<uint8_t>> published;
    for (const Received &message : scenes.messages())
        published[*tarvik_sim::verify_message(message.payload.data())] = message.payload;
    for (Client &client : clients) {
        SCOPED_TRACE("local data format " + std::to_string(client.format));
        std::optional<uint64_t> previous;
        for (const std::vector<uint8_t> &message : client.messages) {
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

} // namespace
