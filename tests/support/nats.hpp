// A cluster of nats-server nodes of the test's own on free loopback ports,
// with JetStream (every stream on every node) and an MQTT 3.1.1 listener on
// each node, its configuration and storage in a temporary folder. Never a
// machine's own server. A QoS 1 message not acknowledged within 2 s goes out
// again.
#pragma once

#include "harness.hpp"
#include "mosquitto.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace harness {

struct NatsClusterOptions {
    int nodes = 3;
    // Set: clients (NATS and MQTT alike) log in as this user.
    std::string user;
    std::string password;
    bool tls = false; // the client port speaks TLS with make_certificates()
};

class NatsCluster {
  public:
    // Starts every node; returns once each one accepts an MQTT connection,
    // which it does only once JetStream has its leaders. Throws
    // std::runtime_error with the nodes' logs when that takes above 60 s.
    explicit NatsCluster(int nodes = 3);
    explicit NatsCluster(NatsClusterOptions options);
    ~NatsCluster(); // kills the nodes, removes the folder
    NatsCluster(const NatsCluster &) = delete;
    NatsCluster &operator=(const NatsCluster &) = delete;

    int size() const { return int(nodes_.size()); }
    std::string mqtt_url(int node) const; // mqtt://127.0.0.1:PORT
    // nats://127.0.0.1:PORT, or tls://HOST:PORT through another host name
    std::string nats_url(int node, const std::string &host = "127.0.0.1") const;
    const std::string &folder() const { return folder_; }
    const Certificates &certificates() const { return certificates_; }
    // SIGSTOP and SIGCONT: a node that holds its connections but answers
    // nothing.
    void pause(int node);
    void resume(int node);
    void kill(int node); // SIGKILL, reaped
    // Starts a node again (its storage kept) and waits as the constructor does.
    void start(int node);
    std::string log(int node) const;

  private:
    struct Node {
        std::string config;
        std::string log;
        // Held while the node runs and while it is stopped, so that no other
        // test's server takes them.
        ReservedPort client;
        ReservedPort route;
        ReservedPort mqtt;
        std::unique_ptr<Child> process;
    };
    void wait_ready(int node);

    NatsClusterOptions options_;
    std::string folder_;
    Certificates certificates_;
    std::vector<Node> nodes_;
};

} // namespace harness
