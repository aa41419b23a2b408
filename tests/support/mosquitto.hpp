// A mosquitto broker of the test's own on a free loopback port, with its
// configuration, persistence, certificates and password file in a temporary
// folder; never the machine's broker service. Also a subscriber that keeps
// what arrives, through the same MQTT client the bridge uses.
#pragma once

#include "harness.hpp"

#include "tarvik_mqtt/connection.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace harness {

// Files that openssl makes in `folder`: a CA and a server certificate it
// signs for IP:127.0.0.1 only (no DNS name), and a second CA that signs
// nothing of the broker's.
struct Certificates {
    std::string ca;
    std::string other_ca;
    std::string server_cert;
    std::string server_key;
};
Certificates make_certificates(const std::string &folder);

struct BrokerOptions {
    bool tls = false;       // the listener speaks TLS with make_certificates()
    bool passwords = false; // anonymous clients refused; user "device"
    std::string password = "s3cret-for-tests";
    bool persistence = false; // sessions and retained messages survive a restart
};

class Broker {
  public:
    explicit Broker(BrokerOptions options = {});
    ~Broker(); // stops the broker, removes the folder
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Returns once the port accepts connections; throws std::runtime_error
    // with the broker's log when it does not within 10 s.
    void start();
    void stop(); // SIGTERM (the broker saves its persistence then), reaps it
    // SIGSTOP and SIGCONT: a broker that holds its connections but answers
    // nothing.
    void freeze();
    void thaw();

    uint16_t port() const { return port_; }
    std::string url() const; // mqtt://127.0.0.1:PORT or mqtts://...
    const std::string &folder() const { return folder_; }
    const Certificates &certificates() const { return certificates_; }
    // A file holding the password (mode 0600), or another text.
    std::string password_file(const std::string &text) const;
    const BrokerOptions &options() const { return options_; }

  private:
    BrokerOptions options_;
    std::string folder_;
    uint16_t port_ = 0;
    Certificates certificates_;
    std::unique_ptr<Child> process_;
};

struct Received {
    std::string topic;
    std::vector<uint8_t> payload;
    std::string data_format; // user properties
    std::string sequence;
};

// Subscribes to `topic` (wildcards allowed) with QoS 1. With a session
// expiry, the broker keeps the subscription and queues for it while the
// subscriber is away (and across its own restart with persistence).
class Subscriber {
  public:
    Subscriber(const Broker &broker, std::string topic, uint32_t session_expiry_seconds = 0,
               std::string client_id = "test-subscriber");
    // Any broker, any MQTT version; returns once the broker acknowledged the
    // subscription (or kept it in the session); throws std::runtime_error when
    // it refuses it or does not answer within 10 s.
    Subscriber(tarvik_mqtt::Settings settings, std::string topic);
    ~Subscriber();

    std::vector<Received> messages() const;
    // Waits until `done` holds for what arrived so far; false on timeout.
    bool wait_for(const std::function<bool(const std::vector<Received> &)> &done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool connected() const { return connection_->connected(); }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Received> messages_;
    enum class Subscription { pending, in_place, refused };
    Subscription subscription_ = Subscription::pending;
    std::unique_ptr<tarvik_mqtt::Connection> connection_;
};

// A port that was free a moment ago on 127.0.0.1, and whether one accepts.
uint16_t free_port();
bool accepts(uint16_t port);

// The MQTT settings of a test client of `broker` (its TLS CA, its password).
tarvik_mqtt::Settings client_settings(const Broker &broker, std::string client_id,
                                      uint32_t session_expiry_seconds = 0);

// Path of tarvik-bridge.
std::string bridge_program();

} // namespace harness
