// The connection's thread starts a connect that does not block (only a v5
// session kept across connects needs libmosquitto's blocking connect, which
// alone carries the CONNECT properties) and serves the socket with
// mosquitto_loop() until the connection ends or is given up; the pause before
// the next round is waited on a condition variable that stop() signals.
// libmosquitto runs in its threaded mode, so publish() may be called from any
// thread while the loop runs.
//
// libmosquitto's connect that does not block takes the first address of a
// name only: Debian's "localhost" is ::1 first, and a broker that listens on
// 127.0.0.1 alone would never be reached. So the thread resolves the name
// itself and connects to each address in turn; the TLS context is our own
// (tls.hpp), so that the certificate is still checked against the name.
#include "tarvik_mqtt/connection.hpp"

#include "pacing.hpp"
#include "tls.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tarvik_mqtt {
namespace {

// libmosquitto's process-wide set-up, done once before the first client.
void initialise_library() {
    static const int initialised = mosquitto_lib_init();
    if (initialised != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("libmosquitto did not initialise: " +
                                 std::string(mosquitto_strerror(initialised)));
}

struct MosquittoDestroy {
    void operator()(mosquitto *client) const { mosquitto_destroy(client); }
};

struct AddressesFree {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// How long mosquitto_loop() waits for the socket before it looks at
// keep-alive, the connect timeout and stop() again: while connecting, so that
// stop() and the timeout take effect soon; once connected stop() wakes the
// loop with its DISCONNECT, and a connection that idles costs one wake-up a
// second.
constexpr int connecting_loop_timeout_ms = 200;
constexpr int connected_loop_timeout_ms = 1000;

// CONNACK codes that refuse the protocol version, in either version.
constexpr int refused_version_v5 = 0x84;
constexpr int refused_version_v3 = 1;

void require(int result, const char *what) {
    if (result != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(result));
}

std::string seconds_text(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(duration.count()) / 1000);
    return text;
}

// Whether the socket of a TLS connection that the broker has not accepted
// yet is gone, refused or reset, with why. libmosquitto's TLS handshake takes
// the error of a refused connect for one to wait on, and would wait until the
// connect timeout; the reason is lost by then, unless the socket still holds
// it.
bool hung_up(int socket, std::string &why) {
    pollfd state{socket, 0, 0};
    if (socket < 0 || poll(&state, 1, 0) != 1 || (state.revents & (POLLHUP | POLLERR)) == 0)
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
    why = error != 0 ? std::strerror(error)
                     : "the connection was refused or reset before the broker accepted it";
    return true;
}

// "[::1]:1883" or "127.0.0.1:1883".
std::string address_text(const std::string &address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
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
              std::string(result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result));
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
        why = "the broker's host name has no IPv6 or IPv4 address";
    return addresses;
}

} // namespace

Properties::~Properties() {
    mosquitto_property_free_all(&list_);
}

void Properties::add_user(const char *name, const std::string &value) {
    require(
        mosquitto_property_add_string_pair(&list_, MQTT_PROP_USER_PROPERTY, name, value.c_str()),
        "MQTT user property");
}

void Properties::add_content_type(const char *type) {
    require(mosquitto_property_add_string(&list_, MQTT_PROP_CONTENT_TYPE, type),
            "MQTT content type");
}

std::string user_property(const mosquitto_property *list, const char *name) {
    char *key = nullptr;
    char *value = nullptr;
    for (const mosquitto_property *at = list; at;) {
        at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &key, &value, false);
        if (!at)
            break;
        const bool match = std::strcmp(key, name) == 0;
        std::string found = match ? value : "";
        std::free(key);
        std::free(value);
        if (match)
            return found;
        at = mosquitto_property_next(at);
    }
    return {};
}

struct Connection::State {
    // How the connection to one address ended.
    struct Ending {
        int result = MOSQ_ERR_SUCCESS;
        int error_number = 0;
        bool timed_out = false;
        bool stopped = false; // by stop()
        std::string failure;  // a reason of our own, when there is one
    };

    State(Settings settings, Handlers handlers);
    void run() noexcept;
    bool serve_broker(const BrokerUrl &broker, std::string &why);
    Ending serve_address(const BrokerUrl &broker, const std::string &address);
    int connect_once(const std::string &address, uint16_t port, int &error_number);
    std::string why_ended(const Ending &ending);
    const BrokerUrl &broker_at(std::size_t index) const;
    bool refused_version() const;
    void subscribe_all();

    static void on_connect(mosquitto *, void *self, int reason, int flags,
                           const mosquitto_property *);
    static void on_publish(mosquitto *, void *self, int mid, int reason,
                           const mosquitto_property *);
    static void on_subscribe(mosquitto *, void *self, int mid, int count, const int *granted,
                             const mosquitto_property *);
    static void on_message(mosquitto *, void *self, const mosquitto_message *message,
                           const mosquitto_property *properties);
    static void on_log(mosquitto *, void *self, int level, const char *line);

    const Settings settings;
    const Handlers handlers;
    const bool v5;
    // Declared before the client, which holds a reference to its context.
    std::unique_ptr<TlsContext> tls;
    std::unique_ptr<mosquitto, MosquittoDestroy> client;

    mutable std::mutex mutex;
    std::condition_variable woken;
    bool stopping = false;
    // Until when the loop goes on after stop(), to write out the DISCONNECT
    // that stop() queued: without it the broker publishes the will.
    std::chrono::steady_clock::time_point stop_deadline;
    std::vector<std::pair<std::string, int>> subscriptions;
    std::size_t in_use = 0; // index into the broker list
    // Reason code of the last CONNACK that refused us; 0 when none did.
    std::atomic<int> refusal{0};
    std::atomic<bool> is_connected{false};
    std::atomic<uint64_t> connect_count{0};
    std::thread thread;
};

Connection::State::State(Settings settings_, Handlers handlers_)
    : settings(std::move(settings_)), handlers(std::move(handlers_)),
      v5(settings.version == Version::v5) {
    check(settings);
    initialise_library();
    const bool clean_start = settings.session_expiry_seconds == 0;
    client.reset(mosquitto_new(settings.client_id.c_str(), clean_start, this));
    if (!client)
        throw std::runtime_error(std::string("cannot create an MQTT client: ") +
                                 std::strerror(errno));
    mosquitto *raw = client.get();
    require(mosquitto_int_option(raw, MOSQ_OPT_PROTOCOL_VERSION,
                                 v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311),
            "MQTT version");
    require(mosquitto_threaded_set(raw, true), "threaded MQTT client");
    // Small scene messages go out at once instead of waiting for the next.
    require(mosquitto_int_option(raw, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY");
    if (settings.broker.tls) {
        tls = std::make_unique<TlsContext>(settings);
        require(mosquitto_void_option(raw, MOSQ_OPT_SSL_CTX, tls->get()), "TLS context");
        require(mosquitto_int_option(raw, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0), "TLS context");
    }
    if (!settings.username.empty())
        require(mosquitto_username_pw_set(raw, settings.username.c_str(),
                                          settings.password.empty() ? nullptr
                                                                    : settings.password.c_str()),
                "MQTT credentials");
    if (settings.will) {
        const Will &will = *settings.will;
        require(mosquitto_will_set_v5(raw, will.topic.c_str(), int(will.payload.size()),
                                      will.payload.data(), will.qos, will.retain, nullptr),
                "MQTT will");
    }
    mosquitto_connect_v5_callback_set(raw, on_connect);
    mosquitto_publish_v5_callback_set(raw, on_publish);
    mosquitto_subscribe_v5_callback_set(raw, on_subscribe);
    mosquitto_message_v5_callback_set(raw, on_message);
    mosquitto_log_callback_set(raw, on_log);
}

const BrokerUrl &Connection::State::broker_at(std::size_t index) const {
    return index == 0 ? settings.broker : settings.alternates[index - 1];
}

int Connection::State::connect_once(const std::string &address, uint16_t port, int &error_number) {
    int result;
    if (v5 && settings.session_expiry_seconds > 0) {
        mosquitto_property *list = nullptr;
        require(mosquitto_property_add_int32(&list, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                             settings.session_expiry_seconds),
                "MQTT session expiry");
        result = mosquitto_connect_bind_v5(client.get(), address.c_str(), port,
                                           settings.keepalive_seconds, nullptr, list);
        error_number = errno;
        mosquitto_property_free_all(&list);
    } else {
        result = mosquitto_connect_bind_async(client.get(), address.c_str(), port,
                                              settings.keepalive_seconds, nullptr);
        error_number = errno;
    }
    return result;
}

bool Connection::State::refused_version() const {
    return refusal.load() == (v5 ? refused_version_v5 : refused_version_v3);
}

std::string Connection::State::why_ended(const Ending &ending) {
    if (ending.timed_out)
        return "not accepted within " + seconds_text(settings.connect_timeout);
    if (!ending.failure.empty())
        return ending.failure;
    if (const int reason = refusal.load(); reason != 0)
        return "the broker refused the connection: " +
               std::string(v5 ? mosquitto_reason_string(reason) : mosquitto_connack_string(reason));
    if (ending.result == MOSQ_ERR_TLS && tls)
        if (const std::string failure = tls->take_verify_failure(); !failure.empty())
            return "the broker's certificate does not verify: " + failure;
    switch (ending.result) {
    case MOSQ_ERR_ERRNO:
        return std::strerror(ending.error_number);
    default:
        return mosquitto_strerror(ending.result);
    }
}

void Connection::State::subscribe_all() {
    std::lock_guard lock(mutex);
    for (const auto &[topic, qos] : subscriptions) {
        const int result =
            mosquitto_subscribe_v5(client.get(), nullptr, topic.c_str(), qos, 0, nullptr);
        if (result != MOSQ_ERR_SUCCESS && handlers.log)
            handlers.log("cannot subscribe to " + topic + ": " + mosquitto_strerror(result));
    }
}

Connection::State::Ending Connection::State::serve_address(const BrokerUrl &broker,
                                                           const std::string &address) {
    using steady = std::chrono::steady_clock;
    Ending ending;
    refusal = 0;
    const uint64_t accepted_before = connect_count.load();
    try {
        if (tls) {
            tls->load_files();
            tls->expect(broker.host);
        }
        ending.result = connect_once(address, broker.port, ending.error_number);
    } catch (const std::bad_alloc &) {
        ending.result = MOSQ_ERR_NOMEM;
    } catch (const std::exception &error) {
        ending.result = MOSQ_ERR_UNKNOWN;
        ending.failure = error.what();
    }
    if (ending.result == MOSQ_ERR_SUCCESS) {
        const auto connect_deadline = steady::now() + settings.connect_timeout;
        // After stop() the loop runs on until libmosquitto has written the
        // DISCONNECT and closed the socket, or the deadline passes.
        for (;;) {
            if (tls && !is_connected && hung_up(mosquitto_socket(client.get()), ending.failure)) {
                ending.result = MOSQ_ERR_CONN_LOST;
                break;
            }
            ending.result = mosquitto_loop(
                client.get(), is_connected ? connected_loop_timeout_ms : connecting_loop_timeout_ms,
                1);
            ending.error_number = errno;
            const auto now = steady::now();
            std::lock_guard lock(mutex);
            if (ending.result != MOSQ_ERR_SUCCESS ||
                (stopping && (!is_connected || now >= stop_deadline)))
                break;
            if (!is_connected && connect_count.load() == accepted_before &&
                now >= connect_deadline) {
                ending.timed_out = true;
                break;
            }
        }
    }
    is_connected = false;
    std::lock_guard lock(mutex);
    ending.stopped = stopping;
    return ending;
}

// One attempt at a broker: the addresses of its name in turn, each with the
// whole connect timeout, until one is accepted and served until it ends, the
// broker refuses the connection (another address would not change its
// mind), or none is left. Each address that failed before the next is tried
// is logged; `why` says how the last one ended. False when stop() cut it
// short.
bool Connection::State::serve_broker(const BrokerUrl &broker, std::string &why) {
    const std::vector<std::string> addresses = resolve(broker.host, why);
    // A host given as an address needs no address in the texts.
    const bool named = !is_address(broker.host);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const uint64_t accepted_before = connect_count.load();
        const Ending ending = serve_address(broker, addresses[i]);
        if (ending.stopped)
            return false;
        std::string text = why_ended(ending);
        if (named)
            text = "address " + address_text(addresses[i], broker.port) + ": " + text;
        const bool answered = connect_count.load() != accepted_before || refusal.load() != 0;
        if (answered || i + 1 == addresses.size()) {
            why = std::move(text);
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
        try {
            stopped = !serve_broker(broker_at(index), why);
        } catch (const std::exception &) {
            // No memory for a text: the attempt failed all the same.
        }
        {
            std::lock_guard lock(mutex);
            if (stopped || stopping)
                return;
        }
        const bool accepted = connect_count.load() != accepted_before;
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

void Connection::State::on_connect(mosquitto *, void *self, int reason, int flags,
                                   const mosquitto_property *) {
    auto *state = static_cast<State *>(self);
    if (reason != 0) {
        state->refusal = reason;
        return;
    }
    state->is_connected = true;
    ++state->connect_count;
    const bool session_present = (flags & 1) != 0;
    if (!session_present)
        state->subscribe_all();
    if (state->handlers.connected)
        state->handlers.connected(session_present);
}

void Connection::State::on_publish(mosquitto *, void *self, int mid, int reason,
                                   const mosquitto_property *) {
    auto *state = static_cast<State *>(self);
    if (state->handlers.published)
        state->handlers.published(mid, reason);
}

void Connection::State::on_subscribe(mosquitto *, void *self, int, int count, const int *granted,
                                     const mosquitto_property *) {
    auto *state = static_cast<State *>(self);
    if (!state->handlers.subscribed)
        return;
    // A granted QoS of 0x80 or above is a refusal.
    bool all_granted = true;
    for (int i = 0; i < count; ++i)
        all_granted = all_granted && granted[i] < 0x80;
    state->handlers.subscribed(all_granted);
}

void Connection::State::on_message(mosquitto *, void *self, const mosquitto_message *message,
                                   const mosquitto_property *properties) {
    auto *state = static_cast<State *>(self);
    if (state->handlers.message)
        state->handlers.message(message->topic, static_cast<const uint8_t *>(message->payload),
                                std::size_t(message->payloadlen), properties);
}

void Connection::State::on_log(mosquitto *, void *self, int level, const char *line) {
    auto *state = static_cast<State *>(self);
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && state->handlers.log)
        state->handlers.log(line);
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
            state_->stop_deadline = std::chrono::steady_clock::now() + disconnect_timeout;
        state_->stopping = true;
    }
    state_->woken.notify_all();
    if (state_->is_connected)
        mosquitto_disconnect_v5(state_->client.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    if (state_->thread.joinable())
        state_->thread.join();
}

void Connection::subscribe(std::string topic, int qos) {
    std::lock_guard lock(state_->mutex);
    state_->subscriptions.emplace_back(topic, qos);
    // Otherwise the next connect makes it.
    if (state_->is_connected)
        mosquitto_subscribe_v5(state_->client.get(), nullptr, topic.c_str(), qos, 0, nullptr);
}

int Connection::publish(const std::string &topic, const void *data, std::size_t size, int qos,
                        bool retain, const Properties *properties, int *mid) {
    const mosquitto_property *list = properties && state_->v5 ? properties->get() : nullptr;
    return mosquitto_publish_v5(state_->client.get(), mid, topic.c_str(), int(size), data, qos,
                                retain, list);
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
