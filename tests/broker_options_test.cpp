// The broker options of tarvik-bridge and of the relay (tarvik-sim
// --from-mqtt) are one table read in one place: a bad one is refused by both
// with the same line, one that the relay takes only with --from-mqtt says so,
// and the relay's --connect-timeout leaves a broker that never answers.
#include "harness.hpp"
#include "mosquitto.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>

#include <string>
#include <vector>

namespace {

using harness::Child;

// The line that a program printed before "Try '... --help'.", without its
// name; its exit status must be 2.
std::string usage_line(const std::vector<std::string> &argv, const std::string &program) {
    Child child(argv);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << child.errors();
    const std::string errors = child.errors();
    const std::string prefix = program + ": ";
    EXPECT_EQ(errors.rfind(prefix, 0), 0u) << errors;
    EXPECT_NE(errors.find("\nTry '" + program + " --help'.\n"), std::string::npos) << errors;
    return errors.substr(prefix.size(), errors.find('\n') - prefix.size());
}

TEST(BrokerOptions, TheBridgeAndTheRelayRefuseABadOneWithTheSameLine) {
    const struct {
        std::string url;
        std::vector<std::string> options;
        const char *said;
    } bad[] = {
        {"mqtt://h",
         {"--keepalive", "0"},
         "invalid --keepalive '0': a whole number from 1 to 65535"},
        {"mqtt://h", {"--keepalive", "65536"}, "invalid --keepalive '65536'"},
        {"mqtt://h", {"--keepalive", "5", "--keepalive", "6"}, "option --keepalive given twice"},
        {"mqtt://h", {"--connect-timeout", "0"}, "invalid --connect-timeout '0'"},
        {"mqtt://h", {"--mqtt-version", "4"}, "invalid --mqtt-version '4': 5 or 3.1.1 is needed"},
        {"mqtt://h", {"--password", "secret"}, "use --password-file"},
        {"mqtt://h", {"--password-file", "f"}, "--password-file needs --username"},
        {"mqtt://h", {"--cafile", "ca.pem"}, "need a TLS broker URL"},
        {"mqtts://h", {"--cert", "c.pem"}, "--cert and --key go together"},
        {"mqtts://h", {"--key="}, "option --key needs a file name"},
        {"mqtt://user:hunter2@h", {}, "credentials do not belong in the URL"},
        {"mqtt://h:0", {}, "'mqtt://h:0'"},
    };
    for (const auto &test : bad) {
        std::vector<std::string> bridge{harness::bridge_program(), "--device-id", "d", "--broker",
                                        test.url};
        std::vector<std::string> relay{harness::sim_program(), "--from-mqtt", test.url, "--topic",
                                       "tarvik/d/1/scene"};
        bridge.insert(bridge.end(), test.options.begin(), test.options.end());
        relay.insert(relay.end(), test.options.begin(), test.options.end());
        const std::string shown = test.url + (test.options.empty() ? "" : " " + test.options[0]);
        const std::string bridge_line = usage_line(bridge, "tarvik-bridge");
        EXPECT_NE(bridge_line.find(test.said), std::string::npos) << shown << ": " << bridge_line;
        EXPECT_EQ(usage_line(relay, "tarvik-sim"), bridge_line) << shown;
        EXPECT_EQ(bridge_line.find("secret"), std::string::npos) << shown;
        EXPECT_EQ(bridge_line.find("hunter2"), std::string::npos) << shown;
    }
}

TEST(BrokerOptions, EachProgramOffersItsOwnShareOfThem) {
    // The relay takes the broker options only with a broker to use them on.
    for (const std::vector<std::string> &options : {std::vector<std::string>{"--keepalive", "5"},
                                                    {"--connect-timeout", "5"},
                                                    {"--max-message", "10"},
                                                    {"--mqtt-version", "3.1.1"},
                                                    {"--username", "u"},
                                                    {"--cafile", "ca.pem"}}) {
        std::vector<std::string> argv{harness::sim_program()};
        argv.insert(argv.end(), options.begin(), options.end());
        EXPECT_EQ(usage_line(argv, "tarvik-sim"), options[0] + " needs --from-mqtt");
    }
    // The bridge takes no messages from the broker, so it has no bound for
    // them to set.
    EXPECT_EQ(usage_line({harness::bridge_program(), "--device-id", "d", "--broker", "mqtt://h",
                          "--max-message", "10"},
                         "tarvik-bridge"),
              "unknown option '--max-message'");
}

class RelayConnectTimeout : public harness::BusTest {};

// A listener that never accepts: the kernel takes the TCP connection and the
// CONNECT, and no CONNACK ever comes.
TEST_F(RelayConnectTimeout, ABrokerThatNeverAnswersIsGivenUpAfterIt) {
    tarvik_posix::Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), size), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &size), 0);
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    Child relay({harness::sim_program(), "--from-mqtt", url, "--topic", "tarvik/d/1/scene",
                 "--connect-timeout", "1"});
    EXPECT_TRUE(relay.wait_for_errors(url + ": not accepted within 1 s; trying again",
                                      std::chrono::seconds(30)))
        << relay.errors();
    relay.signal(SIGTERM);
    const int status = relay.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << relay.errors();
}

} // namespace
