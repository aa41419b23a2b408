// Data flows from the library's receiver threads (one per channel) into the
// channel queues, from the queues through the publisher thread to the MQTT
// connection, whose own thread reports acknowledgements back. All queues and
// counters live under one mutex; the receiver callbacks only ever append
// under it, so a slow or absent broker never holds up a receiver: the queue
// drops its oldest message instead, and counts it.
#include "bridge.hpp"

#include "json.hpp"
#include "stop_signals.hpp"
#include "tarvik_mqtt/connection.hpp"

#include <mosquitto.h>
#include <tarvik.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace tarvik_bridge {
namespace {

using clock = std::chrono::steady_clock;

// Messages handed to libmosquitto and not yet acknowledged (at 64 KiB a
// message, 16 MiB); more wait in the channel queues, where they are bounded
// and counted. Fewer would leave the link idle between acknowledgements.
constexpr std::size_t max_in_flight = 256;

constexpr auto provider_pause_min = std::chrono::seconds(1);
constexpr auto provider_pause_max = std::chrono::seconds(30);

void log(int priority, const std::string &text) {
    syslog(priority, "%s", text.c_str());
}

struct FreeBuffer {
    void operator()(void *buffer) const { std::free(buffer); }
};

struct Queued {
    std::unique_ptr<void, FreeBuffer> bytes;
    std::size_t size = 0;
    uint64_t sequence = 0;
    int64_t arrival_ns = 0;
};

struct HandleDelete {
    void operator()(tarvik_t *handle) const { tarvik_delete(handle); }
};

int64_t wall_clock_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string utc_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool refused_for_good(int result) {
    return result == TARVIK_INVALID_DATA_FORMAT || result == TARVIK_INVALID_CHANNEL ||
           result == TARVIK_UNAUTHORIZED || result == TARVIK_INVALID_CONFIGURATION;
}

} // namespace

std::string status_topic(const Settings &settings) {
    return settings.topic_prefix + "/" + settings.device_id + "/status";
}

std::string channel_topic(const Settings &settings, int32_t channel, const char *leaf) {
    return settings.topic_prefix + "/" + settings.device_id + "/" + std::to_string(channel) + "/" +
           leaf;
}

void check_topics(const Settings &settings) {
    const auto plain = [](const std::string &text, bool levels) {
        if (text.empty() || text.find_first_of("+#") != std::string::npos ||
            text.find('\0') != std::string::npos)
            return false;
        if (!levels)
            return text.find('/') == std::string::npos;
        return text.front() != '/' && text.back() != '/' && text.find("//") == std::string::npos;
    };
    if (!plain(settings.topic_prefix, true))
        throw std::invalid_argument("the topic prefix '" + settings.topic_prefix +
                                    "' is not a plain topic (no empty levels, no + or #)");
    if (!plain(settings.device_id, false))
        throw std::invalid_argument("the device id '" + settings.device_id +
                                    "' is not one topic level (no /, + or #)");
}

struct Bridge::State {
    struct Channel {
        State *state = nullptr;
        int32_t number = 0;
        std::string scene_topic;
        std::string classes_topic;
        std::optional<std::string> classes_json; // once the service answered
        std::unique_ptr<tarvik_t, HandleDelete> handle;
        bool subscribed = false;
        // Under State::mutex.
        std::deque<Queued> queue;
        uint64_t next_sequence = 0;
        uint64_t messages = 0;
        uint64_t bytes = 0;
        uint64_t published = 0;
        uint64_t dropped = 0;
        uint64_t losses = 0;
        uint64_t connects = 0;
    };

    explicit State(Settings settings);

    int run(int stop_fd);
    int attach_service();
    int subscribe_channel(Channel &channel);
    void publish_loop() noexcept;
    void stop_channels();
    void drain();
    void publish_status(bool online);
    void publish_classes();
    // Publishes and records the message id, with `channel` (-1: not a scene
    // message) to count the acknowledgement for.
    int publish_tracked(const std::string &topic, const void *data, std::size_t size, bool retain,
                        const tarvik_mqtt::Properties *properties, int channel);
    std::string status_json(bool online);

    static void on_message(void *message, std::size_t size, void *user_data);
    static void on_connect(void *user_data);
    static void on_disconnect(void *user_data);
    void on_broker_connected();
    void on_broker_disconnected(const std::string &why);
    void on_published(int mid, int reason);

    const Settings settings;
    std::vector<std::unique_ptr<Channel>> channels;
    bool channels_known = false;
    std::string waiting_reason; // what the last attempt to reach the service said

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool broker_up = false;
    std::map<int, int> in_flight;          // message id -> channel index, -1 for others
    std::map<int, int> acknowledged_early; // message id -> reason code
    std::size_t next_channel = 0;          // round robin over the queues
    uint64_t broker_connects = 0;
    uint64_t service_reconnects = 0;
    bool service_attached = false;
    std::atomic<bool> releasing{false};

    std::unique_ptr<tarvik_mqtt::Connection> broker;
    std::thread publisher;
};

Bridge::State::State(Settings settings_) : settings(std::move(settings_)) {
    check_topics(settings);
    if (settings.qos != 0 && settings.qos != 1)
        throw std::invalid_argument("the QoS is 0 or 1");
    if (settings.queue_limit == 0)
        throw std::invalid_argument("the queue holds at least one message");
    for (const int32_t number : settings.channels) {
        auto channel = std::make_unique<Channel>();
        channel->state = this;
        channel->number = number;
        channel->scene_topic = channel_topic(settings, number, "scene");
        channel->classes_topic = channel_topic(settings, number, "classes");
        channels.push_back(std::move(channel));
    }
    channels_known = !channels.empty();

    tarvik_mqtt::Settings mqtt = settings.mqtt;
    mqtt.will = tarvik_mqtt::Will{
        status_topic(settings),
        "{\"state\":\"offline\",\"device\":" + tarvik_json::quoted(settings.device_id) +
            ",\"reason\":\"connection lost\"}",
        1, true};
    tarvik_mqtt::Handlers handlers;
    handlers.connected = [this](bool) { on_broker_connected(); };
    handlers.disconnected = [this](const std::string &why) { on_broker_disconnected(why); };
    handlers.published = [this](int mid, int reason) { on_published(mid, reason); };
    handlers.log = [](const std::string &line) { log(LOG_WARNING, "broker: " + line); };
    broker = std::make_unique<tarvik_mqtt::Connection>(std::move(mqtt), std::move(handlers));
}

void Bridge::State::on_message(void *message, std::size_t size, void *user_data) {
    auto *channel = static_cast<Channel *>(user_data);
    State &state = *channel->state;
    Queued queued{std::unique_ptr<void, FreeBuffer>(message), size, 0, wall_clock_ns()};
    {
        std::lock_guard lock(state.mutex);
        queued.sequence = channel->next_sequence++;
        ++channel->messages;
        channel->bytes += size;
        if (channel->queue.size() == state.settings.queue_limit) {
            channel->queue.pop_front();
            ++channel->dropped;
        }
        channel->queue.push_back(std::move(queued));
    }
    state.changed.notify_all();
}

void Bridge::State::on_connect(void *user_data) {
    auto *channel = static_cast<Channel *>(user_data);
    State &state = *channel->state;
    bool again;
    {
        std::lock_guard lock(state.mutex);
        again = channel->connects++ > 0;
        if (again)
            ++state.service_reconnects;
    }
    log(LOG_INFO, "channel " + std::to_string(channel->number) +
                      (again ? ": stream connected again" : ": stream connected"));
}

void Bridge::State::on_disconnect(void *user_data) {
    auto *channel = static_cast<Channel *>(user_data);
    // The wake-up of the bridge's own unsubscribe is no loss.
    if (channel->state->releasing)
        return;
    {
        std::lock_guard lock(channel->state->mutex);
        ++channel->losses;
    }
    log(LOG_WARNING, "channel " + std::to_string(channel->number) + ": stream lost, reconnecting");
}

void Bridge::State::on_broker_connected() {
    bool again;
    {
        std::lock_guard lock(mutex);
        broker_up = true;
        again = broker_connects++ > 0;
    }
    log(LOG_INFO, std::string(again ? "connected again to " : "connected to ") +
                      tarvik_mqtt::to_string(settings.mqtt.broker));
    // Retained messages go out again on every connect: a broker restarted
    // without persistence has forgotten them.
    publish_status(true);
    publish_classes();
    changed.notify_all();
}

void Bridge::State::on_broker_disconnected(const std::string &why) {
    uint64_t lost = 0;
    {
        std::lock_guard lock(mutex);
        broker_up = false;
        // QoS 1 messages stay with libmosquitto and go out again after the
        // reconnect; QoS 0 messages not yet written are gone, and counted.
        if (settings.qos == 0) {
            for (const auto &[mid, index] : in_flight)
                if (index >= 0) {
                    ++channels[std::size_t(index)]->dropped;
                    ++lost;
                }
            in_flight.clear();
        }
    }
    log(LOG_WARNING, "broker " + tarvik_mqtt::to_string(settings.mqtt.broker) + ": " + why +
                         (lost ? "; " + std::to_string(lost) + " messages lost" : "") +
                         "; trying again");
    changed.notify_all();
}

void Bridge::State::on_published(int mid, int reason) {
    {
        std::lock_guard lock(mutex);
        const auto entry = in_flight.find(mid);
        if (entry == in_flight.end()) {
            acknowledged_early.emplace(mid, reason);
            return;
        }
        if (entry->second >= 0) {
            Channel &channel = *channels[std::size_t(entry->second)];
            if (reason >= 0x80)
                ++channel.dropped;
            else
                ++channel.published;
        }
        in_flight.erase(entry);
    }
    if (reason >= 0x80)
        log(LOG_WARNING, "the broker refused a message (reason " + std::to_string(reason) + ")");
    changed.notify_all();
}

int Bridge::State::publish_tracked(const std::string &topic, const void *data, std::size_t size,
                                   bool retain, const tarvik_mqtt::Properties *properties,
                                   int channel) {
    int mid = 0;
    const int result = broker->publish(topic, data, size, settings.qos, retain, properties, &mid);
    if (result != 0)
        return result;
    std::lock_guard lock(mutex);
    // The acknowledgement may have come before this thread got here.
    const auto early = acknowledged_early.find(mid);
    if (early == acknowledged_early.end()) {
        in_flight.emplace(mid, channel);
    } else {
        if (channel >= 0) {
            Channel &owner = *channels[std::size_t(channel)];
            if (early->second >= 0x80)
                ++owner.dropped;
            else
                ++owner.published;
        }
        acknowledged_early.erase(early);
    }
    return result;
}

std::string Bridge::State::status_json(bool online) {
    std::lock_guard lock(mutex);
    uint64_t messages = 0, bytes = 0, published = 0, dropped = 0, losses = 0;
    std::string list;
    for (const auto &channel : channels) {
        messages += channel->messages;
        bytes += channel->bytes;
        published += channel->published;
        dropped += channel->dropped;
        losses += channel->losses;
        if (!list.empty())
            list += ",";
        list += "{\"channel\":" + std::to_string(channel->number) +
                ",\"messages\":" + std::to_string(channel->messages) +
                ",\"bytes\":" + std::to_string(channel->bytes) +
                ",\"published\":" + std::to_string(channel->published) +
                ",\"dropped\":" + std::to_string(channel->dropped) +
                ",\"queued\":" + std::to_string(channel->queue.size()) +
                ",\"losses\":" + std::to_string(channel->losses) + "}";
    }
    return std::string("{\"state\":") + (online ? "\"online\"" : "\"offline\"") +
           ",\"device\":" + tarvik_json::quoted(settings.device_id) +
           ",\"time\":" + tarvik_json::quoted(utc_time_text()) +
           ",\"library\":" + tarvik_json::quoted(tarvik_version()) +
           ",\"broker\":" + tarvik_json::quoted(tarvik_mqtt::to_string(settings.mqtt.broker)) +
           ",\"service\":" + (service_attached ? "\"subscribed\"" : "\"waiting\"") +
           ",\"data_format\":" + std::to_string(settings.data_format) + ",\"channels\":[" + list +
           "],\"messages\":" + std::to_string(messages) + ",\"bytes\":" + std::to_string(bytes) +
           ",\"published\":" + std::to_string(published) +
           ",\"dropped\":" + std::to_string(dropped) + ",\"losses\":" + std::to_string(losses) +
           ",\"broker_reconnects\":" +
           std::to_string(broker_connects > 0 ? broker_connects - 1 : 0) +
           ",\"service_reconnects\":" + std::to_string(service_reconnects) + "}";
}

void Bridge::State::publish_status(bool online) {
    const std::string status = status_json(online);
    tarvik_mqtt::Properties properties;
    properties.add_content_type("application/json");
    publish_tracked(status_topic(settings), status.data(), status.size(), true, &properties, -1);
}

void Bridge::State::publish_classes() {
    std::vector<std::pair<std::string, std::string>> tables;
    {
        std::lock_guard lock(mutex);
        for (const auto &channel : channels)
            if (channel->classes_json)
                tables.emplace_back(channel->classes_topic, *channel->classes_json);
    }
    tarvik_mqtt::Properties properties;
    properties.add_content_type("application/json");
    for (const auto &[topic, json] : tables)
        publish_tracked(topic, json.data(), json.size(), true, &properties, -1);
}

void Bridge::State::publish_loop() noexcept {
    std::unique_lock lock(mutex);
    for (;;) {
        Channel *channel = nullptr;
        std::size_t index = 0;
        changed.wait(lock, [&] {
            if (stopping)
                return true;
            if (!broker_up || in_flight.size() >= max_in_flight)
                return false;
            for (std::size_t step = 0; step < channels.size(); ++step) {
                index = (next_channel + step) % channels.size();
                if (!channels[index]->queue.empty()) {
                    channel = channels[index].get();
                    return true;
                }
            }
            return false;
        });
        if (!channel)
            return;
        next_channel = index + 1;
        Queued message = std::move(channel->queue.front());
        channel->queue.pop_front();
        lock.unlock();
        int result = 0;
        try {
            tarvik_mqtt::Properties properties;
            properties.add_content_type("application/octet-stream");
            properties.add_user("data-format", std::to_string(settings.data_format));
            properties.add_user("sequence", std::to_string(message.sequence));
            properties.add_user("arrival-ns", std::to_string(message.arrival_ns));
            result = publish_tracked(channel->scene_topic, message.bytes.get(), message.size, false,
                                     &properties, int(index));
        } catch (const std::exception &) {
            result = MOSQ_ERR_NOMEM;
        }
        lock.lock();
        if (result == MOSQ_ERR_NO_CONN) {
            // The connection went while the message was on its way: it goes
            // first again once the broker is back.
            channel->queue.push_front(std::move(message));
            if (channel->queue.size() > settings.queue_limit) {
                channel->queue.pop_back();
                ++channel->dropped;
            }
            broker_up = broker->connected();
        } else if (result != MOSQ_ERR_SUCCESS) {
            ++channel->dropped;
            lock.unlock();
            log(LOG_ERR, "cannot publish a message of " + std::to_string(message.size) +
                             " bytes on " + channel->scene_topic + ": " +
                             mosquitto_strerror(result));
            lock.lock();
        }
    }
}

int Bridge::State::subscribe_channel(Channel &channel) {
    if (!channel.handle) {
        channel.handle.reset(tarvik_create(channel.number, settings.data_format, &channel));
        if (!channel.handle)
            throw std::bad_alloc();
        tarvik_t *handle = channel.handle.get();
        tarvik_set_on_sized_message_arrived_callback(handle, on_message);
        tarvik_set_on_connect_callback(handle, on_connect);
        tarvik_set_on_disconnect_callback(handle, on_disconnect);
        settings.content.apply(handle);
        tarvik_set_reconnect(handle, true);
    }
    if (!channel.classes_json) {
        const char *const *table = nullptr;
        const int count = tarvik_get_object_classifications(channel.handle.get(), &table);
        if (count > 0 && table) {
            std::string json;
            for (int id = 0; id < count; ++id) {
                if (!table[id])
                    continue;
                if (!json.empty())
                    json += ",";
                json += "{\"id\":" + std::to_string(id) +
                        ",\"name\":" + tarvik_json::quoted(table[id]) + "}";
            }
            std::lock_guard lock(mutex);
            channel.classes_json =
                "{\"channel\":" + std::to_string(channel.number) + ",\"classes\":[" + json + "]}";
        }
    }
    return tarvik_subscribe(channel.handle.get());
}

// One attempt to reach the service: the channel list when none was given,
// then a subscription for every channel that has none yet. 0 once all are
// subscribed; the failure code otherwise.
int Bridge::State::attach_service() {
    if (!channels_known) {
        std::unique_ptr<tarvik_t, HandleDelete> probe(
            tarvik_create(-1, settings.data_format, nullptr));
        const int32_t *listed = nullptr;
        const int count = probe ? tarvik_get_supported_channels(probe.get(), &listed) : -1;
        if (count <= 0) {
            waiting_reason =
                count == 0 ? "the service lists no channels" : "the service does not answer";
            return TARVIK_UNAVAILABLE;
        }
        std::lock_guard lock(mutex);
        for (int i = 0; i < count; ++i) {
            auto channel = std::make_unique<Channel>();
            channel->state = this;
            channel->number = listed[i];
            channel->scene_topic = channel_topic(settings, listed[i], "scene");
            channel->classes_topic = channel_topic(settings, listed[i], "classes");
            channels.push_back(std::move(channel));
        }
        channels_known = true;
    }
    for (const auto &channel : channels) {
        if (channel->subscribed)
            continue;
        const int result = subscribe_channel(*channel);
        if (result != 0) {
            waiting_reason = "subscribing to channel " + std::to_string(channel->number) +
                             " failed (" + std::to_string(result) + ")";
            return result;
        }
        channel->subscribed = true;
    }
    {
        std::lock_guard lock(mutex);
        service_attached = true;
    }
    return 0;
}

void Bridge::State::stop_channels() {
    releasing = true;
    for (const auto &channel : channels) {
        if (channel->subscribed)
            tarvik_unsubscribe(channel->handle.get());
        channel->subscribed = false;
        channel->handle.reset();
    }
}

void Bridge::State::drain() {
    std::unique_lock lock(mutex);
    const bool drained = changed.wait_for(lock, settings.drain_timeout, [&] {
        if (!broker_up)
            return true;
        if (!in_flight.empty())
            return false;
        return std::all_of(channels.begin(), channels.end(),
                           [](const auto &channel) { return channel->queue.empty(); });
    });
    std::size_t left = in_flight.size();
    for (const auto &channel : channels)
        left += channel->queue.size();
    lock.unlock();
    if (!drained || left > 0)
        log(LOG_WARNING, std::to_string(left) + " messages left unsent at the stop");
}

int Bridge::State::run(int stop_fd) {
    broker->start();
    publisher = std::thread(&State::publish_loop, this);
    log(LOG_INFO, "publishing to " + tarvik_mqtt::to_string(settings.mqtt.broker) + " under " +
                      settings.topic_prefix + "/" + settings.device_id + "/, QoS " +
                      std::to_string(settings.qos) + ", data format " +
                      std::to_string(settings.data_format) + ", " +
                      std::to_string(settings.queue_limit) + " messages queued per channel");

    int status = 0;
    auto provider_pause = std::chrono::duration_cast<clock::duration>(provider_pause_min);
    auto next_attempt = clock::now();
    auto next_status = clock::now() + settings.status_interval;
    std::string reported_reason;
    for (;;) {
        if (!service_attached && clock::now() >= next_attempt) {
            const int result = attach_service();
            if (result == 0) {
                log(LOG_INFO, "subscribed to " + std::to_string(channels.size()) + " channel" +
                                  (channels.size() == 1 ? "" : "s"));
                publish_classes();
                publish_status(true);
            } else if (refused_for_good(result)) {
                log(LOG_ERR, "the service refuses the subscription: " + waiting_reason);
                status = 1;
                break;
            } else {
                if (waiting_reason != reported_reason)
                    log(LOG_WARNING, "waiting for the service: " + waiting_reason);
                reported_reason = waiting_reason;
                next_attempt = clock::now() + provider_pause;
                provider_pause = std::min(provider_pause * 2, clock::duration(provider_pause_max));
            }
        }
        const auto now = clock::now();
        if (now >= next_status) {
            if (broker->connected())
                publish_status(true);
            next_status = now + settings.status_interval;
        }
        auto wake = next_status;
        if (!service_attached)
            wake = std::min(wake, next_attempt);
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::max(wake - clock::now(), clock::duration::zero()))
                                 .count();
        pollfd stop{stop_fd, POLLIN, 0};
        const int ready = poll(&stop, 1, int(std::min<int64_t>(wait_ms + 1, 60'000)));
        if (ready < 0 && errno != EINTR) {
            log(LOG_ERR, std::string("poll: ") + std::strerror(errno));
            status = 1;
            break;
        }
        if (ready > 0) {
            if (const int signal_number = tarvik_signals::read_stop_signal(stop_fd);
                signal_number > 0)
                log(LOG_INFO, std::string(strsignal(signal_number)) + ", stopping");
            break;
        }
    }

    stop_channels();
    drain();
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    publisher.join();
    if (broker->connected()) {
        publish_status(false);
        // The offline status is acknowledged before the connection ends, so
        // that the will is not needed.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, settings.drain_timeout, [&] { return in_flight.empty(); });
    }
    broker->stop();
    const std::string summary = status_json(false);
    log(LOG_INFO, "stopped: " + summary);
    return status;
}

Bridge::Bridge(Settings settings) : state_(std::make_unique<State>(std::move(settings))) {}

Bridge::~Bridge() {
    if (state_->publisher.joinable()) {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->changed.notify_all();
        state_->publisher.join();
    }
}

int Bridge::run(int stop_fd) {
    return state_->run(stop_fd);
}

} // namespace tarvik_bridge
