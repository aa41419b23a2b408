// A mosquitto broker of the test's own on a free port of a loopback address,
// with its configuration, persistence, certificates and password file in a
// temporary folder; never the machine's broker service. Also a subscriber
// that keeps what arrives, through the same MQTT client the bridge uses.
#pragma once

#include "harness.hpp"

#include "tarvik_mqtt/connection.hpp"

#include <tarvik_posix/descriptor.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// A free port of a loopback address, held for a server of the test's own:
// bound with SO_REUSEADDR and not listening, so that the server, which binds
// with SO_REUSEADDR too (mosquitto and nats-server do), listens on it while
// no other socket can take it, not even while the server restarts. Throws
// std::system_error, e.g. on a machine without ::1.
class ReservedPort {
  public:
    explicit ReservedPort(const std::string &address = "127.0.0.1");
    uint16_t port() const { return port_; }

  private:
    tarvik_posix::Descriptor socket_;
    uint16_t port_ = 0;
};

// Whether a port of a loopback address accepts connections.
bool accepts(uint16_t port, const std::string &address = "127.0.0.1");

// Files that openssl makes in `folder`: a CA and a server certificate it
// signs for `names` only (openssl's subjectAltName, e.g. "IP:127.0.0.1" or
// "DNS:localhost"), and a second CA that signs nothing of the broker's.
struct Certificates {
    std::string ca;
    std::string other_ca;
    std::string server_cert;
    std::string server_key;
};
Certificates make_certificates(const std::string &folder, const std::string &names);

struct BrokerOptions {
    // The loopback address that the listener binds, 127.0.0.1 or ::1. The
    // same port of the other one is held closed: a connection there is
    // refused, and no other test's server can take it.
    std::string address = "127.0.0.1";
    bool tls = false; // the listener speaks TLS with make_certificates()
    // What the server certificate names; the listener's address when empty.
    std::string certified_names;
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
    // SIGKILL, also of a frozen broker, and reaps it: what it held unread and
    // unsaved is gone.
    void kill();
    // SIGSTOP and SIGCONT: a broker that holds its connections but answers
    // nothing.
    void freeze();
    void thaw();

    uint16_t port() const { return port_->port(); }
    // mqtt://127.0.0.1:PORT, mqtt://[::1]:PORT or mqtts://...; through
    // another host name (e.g. "localhost") when one is given.
    std::string url(const std::string &host = "") const;
    const std::string &folder() const { return folder_; }
    const Certificates &certificates() const { return certificates_; }
    // A file holding the password (mode 0600), or another text.
    std::string password_file(const std::string &text) const;
    const BrokerOptions &options() const { return options_; }

  private:
    BrokerOptions options_;
    std::string folder_;
    std::optional<ReservedPort> port_;
    tarvik_posix::Descriptor closed_twin_; // the port on the other loopback address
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
    Subscriber(const Broker &broker, const std::string &topic, uint32_t session_expiry_seconds = 0,
               std::string client_id = "test-subscriber");
    // Any broker, any MQTT version; returns once the broker acknowledged the
    // subscription (or kept it in the session); throws std::runtime_error when
    // it refuses it or does not answer within 10 s.
    Subscriber(tarvik_mqtt::Settings settings, const std::string &topic);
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

// The MQTT settings of a test client of `broker` (its TLS CA, its password).
tarvik_mqtt::Settings client_settings(const Broker &broker, std::string client_id,
                                      uint32_t session_expiry_seconds = 0);

// Path of tarvik-bridge.
std::string bridge_program();

} // namespace harness
