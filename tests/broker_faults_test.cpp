// A broker that breaks the protocol harms nothing but its own connection:
// the bridge and the relay stay up, name the fault, and come back at the
// paced rate of a refused connect. The scripted broker here speaks just
// enough MQTT to get each program to a stage of the handshake and then sends
// what a broken or hostile broker would. A frozen real broker is left within
// two keep-alive periods.
#include "harness.hpp"
#include "mosquitto.hpp"
#include "process.hpp"
#include "tarvik_sim/provider.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::Child;
using harness::eventually;
using Bytes = std::vector<uint8_t>;

// Where the scripted broker sends its fault: instead of the CONNACK, after
// it, or after the SUBACKs of the relay's three subscriptions.
enum class Stage { connect, connack, suback };

Bytes text_bytes(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A PUBLISH whose property length runs past its end: what aborted both
// programs inside Debian's libmosquitto 2.0.11.
const Bytes runaway_properties = joined({{0x30, 0x1b, 0x00, 0x12},
                                         text_bytes("tarvik/dev/1/scene"),
                                         {0xa0, 0x8d, 0x06},
                                         text_bytes("abcd")});

Bytes random_bytes(std::size_t size) {
    std::mt19937 generator(27);
    Bytes bytes(size);
    for (uint8_t &byte : bytes)
        byte = uint8_t(generator());
    return bytes;
}

const Bytes connack = {0x20, 0x03, 0x00, 0x00, 0x00};

class ScriptedBroker {
  public:
    ScriptedBroker(Stage stage, Bytes fault) : stage_(stage), fault_(std::move(fault)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 8) != 0)
            harness::process::fail("scripted broker");
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedBroker() {
        stopping_ = true;
        thread_.join();
    }

    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_.port()); }
    std::vector<std::chrono::nanoseconds> connects() const {
        std::lock_guard lock(mutex_);
        return connects_;
    }

  private:
    // Waits for `fd` to turn readable while the test runs; false when it
    // ends first.
    bool readable(int fd) const {
        while (!stopping_) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 100) > 0)
                return true;
        }
        return false;
    }

    // One whole packet; false when the client closed or the test ends.
    bool read_packet(int fd, Bytes &packet) const {
        packet.clear();
        std::size_t length = 0, shift = 0;
        for (bool head = true, first = true; head;) {
            uint8_t byte;
            if (!readable(fd) || ::recv(fd, &byte, 1, 0) != 1)
                return false;
            packet.push_back(byte);
            if (first) {
                first = false;
                continue;
            }
            length |= std::size_t(byte & 127) << shift;
            shift += 7;
            head = (byte & 128) != 0;
        }
        const std::size_t begin = packet.size();
        packet.resize(begin + length);
        for (std::size_t got = 0; got < length;) {
            if (!readable(fd))
                return false;
            const ssize_t n = ::recv(fd, packet.data() + begin + got, length - got, 0);
            if (n <= 0)
                return false;
            got += std::size_t(n);
        }
        return true;
    }

    void serve_client(int fd) const {
        Bytes packet;
        if (!read_packet(fd, packet) || packet[0] != 0x10)
            return;
        if (stage_ != Stage::connect)
            ::send(fd, connack.data(), connack.size(), MSG_NOSIGNAL);
        if (stage_ == Stage::suback) {
            for (int answered = 0; answered < 3;) {
                if (!read_packet(fd, packet))
                    return;
                if (packet[0] != 0x82)
                    continue;
                const Bytes suback = {0x90, 0x04, packet[2], packet[3], 0x00, 0x01};
                ::send(fd, suback.data(), suback.size(), MSG_NOSIGNAL);
                ++answered;
            }
        }
        ::send(fd, fault_.data(), fault_.size(), MSG_NOSIGNAL);
        // Until the client gives the connection up.
        while (read_packet(fd, packet)) {
        }
    }

    void serve() {
        while (readable(listener_.get())) {
            tarvik_posix::Descriptor client(
                ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client)
                continue;
            {
                std::lock_guard lock(mutex_);
                connects_.push_back(harness::process::real_now());
            }
            serve_client(client.get());
        }
    }

    const Stage stage_;
    const Bytes fault_;
    harness::ReservedPort port_;
    tarvik_posix::Descriptor listener_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> connects_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

struct Fault {
    const char *name;
    Stage stage;
    Bytes bytes;
    const char *logged; // what the program's log names
};

const Fault faults[] = {
    {"runaway property length", Stage::connack, runaway_properties,
     "a malformed PUBLISH from the broker: the property list runs past the end of the packet"},
    {"64 KiB of random bytes", Stage::connack, random_bytes(std::size_t{64} * 1024),
     "from the broker"},
    {"a length of five bytes",
     Stage::connack,
     {0x30, 0xff, 0xff, 0xff, 0xff, 0x01},
     "whose length takes more than four bytes"},
    {"QoS 3", Stage::connack, joined({{0x36, 0x05, 0x00, 0x01}, text_bytes("t"), {0x00, 0x01}}),
     "QoS 3"},
    {"a second CONNACK", Stage::connack, connack, "a second CONNACK"},
    {"reserved CONNACK flags",
     Stage::connect,
     {0x20, 0x03, 0x02, 0x00, 0x00},
     "a malformed CONNACK from the broker: reserved acknowledge flags 2"},
    {"a PUBLISH before the CONNACK", Stage::connect, runaway_properties, "before its CONNACK"},
    {"a protocol error",
     Stage::connack,
     {0xe0, 0x01, 0x82},
     "the broker disconnected: Protocol error"},
    {"an unknown property", Stage::connack,
     joined({{0x30, 0x06, 0x00, 0x01}, text_bytes("t"), {0x02, 0x7f, 0x00}, text_bytes("x")}),
     "an unknown property 127"},
};

// The program is up, has met the fault three times, said what it was, and
// came back no sooner than the pauses of refused connects: 0.5 s, then 1 s.
void expect_contained(Child &program, const ScriptedBroker &broker, const char *logged) {
    ASSERT_TRUE(eventually([&] { return broker.connects().size() >= 3; }, 60s)) << program.errors();
    EXPECT_FALSE(harness::process::has_exited(program.pid())) << program.errors();
    EXPECT_TRUE(program.wait_for_errors(logged)) << program.errors();
    const auto connects = broker.connects();
    EXPECT_GE(connects[1] - connects[0], 500ms) << program.errors();
    EXPECT_GE(connects[2] - connects[1], 1000ms) << program.errors();
}

class BrokerFaults : public harness::BusTest {};

TEST_F(BrokerFaults, TheBridgeStaysUpNamesTheFaultAndReconnectsPaced) {
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        ScriptedBroker broker(fault.stage, fault.bytes);
        Child bridge(
            {harness::bridge_program(), "--broker", broker.url(), "--device-id", "dev", "-c", "1"});
        expect_contained(bridge, broker, fault.logged);
        bridge.signal(SIGTERM);
        const int status = bridge.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(BrokerFaults, TheRelayStaysUpNamesTheFaultAndReconnectsPaced) {
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        // The faults after the CONNACK come after the subscriptions here.
        ScriptedBroker broker(fault.stage == Stage::connack ? Stage::suback : fault.stage,
                              fault.bytes);
        Child relay(
            {harness::sim_program(), "--from-mqtt", broker.url(), "--topic", "tarvik/dev/1/scene"});
        expect_contained(relay, broker, fault.logged);
        relay.signal(SIGTERM);
        const int status = relay.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// A frozen broker holds the connection open and answers nothing: the bridge
// leaves it for the next within two keep-alive periods, saying why, and the
// stream goes on there.
TEST_F(BrokerFaults, AFrozenBrokerIsLeftWithinTwoKeepAlivePeriods) {
    constexpr int keepalive_s = 2;
    harness::Broker first, second;
    tarvik_sim::Config config;
    config.stream.frames_per_second = 100;
    tarvik_sim::Provider provider(config);
    harness::Subscriber scenes(second, "tarvik/dev/1/scene");
    Child bridge({harness::bridge_program(), "--broker", first.url(), "--broker", second.url(),
                  "--device-id", "dev", "-c", "1", "--keepalive", std::to_string(keepalive_s)});
    ASSERT_TRUE(bridge.wait_for_errors("connected to " + first.url())) << bridge.errors();
    first.freeze();
    const auto frozen_at = harness::process::real_now();
    ASSERT_TRUE(bridge.wait_for_errors("no answer from the broker within", 60s)) << bridge.errors();
    ASSERT_TRUE(scenes.wait_for([](const auto &got) { return got.size() > 10; }, 60s))
        << bridge.errors();
    const double moved_after_s =
        std::chrono::duration<double>(harness::process::real_now() - frozen_at).count();
    RecordProperty("moved_after_s", std::to_string(moved_after_s));
    // The silence that the bridge measured before it gave up.
    const std::string errors = bridge.errors();
    const std::size_t at = errors.find("no answer from the broker within ");
    const double silence_s = std::stod(errors.substr(at + 33));
    EXPECT_LE(silence_s, 2 * keepalive_s + 1.0) << errors;
    first.thaw();
    bridge.signal(SIGTERM);
    bridge.wait();
}

// The relay leaves a frozen broker the same way, for the next of its
// --from-mqtt brokers, and subscribes there.
TEST_F(BrokerFaults, TheRelayLeavesAFrozenBrokerWithinTwoKeepAlivePeriods) {
    constexpr int keepalive_s = 2;
    harness::Broker first, second;
    Child relay({harness::sim_program(), "--from-mqtt", first.url(), "--from-mqtt", second.url(),
                 "--topic", "tarvik/dev/1/scene", "--keepalive", std::to_string(keepalive_s)});
    ASSERT_TRUE(relay.wait_for_errors("connected to " + first.url())) << relay.errors();
    first.freeze();
    ASSERT_TRUE(relay.wait_for_errors("no answer from the broker within", 60s)) << relay.errors();
    ASSERT_TRUE(relay.wait_for_errors("connected to " + second.url(), 60s)) << relay.errors();
    const std::string errors = relay.errors();
    const std::size_t at = errors.find("no answer from the broker within ");
    const double silence_s = std::stod(errors.substr(at + 33));
    RecordProperty("silence_s", std::to_string(silence_s));
    EXPECT_LE(silence_s, 2 * keepalive_s + 1.0) << errors;
    first.thaw();
    relay.signal(SIGTERM);
    const int status = relay.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << relay.errors();
}

// The peak resident size of a process, from /proc, in bytes.
std::size_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmHWM for " << pid;
    return 0;
}

constexpr std::size_t huge_message = 200'000'000;
// What a program's peak may grow by while a message of huge_message bytes
// passes it: a few of its 64 KiB reads, far from the message itself.
constexpr std::size_t message_growth_bound = std::size_t{16} << 20;

// The relay never holds a message larger than --max-message: an MQTT 5
// broker is told its largest packet and keeps the message back, and one of
// MQTT 3.1.1 sends it to be skipped as it arrives. The table after it is
// served, so the broker delivered in order past it.
TEST_F(BrokerFaults, AHugeMessageThroughMosquittoLeavesTheRelaysMemoryWithinItsBound) {
    for (const char *version : {"5", "3.1.1"}) {
        SCOPED_TRACE(version);
        harness::Broker broker;
        std::atomic<bool> connected{false};
        tarvik_mqtt::Handlers handlers;
        handlers.connected = [&](bool) { connected = true; };
        tarvik_mqtt::Connection publisher(harness::client_settings(broker, "huge-publisher"),
                                          handlers);
        publisher.start();
        ASSERT_TRUE(eventually([&] { return connected.load(); }));
        const std::string classes = "tarvik/dev/1/classes";
        const auto table = [](int count) {
            std::string text = R"({"channel":1,"classes":[)";
            for (int id = 1; id <= count; ++id)
                text += std::string(id > 1 ? "," : "") + R"({"id":)" + std::to_string(id) +
                        R"(,"name":"c)" + std::to_string(id) + R"("})";
            return text + "]}";
        };
        const std::string first = table(1);
        ASSERT_EQ(publisher.publish(classes, first.data(), first.size(), 1, true, nullptr, nullptr),
                  tarvik_mqtt::ok);

        Child relay({harness::sim_program(), "--from-mqtt", broker.url(), "--topic",
                     "tarvik/dev/1/scene", "--mqtt-version", version});
        ASSERT_TRUE(relay.wait_for_errors("serving the table of 1 classes")) << relay.errors();
        const std::size_t before = peak_memory(relay.pid());

        const std::vector<uint8_t> huge(huge_message, 'x');
        ASSERT_EQ(publisher.publish(classes, huge.data(), huge.size(), 1, false, nullptr, nullptr),
                  tarvik_mqtt::ok);
        const std::string second = table(2);
        ASSERT_EQ(
            publisher.publish(classes, second.data(), second.size(), 1, false, nullptr, nullptr),
            tarvik_mqtt::ok);
        ASSERT_TRUE(relay.wait_for_errors("serving the table of 2 classes", 60s)) << relay.errors();
        if (std::string(version) == "3.1.1") {
            EXPECT_NE(relay.errors().find("ignored a message of 200000000 bytes on " + classes),
                      std::string::npos)
                << relay.errors();
        }
        const std::size_t after = peak_memory(relay.pid());
        RecordProperty(std::string("relay_v") + version + "_peak_before", std::to_string(before));
        RecordProperty(std::string("relay_v") + version + "_peak_after", std::to_string(after));
        EXPECT_LT(after - before, message_growth_bound) << before << " -> " << after;
        relay.signal(SIGTERM);
        relay.wait();
    }
}

// The bridge subscribes to nothing and takes packets of 64 KiB at most: a
// huge PUBLISH from the broker is skipped as it arrives. The second CONNACK
// after it, which the bridge names, shows that it read past it. Its peak is
// held against that of a bridge that was sent the second CONNACK alone.
TEST_F(BrokerFaults, AHugePublishLeavesTheBridgesMemoryWithinItsBound) {
    const auto peak_after = [](const Bytes &fault) {
        ScriptedBroker broker(Stage::connack, fault);
        Child bridge(
            {harness::bridge_program(), "--broker", broker.url(), "--device-id", "dev", "-c", "1"});
        EXPECT_TRUE(bridge.wait_for_errors("a second CONNACK", 60s)) << bridge.errors();
        const std::size_t peak = peak_memory(bridge.pid());
        bridge.signal(SIGTERM);
        bridge.wait();
        return peak;
    };
    // A remaining length of 200000005: the topic "a/b" and the message.
    Bytes huge = {0x30, 0x85, 0x84, 0xAF, 0x5F};
    const Bytes topic = joined({{0x00, 0x03}, text_bytes("a/b")});
    huge.insert(huge.end(), topic.begin(), topic.end());
    huge.resize(huge.size() + huge_message, 'x');
    huge.insert(huge.end(), connack.begin(), connack.end());
    const std::size_t alone = peak_after(connack);
    const std::size_t with_huge = peak_after(huge);
    RecordProperty("bridge_peak_alone", std::to_string(alone));
    RecordProperty("bridge_peak_with_huge", std::to_string(with_huge));
    EXPECT_LT(with_huge, alone + message_growth_bound) << alone << " -> " << with_huge;
}

} // namespace
