// Where a broker is and how to reach it safely: its URL, the TLS files, the
// user name and the password, which only ever comes from a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_mqtt {

inline constexpr uint16_t default_port = 1883;
inline constexpr uint16_t default_tls_port = 8883;

struct BrokerUrl {
    bool tls = false;
    std::string host;
    uint16_t port = default_port;
};

// "mqtt://host[:port]" or "mqtts://host[:port]"; an IPv6 address is written
// in brackets ("mqtt://[::1]:1883"). A path, user information, an empty host
// or a port outside 1 to 65535 is refused with std::invalid_argument, whose
// text says what is wrong and shows the URL without its user information,
// which may hold a password.
BrokerUrl parse_broker_url(std::string_view url);

// "mqtts://host:port" again, for logs and the status.
std::string to_string(const BrokerUrl &url);

// Whether a URL's host is an IPv4 or IPv6 address rather than a name.
bool is_address(const std::string &host);

// Reads a password from `path`: the file's first line, without its line end.
// Throws std::runtime_error when the file cannot be read, others than its
// owner and group may read or write it, or the password is empty; the text
// names the file, never its content.
std::string read_password_file(const std::string &path);

struct Will {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = true;
};

enum class Version { v5, v3_1_1 };

// "5" or "3.1.1".
const char *to_string(Version version);

struct Settings {
    BrokerUrl broker;
    // Tried in turn after `broker` when it does not answer or goes away.
    std::vector<BrokerUrl> alternates;
    Version version = Version::v5;
    std::string client_id;
    // TLS: the CA bundle that signs the broker's certificate (the system's
    // when empty) and a client certificate with its key. Verification of the
    // broker's certificate and of its name against `broker.host` is always
    // on.
    std::string cafile;
    std::string certfile;
    std::string keyfile;
    std::string username;
    std::string password; // a secret: never logged, never in the status
    // A session that the broker keeps across disconnects (and, with its
    // persistence, across its restarts) for this many seconds; 0: a clean
    // session at every connect.
    uint32_t session_expiry_seconds = 0;
    // The broker is asked to keep the connection this long without traffic;
    // one that has answered nothing, not even a ping, for two of these
    // periods is taken for dead and left. 1 to 65535.
    int keepalive_seconds = 30;
    // The largest packet taken from the broker, announced to an MQTT 5
    // broker as the Maximum Packet Size; a larger PUBLISH is skipped unread.
    // 0: the largest that MQTT carries.
    std::size_t max_packet_size = 0;
    // A broker address that has not accepted the connection this long after
    // the connect to it began (a black-holed address, a broker that never
    // answers CONNECT) is given up for the next one.
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds reconnect_min{500};
    std::chrono::milliseconds reconnect_max{30'000};
    std::optional<Will> will;
};

// Throws std::invalid_argument for settings that cannot work: TLS files with
// mqtt://, a certificate without its key or the other way round, a password
// without a user name, an empty or overlong client id, a keep-alive outside
// 1 to 65535 s.
void check(const Settings &settings);

} // namespace tarvik_mqtt
