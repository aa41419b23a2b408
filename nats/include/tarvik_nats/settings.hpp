// Where the servers of a NATS cluster are and how to reach them safely: the
// seed URLs, the TLS files, and credentials that only ever come from a file
// (a .creds file, or a user name with a password file). Owners for the
// objects of the NATS C client, each released once.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_nats {

inline constexpr uint16_t default_port = 4222;

struct ServerUrl {
    bool tls = false;
    std::string host;
    uint16_t port = default_port;
};

// "nats://host[:port]" or "tls://host[:port]" (both on 4222 by default); an
// IPv6 address is written in brackets. A path, user information, an empty
// host or a port outside 1 to 65535 is refused with std::invalid_argument,
// whose text says what is wrong.
ServerUrl parse_server_url(std::string_view url);
// "tls://host:port" again, for logs and the status.
std::string to_string(const ServerUrl &url);
// Whether `url` names a NATS server rather than an MQTT broker.
bool is_nats_url(std::string_view url);

// Whole seconds, minutes, hours or days: "90s", "30m", "24h", "7d"; a plain
// number is seconds. Throws std::invalid_argument saying so.
std::chrono::seconds parse_duration(std::string_view text);

// An MQTT-style topic ("P/ID/1/scene") as the subject that carries it over
// NATS ("P.ID.1.scene").
std::string subject_of(std::string_view topic);
// Throws std::invalid_argument unless `prefix`, with its "/" read as ".",
// makes plain subject tokens: no empty ones, no "*", ">" or blanks.
void check_subject_prefix(std::string_view prefix);

// The stream that keeps the last status and table of each device beside a
// scene stream: NAME-status.
std::string status_stream_name(const std::string &stream);

struct Settings {
    // The seed list: the first that answers is used, the cluster tells the
    // rest, and the client moves to another node when one goes away.
    std::vector<ServerUrl> servers;
    // TLS: the CA bundle that signs the servers' certificates (the system's
    // when empty) and a client certificate with its key. The server's
    // certificate and its name are always verified.
    std::string cafile;
    std::string certfile;
    std::string keyfile;
    std::string credentials_file; // a .creds file: the user's JWT and seed
    std::string username;
    std::string password; // a secret: never logged
    std::string name;     // how the servers list the connection
    std::chrono::milliseconds connect_timeout{10'000};
};

// Throws std::invalid_argument for settings that cannot work: no server,
// servers of both schemes, TLS files with nats://, a certificate without
// its key or the other way round, a password without a user name, a user
// name beside a .creds file.
void check(const Settings &settings);

// Reads the .creds file's permissions before the client does: one that
// others may read is refused, as a password file is. Throws
// std::runtime_error naming the file.
void check_credentials_file(const std::string &path);

struct OptionsDelete {
    void operator()(natsOptions *options) const { natsOptions_Destroy(options); }
};
struct ConnectionDelete {
    void operator()(natsConnection *connection) const { natsConnection_Destroy(connection); }
};
struct ContextDelete {
    void operator()(jsCtx *context) const { jsCtx_Destroy(context); }
};
struct MessageDelete {
    void operator()(natsMsg *message) const { natsMsg_Destroy(message); }
};
struct SubscriptionDelete {
    void operator()(natsSubscription *subscription) const {
        natsSubscription_Destroy(subscription);
    }
};
struct StreamInfoDelete {
    void operator()(jsStreamInfo *info) const { jsStreamInfo_Destroy(info); }
};
using OptionsOwner = std::unique_ptr<natsOptions, OptionsDelete>;
using ConnectionOwner = std::unique_ptr<natsConnection, ConnectionDelete>;
using ContextOwner = std::unique_ptr<jsCtx, ContextDelete>;
using MessageOwner = std::unique_ptr<natsMsg, MessageDelete>;
using SubscriptionOwner = std::unique_ptr<natsSubscription, SubscriptionDelete>;
using StreamInfoOwner = std::unique_ptr<jsStreamInfo, StreamInfoDelete>;

// The client's text for the calling thread's last failure, or the status's.
std::string last_error(natsStatus status);

// The client's options for `settings`: the seed list in its order, TLS with
// verification, the credentials, reconnects without end every 250 ms to
// 2 s (a cluster moves a client to another node at once). Throws
// std::runtime_error with the client's reason (a CA file that does not
// load, say).
OptionsOwner make_options(const Settings &settings);

} // namespace tarvik_nats
