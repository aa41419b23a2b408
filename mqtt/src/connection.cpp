// The connection's thread resolves the broker's name itself and connects to
// each address in turn, so that a broker that listens on one of them alone
// is still reached; with TLS the certificate is checked against the name
// given (tls.hpp). Once connected the same thread serves the socket with
// poll(): it reads and checks the broker's packets, writes what publish() and
// subscribe() queued (they wake it through an eventfd), and keeps the
// keep-alive. The pause before the next round is waited on a condition
// variable that stop() signals.
//
// QoS 1 messages stay in `unacked` until the broker acknowledges them: at
// most as many as the broker's Receive Maximum are on the wire at once, and
// after a reconnect those not acknowledged go out again, marked as sent
// before.
//
// A message costs no allocation in the steady state: its packet is written
// into a buffer that an earlier one left (`spare_packets`), which goes back
// there from the connection's thread, the one that writes it and takes its
// acknowledgement; the packet ids in use are a bitmap.
#include "tarvik_mqtt/connection.hpp"

#include "packet.hpp"
#include "tls.hpp"
#include <tarvik_posix/descriptor.hpp>
#include <tarvik_posix/error_text.hpp>
#include <tarvik_posix/pacing.hpp>
#include <tarvik_posix/wakeup.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tarvik_mqtt {
namespace {

using steady = std::chrono::steady_clock;

struct AddressesFree {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

struct TlsFree {
    void operator()(SSL *tls) const { SSL_free(tls); }
};

// How long one poll() waits at most before the thread looks at the stop
// again: stop() wakes it anyway, so this only bounds a lost wake-up.
constexpr int longest_poll_ms = 1000;

// CONNACK codes that refuse the protocol version, in either version.
constexpr int refused_version_v5 = 0x84;
constexpr int refused_version_v3 = 1;

// The broker's Receive Maximum when it states none.
constexpr std::size_t default_receive_maximum = 65535;

constexpr std::size_t read_chunk = std::size_t{64} * 1024;
// The body buffer kept between packets: acknowledgements and small messages
// take no allocation each, and a large message's memory goes with it.
constexpr std::size_t body_kept = std::size_t{4} * 1024;
constexpr int reads_per_turn = 16;

// Whole seconds as "30 s", others as "2.5 s".
std::string seconds_text(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(duration.count()) / 1000);
    return text;
}

// "[::1]:1883" or "127.0.0.1:1883".
std::string address_text(const std::string &address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The first reason that OpenSSL queued, in its own words; clears the queue.
std::string openssl_error() {
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first == 0)
        return "";
    char text[256];
    ERR_error_string_n(first, text, sizeof text);
    return text;
}

// The IPv6 and IPv4 addresses of `host` in the resolver's order, as numbers;
// none, and `why`, when it has none.
std::vector<std::string> resolve(const std::string &host, std::string &why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result != 0) {
        why = "the broker's host name does not resolve: " +
              (result == EAI_SYSTEM ? tarvik_posix::error_text(errno)
                                    : std::string(gai_strerror(result)));
        return {};
    }
    const std::unique_ptr<addrinfo, AddressesFree> owner(found);
    std::vector<std::string> addresses;
    for (const addrinfo *at = found; at; at = at->ai_next) {
        char text[NI_MAXHOST];
        if ((at->ai_family == AF_INET || at->ai_family == AF_INET6) &&
            getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    if (addresses.empty())
        why = "the broker's host name has no IPv4 or IPv6 address";
    return addresses;
}

// How a connection ended: why, and whether it was the broker breaking the
// protocol, which is paced as a refusal is.
struct Ended {
    std::string why;
    bool protocol_error = false;
    bool timed_out = false; // not accepted within the connect timeout
    bool stopped = false;   // by stop()

    static Ended broken(std::string why) {
        Ended ended{std::move(why)};
        ended.protocol_error = true;
        return ended;
    }
    static Ended timeout() {
        Ended ended;
        ended.timed_out = true;
        return ended;
    }
    static Ended stop() {
        Ended ended;
        ended.stopped = true;
        return ended;
    }
};

// A packet's bytes; a QoS 1 message's are shared by `unacked` and the
// writes of it.
using Packet = std::shared_ptr<std::vector<uint8_t>>;

// Buffers kept for the next packets: enough for a window of small messages
// or a few large ones, none beyond the largest size kept.
constexpr std::size_t spare_packets_kept = 16;
constexpr std::size_t largest_spare_packet = std::size_t{1} << 20;

// A written packet.
struct Write {
    Packet bytes;
    std::size_t offset = 0;
    bool duplicate = false; // the DUP flag set on the first byte
    int qos0_mid = -1;      // a QoS 0 message, reported once written
};

// Writes in the order they go out: a vector taken from the front, whose
// storage stays for the next ones.
class WriteQueue {
  public:
    bool empty() const { return next_ == writes_.size(); }
    Write &front() { return writes_[next_]; }
    void push_back(Write write) { writes_.push_back(std::move(write)); }
    void pop_front() {
        if (++next_ == writes_.size()) {
            writes_.clear();
            next_ = 0;
        } else if (next_ >= compact_after && next_ * 2 >= writes_.size()) {
            // A queue that never quite empties does not grow for it.
            writes_.erase(writes_.begin(), writes_.begin() + std::ptrdiff_t(next_));
            next_ = 0;
        }
    }

  private:
    static constexpr std::size_t compact_after = 64;
    std::vector<Write> writes_;
    std::size_t next_ = 0;
};

// A QoS 1 message until the broker acknowledges it.
struct Unacked {
    Packet bytes;
    int mid = 0;
    uint16_t packet_id = 0;
    bool sent_before = false; // on the wire of an earlier connection
    bool in_window = false;   // on the wire of this connection
};

// A socket, plain or with TLS, that does not block.
class Transport {
  public:
    Transport(tarvik_posix::Descriptor socket, std::unique_ptr<SSL, TlsFree> tls)
        : socket_(std::move(socket)), tls_(std::move(tls)) {}

    int fd() const { return socket_.get(); }
    bool tls() const { return bool(tls_); }
    // Whether a TLS read waits for the socket to take bytes.
    bool read_wants_write() const { return read_wants_write_; }

    // Bytes read, 0 when none are there now; throws Ended.
    std::size_t read(uint8_t *out, std::size_t size) {
        if (!tls_) {
            const ssize_t got = ::recv(fd(), out, size, 0);
            if (got > 0)
                return std::size_t(got);
            if (got == 0)
                throw Ended{"the broker closed the connection"};
            if (errno == EAGAIN || errno == EINTR)
                return 0;
            throw Ended{tarvik_posix::error_text(errno)};
        }
        std::size_t got = 0;
        read_wants_write_ = false;
        ERR_clear_error();
        if (SSL_read_ex(tls_.get(), out, size, &got) == 1)
            return got;
        return tls_wait(SSL_get_error(tls_.get(), 0), read_wants_write_);
    }

    // Bytes written, 0 when the socket takes none now; throws Ended.
    std::size_t write(const uint8_t *data, std::size_t size) {
        if (!tls_) {
            const ssize_t put = ::send(fd(), data, size, MSG_NOSIGNAL);
            if (put >= 0)
                return std::size_t(put);
            if (errno == EAGAIN || errno == EINTR)
                return 0;
            throw Ended{tarvik_posix::error_text(errno)};
        }
        std::size_t put = 0;
        ERR_clear_error();
        if (SSL_write_ex(tls_.get(), data, size, &put) == 1)
            return put;
        bool unused = false;
        return tls_wait(SSL_get_error(tls_.get(), 0), unused);
    }

  private:
    std::size_t tls_wait(int error, bool &wants_write) {
        switch (error) {
        case SSL_ERROR_WANT_READ:
            return 0;
        case SSL_ERROR_WANT_WRITE:
            wants_write = true;
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            throw Ended{"the broker closed the connection"};
        case SSL_ERROR_SYSCALL:
            throw Ended{errno != 0 ? tarvik_posix::error_text(errno)
                                   : "the broker closed the connection"};
        default:
            throw Ended{"TLS: " + openssl_error()};
        }
    }

    tarvik_posix::Descriptor socket_;
    std::unique_ptr<SSL, TlsFree> tls_;
    bool read_wants_write_ = false;
};

} // namespace

void Properties::add_user(const char *name, const std::string &value) {
    user_.emplace_back(name, value);
}

void Properties::add_content_type(const char *type) {
    content_type_ = type;
}

std::string user_property(const Properties &list, const char *name) {
    for (const auto &[key, value] : list.user())
        if (key == name)
            return value;
    return "";
}

const char *to_string(Result result) {
    switch (result) {
    case ok:
        return "success";
    case no_connection:
        return "not connected to the broker";
    case too_large:
        return "larger than the broker takes";
    case too_many:
        return "too many messages not yet acknowledged";
    case no_memory:
        return "out of memory";
    }
    return "unknown result";
}

struct Connection::State {
    struct Ending {
        std::string why;
        bool timed_out = false;
        bool stopped = false; // by stop()
        bool protocol_error = false;
    };

    State(Settings settings, Handlers handlers);
    void run() noexcept;
    bool serve_broker(const BrokerUrl &broker, std::string &why, bool &protocol_error);
    Ending serve_address(const BrokerUrl &broker, const std::string &address);
    const BrokerUrl &broker_at(std::size_t index) const;
    bool refused_version() const;

    // The steps of one connection; each throws Ended.
    tarvik_posix::Descriptor open_socket(const std::string &address, uint16_t port,
                                         steady::time_point deadline);
    std::unique_ptr<SSL, TlsFree> handshake(int socket, steady::time_point deadline);
    void serve(Transport &transport, steady::time_point connect_deadline);
    // Waits for `events` on `socket` (or a wake-up) until `deadline`; throws
    // Ended on stop(), with `timed_out` left to the caller.
    bool wait_for(int socket, short events, steady::time_point deadline);

    // Under the mutex. Marks the id in use; 0 when all are.
    uint16_t next_packet_id();
    void fill_window();
    void queue(std::vector<uint8_t> bytes, int qos0_mid = -1);
    // A buffer of spare_packets, or a new one.
    Packet spare_packet();
    // Keeps `packet` for a later one when nothing else holds it; on the
    // connection's thread, which alone lets go of packets once queued.
    void recycle(Packet packet);
    // At a connection's end: what it had queued and not written is dropped,
    // the QoS 0 messages among it reported as lost.
    void end_connection();

    // Incoming packets, on the connection's thread.
    void take(uint8_t type, uint8_t flags, const uint8_t *body, std::size_t size);
    void take_connack(uint8_t flags, const uint8_t *body, std::size_t size);

    const Settings settings;
    const Handlers handlers;
    const bool v5;
    const std::size_t max_incoming;
    std::unique_ptr<TlsContext> tls;
    const tarvik_posix::Wakeup wakeup;

    mutable std::mutex mutex;
    std::condition_variable woken;
    bool stopping = false;
    // Until when the connection goes on after stop(), to write out the
    // DISCONNECT: without it the broker publishes the will.
    steady::time_point stop_deadline;
    std::vector<std::pair<std::string, int>> subscriptions;
    std::set<uint16_t> subscribe_ids; // SUBSCRIBEs not yet answered
    // Of SUBSCRIBEs not answered, QoS 1 messages not acknowledged and those
    // that publish() encodes now.
    std::bitset<65536> ids_in_use;
    std::vector<Packet> spare_packets;
    std::deque<Unacked> unacked;
    std::vector<Write> to_write; // queued by any thread for the connection's
    std::size_t receive_maximum = default_receive_maximum;
    std::size_t window = 0; // unacked entries in_window
    std::size_t broker_max_packet = packet::largest_remaining_length + 5;
    uint16_t last_packet_id = 0;
    int last_mid = 0;
    std::size_t in_use = 0; // index into the broker list
    // Reason code of the last CONNACK that refused us; 0 when none did.
    std::atomic<int> refusal{0};
    std::atomic<bool> is_connected{false};
    std::atomic<uint64_t> connect_count{0};
    std::thread thread;

    // The connection's thread's own.
    std::chrono::seconds keepalive{0};
    steady::time_point last_received;
};

Connection::State::State(Settings settings_, Handlers handlers_)
    : settings(std::move(settings_)), handlers(std::move(handlers_)),
      v5(settings.version == Version::v5),
      max_incoming(settings.max_packet_size > 0 ? settings.max_packet_size
                                                : packet::largest_remaining_length + 5) {
    check(settings);
    if (settings.broker.tls)
        tls = std::make_unique<TlsContext>(settings);
}

const BrokerUrl &Connection::State::broker_at(std::size_t index) const {
    return index == 0 ? settings.broker : settings.alternates[index - 1];
}

bool Connection::State::refused_version() const {
    return refusal.load() == (v5 ? refused_version_v5 : refused_version_v3);
}

bool Connection::State::wait_for(int socket, short events, steady::time_point deadline) {
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                throw Ended::stop();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0)
            return false;
        pollfd watched[2] = {{socket, events, 0}, {wakeup.fd(), POLLIN, 0}};
        const int ready =
            poll(watched, 2, int(std::min<int64_t>(left.count() + 1, longest_poll_ms)));
        if (ready < 0 && errno != EINTR)
            throw Ended{"poll: " + tarvik_posix::error_text(errno)};
        wakeup.drain();
        if (ready > 0 && watched[0].revents != 0)
            return true;
    }
}

tarvik_posix::Descriptor Connection::State::open_socket(const std::string &address, uint16_t port,
                                                        steady::time_point deadline) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof *v6;
    } else {
        throw Ended{"not an address: " + address};
    }
    tarvik_posix::Descriptor socket(
        ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket)
        throw Ended{"socket: " + tarvik_posix::error_text(errno)};
    // Small scene messages go out at once instead of waiting for the next.
    const int on = 1;
    setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&storage), size) != 0) {
        if (errno != EINPROGRESS)
            throw Ended{tarvik_posix::error_text(errno)};
        if (!wait_for(socket.get(), POLLOUT, deadline))
            throw Ended::timeout();
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            throw Ended{tarvik_posix::error_text(error)};
    }
    return socket;
}

std::unique_ptr<SSL, TlsFree> Connection::State::handshake(int socket,
                                                           steady::time_point deadline) {
    std::unique_ptr<SSL, TlsFree> session(SSL_new(tls->get()));
    if (!session || SSL_set_fd(session.get(), socket) != 1)
        throw Ended{"cannot set up TLS: " + openssl_error()};
    SSL_set_mode(session.get(),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(session.get());
        if (result == 1)
            return session;
        const int error = SSL_get_error(session.get(), result);
        short events;
        if (error == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            const std::string reason = openssl_error();
            if (!reason.empty() && handlers.log)
                handlers.log("OpenSSL: " + reason);
            if (const std::string failure = tls->take_verify_failure(); !failure.empty())
                throw Ended{"the broker's certificate does not verify: " + failure};
            if (error == SSL_ERROR_SYSCALL || reason.empty())
                throw Ended{errno != 0 ? tarvik_posix::error_text(errno)
                                       : "the connection was closed during the TLS handshake"};
            throw Ended{"the TLS handshake failed: " + reason};
        }
        if (!wait_for(socket, events, deadline))
            throw Ended::timeout();
    }
}

uint16_t Connection::State::next_packet_id() {
    for (std::size_t tried = 0; tried < 65535; ++tried) {
        last_packet_id = uint16_t(last_packet_id == 65535 ? 1 : last_packet_id + 1);
        const uint16_t id = last_packet_id;
        if (!ids_in_use[id]) {
            ids_in_use[id] = true;
            return id;
        }
    }
    return 0;
}

void Connection::State::queue(std::vector<uint8_t> bytes, int qos0_mid) {
    to_write.push_back(
        {std::make_shared<std::vector<uint8_t>>(std::move(bytes)), 0, false, qos0_mid});
}

Packet Connection::State::spare_packet() {
    if (spare_packets.empty())
        return std::make_shared<std::vector<uint8_t>>();
    Packet packet = std::move(spare_packets.back());
    spare_packets.pop_back();
    return packet;
}

void Connection::State::recycle(Packet packet) {
    // Another holder is under the mutex too (unacked, or to_write through
    // fill_window), and recycles it when it lets go.
    if (!packet || packet.use_count() > 1 || spare_packets.size() >= spare_packets_kept ||
        packet->capacity() > largest_spare_packet)
        return;
    spare_packets.push_back(std::move(packet));
}

// Puts QoS 1 messages on the wire while the broker's window has room.
void Connection::State::fill_window() {
    if (!is_connected)
        return;
    for (auto at = unacked.begin(); at != unacked.end() && window < receive_maximum;) {
        if (at->in_window) {
            ++at;
            continue;
        }
        to_write.push_back({at->bytes, 0, at->sent_before, -1});
        at->in_window = true;
        at->sent_before = true;
        ++window;
        ++at;
    }
}

void Connection::State::end_connection() {
    std::vector<int> lost;
    {
        std::lock_guard lock(mutex);
        is_connected = false;
        for (const Write &write : to_write)
            if (write.qos0_mid >= 0)
                lost.push_back(write.qos0_mid);
        to_write.clear();
        for (const uint16_t id : subscribe_ids)
            ids_in_use[id] = false;
        subscribe_ids.clear();
        for (Unacked &entry : unacked)
            entry.in_window = false;
        window = 0;
    }
    if (handlers.published)
        for (const int mid : lost)
            handlers.published(mid, lost_reason);
}

void Connection::State::take_connack(uint8_t flags, const uint8_t *body, std::size_t size) {
    packet::Connack connack = packet::decode_connack(v5, flags, body, size);
    // A broker of MQTT 3.1.1 alone answers an MQTT 5 CONNECT with its own
    // CONNACK, whose code 1 refuses the version.
    if (v5 && size == 2 && connack.reason == refused_version_v3)
        connack.reason = refused_version_v5;
    if (connack.reason != 0) {
        refusal = connack.reason;
        throw Ended{"the broker refused the connection: " +
                    packet::connack_reason(v5, connack.reason)};
    }
    if (connack.server_keepalive && *connack.server_keepalive > 0)
        keepalive = std::chrono::seconds(*connack.server_keepalive);
    // Messages held for an earlier broker that are larger than this one
    // takes are refused, as it would refuse them.
    std::vector<int> too_large_here;
    {
        std::lock_guard lock(mutex);
        receive_maximum =
            connack.receive_maximum ? connack.receive_maximum : default_receive_maximum;
        broker_max_packet = connack.maximum_packet_size ? connack.maximum_packet_size
                                                        : packet::largest_remaining_length + 5;
        for (auto at = unacked.begin(); at != unacked.end();) {
            if (at->bytes->size() <= broker_max_packet) {
                ++at;
                continue;
            }
            too_large_here.push_back(at->mid);
            ids_in_use[at->packet_id] = false;
            at = unacked.erase(at);
        }
        is_connected = true;
        ++connect_count;
        // A kept session keeps the subscriptions.
        if (!connack.session_present)
            for (const auto &[topic, qos] : subscriptions) {
                const uint16_t id = next_packet_id();
                subscribe_ids.insert(id);
                queue(packet::encode_subscribe(v5, id, topic, qos));
            }
        fill_window();
    }
    wakeup.wake();
    if (handlers.published)
        for (const int mid : too_large_here)
            handlers.published(mid, 0x95);
    if (handlers.connected)
        handlers.connected(connack.session_present);
}

void Connection::State::take(uint8_t type, uint8_t flags, const uint8_t *body, std::size_t size) {
    if (!is_connected && type != packet::connack)
        throw packet::ProtocolError("a packet of type " + std::to_string(type) +
                                    " from the broker before its CONNACK");
    switch (type) {
    case packet::connack:
        if (is_connected)
            throw packet::ProtocolError("a second CONNACK from the broker");
        take_connack(flags, body, size);
        return;
    case packet::publish: {
        const packet::Publish message = packet::decode_publish(v5, flags, body, size);
        if (message.qos > 0) {
            std::lock_guard lock(mutex);
            queue(packet::encode_puback(message.packet_id));
        }
        if (handlers.message)
            handlers.message(message.topic, message.payload, message.payload_size,
                             message.properties);
        return;
    }
    case packet::puback: {
        const packet::Ack ack = packet::decode_puback(v5, flags, body, size);
        int mid = -1;
        {
            std::lock_guard lock(mutex);
            const auto entry = std::find_if(unacked.begin(), unacked.end(), [&](const Unacked &e) {
                return e.in_window && e.packet_id == ack.packet_id;
            });
            if (entry == unacked.end())
                return;
            mid = entry->mid;
            ids_in_use[entry->packet_id] = false;
            Packet written = std::move(entry->bytes);
            unacked.erase(entry);
            recycle(std::move(written));
            --window;
            fill_window();
        }
        if (handlers.published)
            handlers.published(mid, ack.reason);
        return;
    }
    case packet::suback: {
        const packet::Suback suback = packet::decode_suback(v5, flags, body, size);
        {
            std::lock_guard lock(mutex);
            if (subscribe_ids.erase(suback.packet_id) == 0)
                return;
            ids_in_use[suback.packet_id] = false;
        }
        const bool granted = std::all_of(suback.reasons.begin(), suback.reasons.end(),
                                         [](uint8_t reason) { return reason < 0x80; });
        if (handlers.subscribed)
            handlers.subscribed(granted);
        return;
    }
    case packet::pingresp:
        packet::decode_pingresp(flags, size);
        return;
    case packet::disconnect: {
        const packet::Disconnect disconnect = packet::decode_disconnect(v5, flags, body, size);
        std::string why = "the broker disconnected: " + packet::reason_text(disconnect.reason);
        if (!disconnect.reason_string.empty())
            why += " (" + disconnect.reason_string + ")";
        if (disconnect.reason >= 0x80)
            throw Ended::broken(why);
        throw Ended{why};
    }
    default:
        throw packet::ProtocolError("a packet of type " + std::to_string(type) +
                                    " that a client does not take, from the broker");
    }
}

// Serves an open transport from the CONNECT to the end of the connection.
void Connection::State::serve(Transport &transport, steady::time_point connect_deadline) {
    keepalive = std::chrono::seconds(settings.keepalive_seconds);
    {
        packet::ConnectFields fields;
        fields.v5 = v5;
        fields.client_id = settings.client_id;
        fields.clean_start = settings.session_expiry_seconds == 0;
        fields.keepalive_seconds = uint16_t(settings.keepalive_seconds);
        fields.session_expiry_seconds = settings.session_expiry_seconds;
        fields.maximum_packet_size =
            settings.max_packet_size > 0
                ? uint32_t(std::min<std::size_t>(settings.max_packet_size, UINT32_MAX))
                : 0;
        fields.will = settings.will;
        fields.username = settings.username;
        fields.password = settings.password;
        std::lock_guard lock(mutex);
        to_write.insert(
            to_write.begin(),
            {std::make_shared<std::vector<uint8_t>>(packet::encode_connect(fields)), 0, false, -1});
    }
    WriteQueue writing;
    std::vector<Packet> written; // to recycle at the next turn's lock
    std::vector<int> written_qos0;
    std::vector<uint8_t> chunk(read_chunk);

    // The packet being read: its fixed header, then its body or, for a
    // PUBLISH too large to take, the front of it while the rest is skipped.
    uint8_t head[5];
    std::size_t head_size = 0;
    std::size_t body_size = 0;
    bool in_body = false;
    bool skipping = false;
    std::size_t skipped = 0;
    std::vector<uint8_t> body;
    packet::PublishFront front;

    auto last_sent = steady::now();
    last_received = steady::now();
    bool ping_outstanding = false;
    auto ping_sent = last_sent;
    bool disconnect_queued = false;
    bool more_to_read = false;

    const auto finish_packet = [&] {
        const uint8_t type = head[0] >> 4;
        const uint8_t flags = head[0] & 0x0F;
        if (skipping) {
            if (front.qos > 0) {
                std::lock_guard lock(mutex);
                queue(packet::encode_puback(front.packet_id));
            }
            if (handlers.skipped)
                handlers.skipped(front.topic, body_size - front.needed);
        } else {
            take(type, flags, body.data(), body.size());
        }
        head_size = 0;
        in_body = skipping = false;
        body.clear();
        if (body.capacity() > body_kept)
            body.shrink_to_fit();
    };

    // Takes bytes read from the broker, packet by packet.
    const auto consume = [&](const uint8_t *data, std::size_t size) {
        while (size > 0) {
            if (!in_body) {
                head[head_size++] = *data++;
                --size;
                if (head_size < 2)
                    continue;
                std::size_t used = 0;
                body_size = packet::remaining_length(head + 1, head_size - 1, &used);
                if (used == 0)
                    continue;
                in_body = true;
                const std::size_t whole = 1 + used + body_size;
                if (whole > max_incoming) {
                    if (head[0] >> 4 != packet::publish || !is_connected)
                        throw packet::ProtocolError(
                            "a packet of " + std::to_string(whole) +
                            " bytes from the broker, more than the largest of " +
                            std::to_string(max_incoming) + " taken");
                    skipping = true;
                    skipped = 0;
                    front = packet::decode_publish_front(head[0] & 0x0F, nullptr, 0);
                } else {
                    body.reserve(body_size);
                }
                if (body_size == 0)
                    finish_packet();
                continue;
            }
            if (skipping) {
                // The front is kept until its topic and packet id are in; the
                // rest is counted and forgotten.
                const std::size_t kept = body.size();
                if (kept < front.needed) {
                    const std::size_t take = std::min(size, front.needed - kept);
                    body.insert(body.end(), data, data + take);
                    front = packet::decode_publish_front(head[0] & 0x0F, body.data(), body.size());
                    data += take;
                    size -= take;
                    skipped += take;
                } else {
                    const std::size_t take = std::min(size, body_size - skipped);
                    data += take;
                    size -= take;
                    skipped += take;
                }
                if (front.needed > body_size)
                    throw packet::ProtocolError(
                        "a malformed PUBLISH from the broker: its topic runs past its end");
                if (skipped == body_size)
                    finish_packet();
                continue;
            }
            const std::size_t take = std::min(size, body_size - body.size());
            body.insert(body.end(), data, data + take);
            data += take;
            size -= take;
            if (body.size() == body_size)
                finish_packet();
        }
    };

    for (;;) {
        const auto now = steady::now();
        bool stop_now = false;
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                if (!is_connected || now >= stop_deadline)
                    stop_now = true;
                else if (!disconnect_queued) {
                    queue(packet::encode_disconnect(v5, 0));
                    disconnect_queued = true;
                }
            }
            for (Write &write : to_write)
                writing.push_back(std::move(write));
            to_write.clear();
            for (Packet &packet : written)
                recycle(std::move(packet));
            written.clear();
        }
        if (stop_now)
            throw Ended::stop();
        if (!is_connected && now >= connect_deadline)
            throw Ended::timeout();
        if (is_connected) {
            if (ping_outstanding && now - ping_sent >= keepalive) {
                char text[80];
                std::snprintf(text, sizeof text, "no answer from the broker within %.1f s",
                              std::chrono::duration<double>(now - last_received).count());
                throw Ended{text};
            }
            if (!ping_outstanding &&
                (now - last_sent >= keepalive || now - last_received >= keepalive)) {
                writing.push_back({std::make_shared<std::vector<uint8_t>>(packet::encode_pingreq()),
                                   0, false, -1});
                ping_outstanding = true;
                ping_sent = now;
            }
        }

        // Writes until the socket takes no more.
        while (!writing.empty()) {
            Write &write = writing.front();
            const std::vector<uint8_t> &bytes = *write.bytes;
            std::size_t put;
            if (write.offset == 0 && write.duplicate) {
                const uint8_t first = bytes[0] | 0x08;
                put = transport.write(&first, 1);
            } else {
                put = transport.write(bytes.data() + write.offset, bytes.size() - write.offset);
            }
            if (put == 0)
                break;
            write.offset += put;
            if (write.offset < bytes.size())
                continue;
            last_sent = steady::now();
            if (write.qos0_mid >= 0)
                written_qos0.push_back(write.qos0_mid);
            written.push_back(std::move(write.bytes));
            writing.pop_front();
        }
        if (handlers.published)
            for (const int mid : written_qos0)
                handlers.published(mid, 0);
        written_qos0.clear();
        if (disconnect_queued && writing.empty())
            throw Ended::stop();

        auto wake =
            is_connected
                ? std::min({last_sent + keepalive, last_received + keepalive,
                            ping_outstanding ? ping_sent + keepalive : steady::time_point::max()})
                : connect_deadline;
        if (disconnect_queued)
            wake = std::min(wake, stop_deadline);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - steady::now()).count();
        const bool want_write = !writing.empty() || transport.read_wants_write();
        pollfd watched[2] = {{transport.fd(), short(POLLIN | (want_write ? POLLOUT : 0)), 0},
                             {wakeup.fd(), POLLIN, 0}};
        const int ready = poll(
            watched, 2, more_to_read ? 0 : int(std::clamp<int64_t>(left + 1, 0, longest_poll_ms)));
        if (ready < 0 && errno != EINTR)
            throw Ended{"poll: " + tarvik_posix::error_text(errno)};
        if (ready > 0 && (watched[1].revents & POLLIN) != 0)
            wakeup.drain();
        if (!more_to_read &&
            (ready <= 0 || (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0))
            continue;
        // A bounded share of reading, so that a broker that sends without
        // pause still gets its acknowledgements and pings.
        more_to_read = false;
        for (int round = 0;; ++round) {
            if (round == reads_per_turn) {
                more_to_read = true;
                break;
            }
            const std::size_t got = transport.read(chunk.data(), chunk.size());
            if (got == 0)
                break;
            last_received = steady::now();
            ping_outstanding = false;
            consume(chunk.data(), got);
            // A plain socket that gave less than asked had no more: poll()
            // says when there is, without a read that finds nothing. TLS
            // may hold more of a record than the socket does.
            if (got < chunk.size() && !transport.tls())
                break;
        }
    }
}

Connection::State::Ending Connection::State::serve_address(const BrokerUrl &broker,
                                                           const std::string &address) {
    Ending ending;
    refusal = 0;
    const auto deadline = steady::now() + settings.connect_timeout;
    try {
        try {
            if (tls) {
                tls->load_files();
                tls->expect(broker.host);
            }
            tarvik_posix::Descriptor socket = open_socket(address, broker.port, deadline);
            std::unique_ptr<SSL, TlsFree> session;
            if (tls)
                session = handshake(socket.get(), deadline);
            Transport transport(std::move(socket), std::move(session));
            serve(transport, deadline);
        } catch (const packet::ProtocolError &error) {
            throw Ended::broken(error.what());
        } catch (const std::bad_alloc &) {
            throw Ended{"out of memory"};
        } catch (const Ended &) {
            throw;
        } catch (const std::exception &error) {
            throw Ended{error.what()};
        }
    } catch (const Ended &ended) {
        ending.why = ended.timed_out
                         ? "not accepted within " + seconds_text(settings.connect_timeout)
                         : ended.why;
        ending.protocol_error = ended.protocol_error;
        ending.timed_out = ended.timed_out;
        ending.stopped = ended.stopped;
    }
    end_connection();
    std::lock_guard lock(mutex);
    ending.stopped = ending.stopped || stopping;
    return ending;
}

// One attempt at a broker: the addresses of its name in turn, each with the
// whole connect timeout, until one is accepted and served until it ends, the
// broker refuses the connection (another address would not change its
// mind), or none is left. Each address that failed before the next is tried
// is logged; `why` says how the last one ended. False when stop() cut it
// short.
bool Connection::State::serve_broker(const BrokerUrl &broker, std::string &why,
                                     bool &protocol_error) {
    const std::vector<std::string> addresses = resolve(broker.host, why);
    // A host given as an address needs no address in the texts.
    const bool named = !is_address(broker.host);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const uint64_t accepted_before = connect_count.load();
        const Ending ending = serve_address(broker, addresses[i]);
        if (ending.stopped)
            return false;
        std::string text = ending.why;
        if (named)
            text.insert(0, "address " + address_text(addresses[i], broker.port) + ": ");
        const bool answered = connect_count.load() != accepted_before || refusal.load() != 0;
        if (answered || i + 1 == addresses.size()) {
            why = std::move(text);
            protocol_error = ending.protocol_error;
            break;
        }
        if (handlers.log)
            handlers.log(to_string(broker) + ", " + text + "; trying " +
                         address_text(addresses[i + 1], broker.port));
    }
    return true;
}

void Connection::State::run() noexcept {
    const std::size_t brokers = 1 + settings.alternates.size();
    tarvik_posix::Pacing pacing(settings.reconnect_min, settings.reconnect_max);
    std::size_t failed_in_a_row = 0;
    std::size_t version_refusals = 0;
    for (std::size_t index = 0;; index = (index + 1) % brokers) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            in_use = index;
        }
        const uint64_t accepted_before = connect_count.load();
        std::string why;
        bool stopped = false;
        bool protocol_error = false;
        try {
            stopped = !serve_broker(broker_at(index), why, protocol_error);
        } catch (const std::exception &) {
            // No memory for a text: the attempt failed all the same.
        }
        {
            std::lock_guard lock(mutex);
            if (stopped || stopping)
                return;
        }
        // A broker that accepts and then breaks the protocol would break it
        // again at once: it is paced as one that refuses.
        const bool accepted = connect_count.load() != accepted_before && !protocol_error;
        version_refusals = refused_version() ? version_refusals + 1 : 0;
        if (handlers.disconnected)
            handlers.disconnected(why);
        if (version_refusals == brokers) {
            if (handlers.unusable)
                handlers.unusable(why);
            return;
        }
        if (accepted) {
            pacing.reset();
            failed_in_a_row = 0;
        } else {
            ++failed_in_a_row;
        }
        // Another broker of the list is tried at once; a single broker, or
        // a list that has failed all round, after the pause.
        if (brokers > 1 && failed_in_a_row < brokers)
            continue;
        failed_in_a_row = 0;
        std::unique_lock lock(mutex);
        if (woken.wait_for(lock, pacing.next(), [this] { return stopping; }))
            return;
    }
}

Connection::Connection(Settings settings, Handlers handlers)
    : state_(std::make_unique<State>(std::move(settings), std::move(handlers))) {}

Connection::~Connection() {
    stop();
}

void Connection::start() {
    if (state_->thread.joinable())
        return;
    state_->thread = std::thread(&State::run, state_.get());
}

void Connection::stop(std::chrono::milliseconds disconnect_timeout) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->stopping)
            state_->stop_deadline = steady::now() + disconnect_timeout;
        state_->stopping = true;
    }
    state_->woken.notify_all();
    state_->wakeup.wake();
    if (state_->thread.joinable())
        state_->thread.join();
}

void Connection::subscribe(const std::string &topic, int qos) {
    std::lock_guard lock(state_->mutex);
    state_->subscriptions.emplace_back(topic, qos);
    // Otherwise the next connect makes it.
    if (state_->is_connected) {
        const uint16_t id = state_->next_packet_id();
        state_->subscribe_ids.insert(id);
        state_->queue(packet::encode_subscribe(state_->v5, id, topic, qos));
        state_->wakeup.wake();
    }
}

Result Connection::publish(const std::string &topic, const void *data, std::size_t size, int qos,
                           bool retain, const WireProperties *properties, int *mid) {
    State &state = *state_;
    try {
        const WireProperties *sent = state.v5 ? properties : nullptr;
        if (size > packet::largest_remaining_length)
            return too_large;
        std::unique_lock lock(state.mutex);
        if (qos == 0 && !state.is_connected)
            return no_connection;
        const uint16_t packet_id = qos > 0 ? state.next_packet_id() : 0;
        if (qos > 0 && packet_id == 0)
            return too_many;
        // The id is given back unless the message is taken.
        struct Claim {
            State &state;
            uint16_t id;
            std::unique_lock<std::mutex> &lock;
            bool taken = false;
            ~Claim() {
                if (id == 0 || taken)
                    return;
                if (!lock.owns_lock())
                    lock.lock();
                state.ids_in_use[id] = false;
            }
        } claim{state, packet_id, lock};
        const int id = state.last_mid = state.last_mid == INT32_MAX ? 1 : state.last_mid + 1;
        Packet bytes = state.spare_packet();
        // The copy into the packet is made without the lock.
        lock.unlock();
        try {
            packet::encode_publish(*bytes, state.v5, topic, data, size, qos, retain, packet_id,
                                   sent);
        } catch (const std::length_error &) {
            return too_large;
        }
        lock.lock();
        if (bytes->size() > state.broker_max_packet)
            return too_large;
        if (qos == 0 && !state.is_connected)
            return no_connection;
        if (mid)
            *mid = id;
        if (qos == 0) {
            state.to_write.push_back({std::move(bytes), 0, false, id});
        } else {
            state.unacked.push_back({std::move(bytes), id, packet_id});
            claim.taken = true;
            state.fill_window();
        }
        lock.unlock();
        state.wakeup.wake();
        return ok;
    } catch (const std::bad_alloc &) {
        return no_memory;
    }
}

bool Connection::connected() const {
    return state_->is_connected;
}

uint64_t Connection::connects() const {
    return state_->connect_count;
}

const Settings &Connection::settings() const {
    return state_->settings;
}

BrokerUrl Connection::broker_in_use() const {
    std::lock_guard lock(state_->mutex);
    return state_->broker_at(state_->in_use);
}

} // namespace tarvik_mqtt
