// A real Prometheus (Debian's, on loopback ports, with a data folder of the
// test's own) scrapes a running bridge on --metrics-listen and its
// --metrics-textfile through a node exporter that the test starts, with the
// shipped alert rules (their waits shortened): the query API shows the
// counters rising on both ways, and the absent-device alert firing on both
// once the bridge is killed.
#include "harness.hpp"
#include "http.hpp"
#include "mosquitto.hpp"
#include <tarvik_json/json.hpp>

#include <tarvik_sim/provider.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <regex>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using harness::Child;
using tarvik_json::Value;

// Reads through stream buffer iterators, which keep all whitespace. A file that cannot be opened
// gives an empty string, not an error.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Holds what the test shares with its clean-up: the scratch folder, the ports and the two
// monitoring programs. Both query() and firing() go through api(), which turns failures into a
// null value, so they can be polled from the moment Prometheus is started.
class PrometheusScrape : public harness::BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        folder = harness::process::make_scratch_folder("metrics");
    }
    // Both Child objects are given up before the folder is removed, because Prometheus keeps its
    // database in it and the node exporter reads from it.
    void TearDown() override {
        prometheus.reset();
        node_exporter.reset();
        Child({"rm", "-rf", folder}).wait();
        BusTest::TearDown();
    }

    // The answer's "data" of an API call; null when Prometheus is not there
    // yet or refuses it.
    Value api(const std::string &target) {
        // A refused connection or an unreadable answer is the same as no data here, so a caller
        // that polls simply tries again.
        try {
            const harness::HttpReply reply =
                harness::http_request(prometheus_port.port(), "GET", target);
            if (reply.status != 200)
                return {};
            // Kept before parsing, so that a failed expectation can print what Prometheus said
            // even if the answer was of no use. A request that throws or gets another status than
            // 200 leaves the previous body in place.
            last_answer = reply.body;
            const Value answer = tarvik_json::parse(reply.body);
            return answer["status"].text == "success" ? answer["data"] : Value{};
        } catch (const std::exception &) {
            return {};
        }
    }

    // The value of the first series of an instant query; nothing when there
    // is none.
    std::optional<double> query(const std::string &expression) {
        // The expression holds braces and quotes, which cannot stand in a URL as they are.
        const Value data = api("/api/v1/query?query=" + harness::url_encoded(expression));
        if (!data.has("result") || data["result"].items.empty())
            return std::nullopt;
        // A sample is a pair of timestamp and value, the value as a string: [1700000000,"42"]
        // gives 42.0.
        return std::stod(data["result"].items[0]["value"].items.at(1).text);
    }

    // Whether the alert fires for `job`.
    bool firing(const std::string &alertname, const std::string &job) {
        const Value data = api("/api/v1/alerts");
        if (!data.has("alerts"))
            return false;
        const auto &alerts = data["alerts"].items;
        // Prometheus also lists alerts that are still waiting out their "for" time, as pending;
        // only the state "firing" counts.
        return std::any_of(alerts.begin(), alerts.end(), [&](const Value &alert) {
            return alert["labels"]["alertname"].text == alertname &&
                   alert["labels"]["job"].text == job && alert["state"].text == "firing";
        });
    }

    std::string folder;
    // The ports are fixed before any program starts, since the Prometheus configuration has to
    // name those of the other two.
    harness::ReservedPort bridge_port, exporter_port, prometheus_port;
    // Null until the test starts them, so TearDown() also works after an assertion that ended the
    // test early.
    std::unique_ptr<Child> node_exporter, prometheus;
    std::string last_answer;
};

TEST_F(PrometheusScrape, CountersRiseOnBothWaysAndTheAbsentDeviceFiresOnceTheBridgeIsGone) {
    harness::Broker broker;
    tarvik_sim::Config config;
    // With 50 frames a second the message counter moves on between two scrapes a second apart.
    config.stream.frames_per_second = 50;
    tarvik_sim::Provider provider(config);

    const std::string textfiles = folder + "/textfile";
    ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
    Child bridge({harness::bridge_program(), "--broker", broker.url(), "--device-id", "dev7",
                  "--status-interval", "1", "--metrics-listen",
                  "127.0.0.1:" + std::to_string(bridge_port.port()), "--metrics-textfile",
                  textfiles + "/tarvik-bridge.prom"});

    // The default collectors are switched off and the textfile one is switched on again, so the
    // bridge's file is what this job is scraped for.
    node_exporter = std::make_unique<Child>(std::vector<std::string>{
        TARVIK_NODE_EXPORTER_PATH,
        "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port.port()),
        "--collector.disable-defaults", "--collector.textfile",
        "--collector.textfile.directory=" + textfiles});

    // The shipped rules, with their waits cut to seconds.
    const std::string rules = std::regex_replace(
        read_file(std::string(TARVIK_SOURCE_DIR) + "/packaging/prometheus/tarvik.rules.yml"),
        std::regex("for: [0-9]+m"), "for: 3s");
    // Catches a rules file that could not be read or has no wait in whole minutes left to shorten;
    // the alerts would otherwise be missing or too slow for the waits below.
    ASSERT_NE(rules.find("for: 3s"), std::string::npos);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Prometheus is started. The configuration names the rules by a relative path,
    // resolved from its own folder, so both files belong side by side.
    std::ofstream(folder + "/tarvik.rules.yml") << rules;
    std::ofstream(folder + "/prometheus.yml") << "global:\n"
                                                 "  scrape_interval: 1s\n"
                                                 "  scrape_timeout: 1s\n"
                                                 "  evaluation_interval: 1s\n"
                                                 "rule_files: [tarvik.rules.yml]\n"
                                                 "scrape_configs:\n"
                                                 "  - job_name: tarvik-bridge\n"
                                                 "    static_configs: [{targets: ['127.0.0.1:"
                                              << bridge_port.port()
                                              << "']}]\n"
                                                 "  - job_name: node\n"
                                                 "    static_configs: [{targets: ['127.0.0.1:"
                                              << exporter_port.port() << "']}]\n";
    prometheus = std::make_unique<Child>(std::vector<std::string>{
        TARVIK_PROMETHEUS_PATH, "--config.file=" + folder + "/prometheus.yml",
        "--storage.tsdb.path=" + folder + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port.port()),
        "--log.level=warn"});
    ASSERT_TRUE(harness::eventually(
        [&] {
            // The request throws as long as nothing listens on the port; that means not ready yet,
            // not a failed test.
            try {
                return harness::http_request(prometheus_port.port(), "GET", "/-/ready").status ==
                       200;
            } catch (const std::exception &) {
                return false;
            }
        },
        60s))
        << prometheus->errors();

    // Prometheus puts the job's name on every series it scrapes, so the same metric can be asked
    // for by the way it came: the bridge's own listener or the node exporter.
    for (const std::string job : {"tarvik-bridge", "node"}) {
        const std::string messages =
            R"(tarvik_bridge_messages_total{channel="1",job=")" + job + "\"}";
        std::optional<double> first;
        // The assignment keeps the reading that ended the wait as the base for the next check. An
        // empty optional compares less than any number, so a missing series keeps the wait going.
        EXPECT_TRUE(harness::eventually([&] { return (first = query(messages)) > 0.0; }, 60s))
            << job << ": " << last_answer << "\n"
            << prometheus->errors();
        // An answer without a series is empty and never greater than the first reading, so only a
        // counter that has really risen passes.
        EXPECT_TRUE(harness::eventually([&] { return query(messages) > first; }, 60s))
            << job << ": " << last_answer;
        EXPECT_EQ(query(R"(tarvik_bridge_channel_state{state="subscribed",job=")" + job + "\"}"),
                  1.0)
            << last_answer;
        EXPECT_EQ(query(R"(tarvik_bridge_broker_connected{job=")" + job + "\"}"), 1.0)
            << last_answer;
    }
    // Asked while the bridge still runs, so that the alert seen later can be put down to its end.
    EXPECT_FALSE(firing("TarvikDeviceAbsent", "tarvik-bridge")) << last_answer;

    // SIGKILL cannot be caught, so the bridge gets no chance to remove or update its textfile. The
    // wait after it makes sure that the process has ended before the alerts are polled.
    bridge.signal(SIGKILL);
    bridge.wait();
    // The listener answers no more (up is 0); the textfile stays as the
    // bridge left it, and its timestamp falls behind.
    for (const std::string job : {"tarvik-bridge", "node"})
        EXPECT_TRUE(harness::eventually([&] { return firing("TarvikDeviceAbsent", job); }, 60s))
            << job << ": " << last_answer;
    std::cout << "Prometheus' alerts once the bridge is gone: " << last_answer << std::endl;
    // A failed scrape still records the series up, with the value 0, so an empty answer would not
    // pass here.
    EXPECT_EQ(query(R"(up{job="tarvik-bridge"})"), 0.0);
}

} // namespace
