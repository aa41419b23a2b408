/*
 * Runs real nats-server processes as one cluster: the constructor writes a configuration for each
 * node, starts them all and then waits for each. Ports, file paths and the process handle of a
 * node sit together in nodes_, and a null process means that the node is stopped, which pause,
 * resume, kill, start and the failure report go by. A node counts as ready when an MQTT probe
 * connects to it, so the constructor and start share one wait. The configuration files are written
 * once and reused on a restart, which works because the reserved ports stay with the node.
 */
#include "nats.hpp"

#include "mosquitto.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <thread>

namespace harness {

NatsCluster::NatsCluster(int count) : NatsCluster(NatsClusterOptions{count, "", "", false}) {}

NatsCluster::NatsCluster(NatsClusterOptions options) : options_(std::move(options)) {
    const int count = options_.nodes;
    folder_ = process::make_scratch_folder("nats");
    if (options_.tls)
        certificates_ = make_certificates(folder_, "IP:127.0.0.1");
    // Makes all nodes, and so reserves all their ports, before the first configuration is written:
    // node 0 already names the route ports of the later ones.
    nodes_.resize(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        Node &node = nodes_[std::size_t(i)];
        const std::string name = "n" + std::to_string(i);
        node.config = folder_ + "/" + name + ".conf";
        node.log = folder_ + "/" + name + ".log";
        std::ofstream config(node.config);
        config << "server_name: " << name << "\n"
               << "listen: 127.0.0.1:" << node.client.port() << "\n"
               << "jetstream { store_dir: \"" << folder_ << "/" << name
               << "\", max_memory_store: 64MB, max_file_store: 1GB }\n"
               // A QoS 1 message that a loaded node failed to hand over goes
               // out again after this wait (30 s by default).
               << "mqtt { listen: 127.0.0.1:" << node.mqtt.port() << ", stream_replicas: " << count
               << ", ack_wait: \"2s\" }\n";
        if (!options_.user.empty())
            config << "authorization { user: \"" << options_.user << "\", password: \""
                   << options_.password << "\" }\n";
        if (options_.tls)
            config << "tls { cert_file: \"" << certificates_.server_cert << "\", key_file: \""
                   << certificates_.server_key << "\" }\n";
        // A single node gets no cluster block, as it has no peers to route to.
        if (count > 1) {
            config << "cluster { name: tarvik, listen: 127.0.0.1:" << node.route.port()
                   << ", routes: [";
            const char *separator = "";
            // Each node lists the others, not itself: with three nodes, node 1 gets the routes of
            // nodes 0 and 2, separated by one comma.
            for (int j = 0; j < count; ++j)
                if (j != i) {
                    config << separator
                           << "nats-route://127.0.0.1:" << nodes_[std::size_t(j)].route.port();
                    separator = ", ";
                }
            config << "] }\n";
        }
    }
    try {
        // All are started before the first wait, because a node needs its peers to become ready;
        // waiting inside this loop would leave node 0 alone until its time ran out.
        for (int i = 0; i < count; ++i)
            nodes_[std::size_t(i)].process = std::make_unique<Child>(std::vector<std::string>{
                TARVIK_NATS_SERVER_PATH, "-c", nodes_[std::size_t(i)].config, "-l",
                nodes_[std::size_t(i)].log});
        for (int i = 0; i < count; ++i)
            wait_ready(i);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the processes and the
        // folder are cleared here, the processes first because they write in the folder.
        nodes_.clear();
        std::filesystem::remove_all(folder_);
        throw;
    }
}

NatsCluster::~NatsCluster() {
    nodes_.clear();
    std::error_code ignored;
    // The overload with an error code, so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(folder_, ignored);
}

// An index out of range, negative ones included, throws std::out_of_range from at(), here and in
// the other methods that take a node.
std::string NatsCluster::mqtt_url(int node) const {
    return "mqtt://127.0.0.1:" + std::to_string(nodes_.at(std::size_t(node)).mqtt.port());
}

std::string NatsCluster::nats_url(int node, const std::string &host) const {
    return std::string(options_.tls ? "tls://" : "nats://") + host + ":" +
           std::to_string(nodes_.at(std::size_t(node)).client.port());
}

void NatsCluster::pause(int node) {
    if (Node &target = nodes_.at(std::size_t(node)); target.process)
        target.process->signal(SIGSTOP);
}

void NatsCluster::resume(int node) {
    if (Node &target = nodes_.at(std::size_t(node)); target.process)
        target.process->signal(SIGCONT);
}

void NatsCluster::kill(int node) {
    Node &target = nodes_.at(std::size_t(node));
    if (!target.process)
        return;
    // SIGKILL also ends a paused node, so no resume is needed before it. The reset after the wait
    // marks the node as stopped, so that start() can run it again.
    target.process->signal(SIGKILL);
    target.process->wait();
    target.process.reset();
}

void NatsCluster::start(int node) {
    Node &target = nodes_.at(std::size_t(node));
    if (target.process)
        return;
    target.process = std::make_unique<Child>(
        std::vector<std::string>{TARVIK_NATS_SERVER_PATH, "-c", target.config, "-l", target.log});
    wait_ready(node);
}

// Gives an empty string when the node has not made its log yet.
std::string NatsCluster::log(int node) const {
    std::ifstream file(nodes_.at(std::size_t(node)).log);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void NatsCluster::wait_ready(int node) {
    tarvik_mqtt::Settings settings;
    settings.broker = tarvik_mqtt::parse_broker_url(mqtt_url(node));
    settings.version = tarvik_mqtt::Version::v3_1_1;
    settings.client_id = "readiness-" + std::to_string(node);
    settings.username = options_.user;
    settings.password = options_.password;
    // Early attempts fail while the server still starts, so the probe retries at short intervals.
    settings.reconnect_min = std::chrono::milliseconds(100);
    settings.reconnect_max = std::chrono::milliseconds(500);
    settings.connect_timeout = std::chrono::seconds(5);
    tarvik_mqtt::Connection probe(settings, {});
    probe.start();
    if (eventually([&] { return probe.connected(); }, std::chrono::seconds(60)))
        return;
    // A node waits for its peers, so the cause may be in another node's log.
    std::string report =
        "nats-server node " + std::to_string(node) + " did not take MQTT connections";
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node &peer = nodes_[i];
        report += "\n--- node " + std::to_string(i);
        if (!peer.process) {
            report += ": stopped\n";
            continue;
        }
        // WNOWAIT leaves the exit status for the Child to collect later. With WNOHANG a running
        // node gives success with si_pid 0, hence the second test. For a node ended by a signal,
        // si_status is the signal's number.
        siginfo_t exited{};
        const bool gone =
            waitid(P_PID, id_t(peer.process->pid()), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            exited.si_pid != 0;
        report += gone ? ": exited with status " + std::to_string(exited.si_status) + "\n"
                       : ": running\n";
        const std::string text = log(int(i)) + peer.process->errors();
        // The last lines of each log tell most; the whole would bury them.
        std::size_t from = text.size();
        // Steps back one newline at a time. For "a\nb\n" the position goes 4, 3, 1, 0; the first
        // step only finds the final newline, so a longer log that ends in one shows 24 full lines.
        // An empty text skips the loop, which keeps from - 1 from wrapping.
        for (int lines = 0; lines < 25 && from > 0; ++lines) {
            const std::size_t newline = text.rfind('\n', from - 1);
            from = newline == std::string::npos ? 0 : newline;
        }
        report += text.substr(from);
    }
    throw std::runtime_error(report);
}

} // namespace harness
