// Data flows from the library's receiver threads (one per channel) to the
// publisher (publisher.hpp): a receiver hands its message over itself while
// its channel has nothing queued and the window of unacknowledged messages
// has room, and otherwise appends it to the channel's queue, which the
// publisher thread empties as the window opens. The publisher's own thread
// reports acknowledgements back. All queues and counters live under one
// mutex, never held across a call into the publisher or the library; a slow
// or absent broker never holds up a receiver: the queue drops its oldest
// message instead, and counts it.
//
// The main thread attaches to the service and publishes the status; a
// watcher thread reads the stop signal and cancels every handle, which cuts
// short a question or a subscription in progress and fails every later one
// at once. Each step of the stop has a bound of its own, the releases of the
// sessions the library's release timeout, so the stop keeps to its bound.
#include "bridge.hpp"

#include "flights.hpp"
#include "heartbeat.hpp"
#include "publisher.hpp"
#include <tarvik_json/json.hpp>
#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/error_text.hpp>
#include <tarvik_posix/pacing.hpp>
#include <tarvik_posix/stop_signals.hpp>
#include <tarvik_text/printable.hpp>

#include <tarvik.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// Messages handed to the publisher and not yet acknowledged, over all
// channels; more wait in the channel queues. Their bytes count in each
// channel's byte bound. Fewer would leave the link idle between
// acknowledgements.
constexpr std::size_t max_in_flight = 256;

// What the bridge takes from a broker at most in one packet: it subscribes
// to nothing, and acknowledgements with their reason strings fit.
constexpr std::size_t largest_packet_taken = std::size_t{64} * 1024;

constexpr auto provider_pause_min = std::chrono::seconds(1);
constexpr auto provider_pause_max = std::chrono::seconds(30);

// A call to the service waits for its answer up to the bus library's method
// timeout (25 s): the main loop is busy that long without being hung.
constexpr auto service_call_bound = std::chrono::seconds(30);

// Shares of the stop's bound: the releases of the sessions, then what is
// left for the offline status and the DISCONNECT after the queues. The
// first is each handle's release timeout, so that a service that does not
// answer the release holds a lost stream's reconnection no longer either.
constexpr auto release_share = std::chrono::milliseconds(1'500);
constexpr auto offline_share = std::chrono::milliseconds(800);
constexpr auto disconnect_share = std::chrono::milliseconds(300);

void log(int priority, const std::string &text) noexcept {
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

double seconds_between(clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

bool refused_for_good(int result) {
    return result == TARVIK_INVALID_DATA_FORMAT || result == TARVIK_INVALID_CHANNEL ||
           result == TARVIK_UNAUTHORIZED || result == TARVIK_INVALID_CONFIGURATION;
}

// The library's reason for the calling thread's last failure on `handle`.
std::string failure_reason(tarvik_t *handle, int code) {
    std::string text = handle ? tarvik::last_error(handle) : std::string();
    if (!text.empty())
        return text;
    return code == 0 ? "" : "failure " + std::to_string(code);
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
    const std::string &prefix = settings.topic_prefix;
    if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos ||
        prefix.find('\0') != std::string::npos || prefix.front() == '/' || prefix.back() == '/' ||
        prefix.find("//") != std::string::npos)
        throw std::invalid_argument("the topic prefix '" + prefix +
                                    "' is not a plain topic (no empty levels, no + or #)");
    const std::string &id = settings.device_id;
    const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    if (!plain)
        throw std::invalid_argument("the device id '" + id +
                                    "' is not letters, digits, '-' and '_' only");
}

struct Bridge::State {
    enum class Link { waiting, subscribed, lost };

    struct Channel {
        State *state = nullptr;
        std::size_t index = 0;
        int32_t number = 0;
        std::string scene_topic;
        std::string classes_topic;
        std::optional<std::string> classes_json; // once the service answered
        std::unique_ptr<tarvik_t, HandleDelete> handle;
        bool subscribed = false; // tarvik_subscribe() has succeeded
        // Under State::mutex.
        Link link = Link::waiting;
        std::string reason;       // why it waits or is lost
        std::string last_failure; // the library's reason of its last failure
        clock::time_point since;
        std::deque<Queued> queue;
        std::size_t queued_bytes = 0;
        std::size_t in_flight_bytes = 0;
        bool sending = false; // a receiver or the publisher is in publish() for it
        uint64_t next_sequence = 0;
        uint64_t messages = 0;
        uint64_t bytes = 0;
        uint64_t published = 0;
        uint64_t published_bytes = 0;
        uint64_t dropped = 0;
        uint64_t connects = 0;
        Heartbeat receiver; // the library's receiver thread in a callback
        // The rates over the last status interval, and where it began.
        double messages_per_s = 0;
        double bytes_per_s = 0;
        uint64_t mark_messages = 0;
        uint64_t mark_bytes = 0;
        clock::time_point mark_time;
    };

    explicit State(Settings settings);

    int run(int stop_fd, const std::function<void()> &started_hook);
    Report report();
    std::string stalled_loop(std::chrono::nanoseconds interval);
    void watch_stop(int stop_fd) noexcept;
    int attach_service();
    void add_channel(int32_t number);
    int subscribe_channel(Channel &channel);
    void publish_loop() noexcept;
    void release_channels();
    void drain(clock::time_point deadline);
    void publish_status(bool online);
    void publish_classes();
    void set_link(Channel &channel, Link link, std::string reason);
    void take_rates(clock::time_point now);
    bool admit(Channel &channel, std::size_t size);
    // Hands a scene message to the publisher; the caller has marked the
    // channel as sending and counted the bytes in flight. Takes the lock.
    void send(Channel &channel, Queued message) noexcept;
    // Publishes and records the ticket, with `channel` (-1: not a scene
    // message) and the scene bytes (`counted`) to count the acknowledgement
    // for.
    Publisher::Sent publish_tracked(const Outgoing &message, int channel, std::size_t counted = 0);
    // Records a ticket taken, or counts its acknowledgement that came first.
    // Under the lock.
    void track(uint64_t ticket, const Flight &flight);
    void settle(const Flight &flight, bool stored);
    std::string status_json(bool online);
    std::string will_json() const;
    void request_stop() noexcept;

    static void on_message(void *message, std::size_t size, void *user_data) noexcept;
    static void on_connect(void *user_data) noexcept;
    static void on_disconnect(void *user_data) noexcept;
    static void on_failure(int code, const char *reason, void *user_data) noexcept;
    void on_broker_connected();
    void on_broker_disconnected(const std::string &why);
    void on_acknowledged(uint64_t ticket, bool stored);

    const Settings settings;
    const clock::time_point started = clock::now();
    std::vector<std::unique_ptr<Channel>> channels;
    bool channels_known = false;
    std::string waiting_reason; // what the last attempt to reach the service said

    std::mutex mutex;
    // The publisher's: a queue to send from, the window open, the stop.
    std::condition_variable work;
    // Everyone else's: the stop signal, a status due, the releases, the
    // acknowledgements the stop waits for.
    std::condition_variable events;
    bool awaiting_acks = false;
    bool stopping = false;   // the publisher ends
    bool stop_asked = false; // the stop signal came
    bool status_due = false;
    bool finished = false;               // run() is done; the watcher ends
    std::optional<std::string> unusable; // every broker refused the MQTT version
    clock::time_point stop_began;
    bool broker_up = false;
    Flights in_flight;
    std::size_t next_channel = 0; // round robin over the queues
    uint64_t broker_connects = 0;
    int64_t connected_wall_ns = 0; // when the broker in use accepted the bridge: online since then
    uint64_t service_reconnects = 0;
    bool service_attached = false;
    tarvik_t *probing = nullptr; // the handle asking for the channel list now
    std::atomic<bool> releasing{false};
    Heartbeat main_loop;
    Heartbeat publisher_loop;

    std::unique_ptr<Publisher> broker;
    std::thread publisher;
    std::thread watcher;
};

Bridge::State::State(Settings settings_) : settings(std::move(settings_)) {
    check_topics(settings);
    if (settings.qos != 0 && settings.qos != 1)
        throw std::invalid_argument("the QoS is 0 or 1");
    if (settings.queue_limit == 0 || settings.queue_bytes == 0)
        throw std::invalid_argument("the queue holds at least one message and one byte");
    for (const int32_t number : settings.channels)
        add_channel(number);
    channels_known = !channels.empty();

    tarvik_mqtt::Settings mqtt = settings.mqtt;
    mqtt.will = tarvik_mqtt::Will{status_topic(settings), will_json(), 1, true};
    // It subscribes to nothing: what a broker may send it is small.
    if (mqtt.max_packet_size == 0)
        mqtt.max_packet_size = largest_packet_taken;
    Publisher::Events handlers;
    handlers.connected = [this] { on_broker_connected(); };
    handlers.lost = [this](const std::string &why) { on_broker_disconnected(why); };
    handlers.acknowledged = [this](uint64_t ticket, bool stored) {
        on_acknowledged(ticket, stored);
    };
    handlers.log = [](const std::string &line) { log(LOG_WARNING, tarvik_text::printable(line)); };
    handlers.unusable = [this](const std::string &why) {
        {
            std::lock_guard lock(mutex);
            unusable = why;
        }
        events.notify_all();
    };
    if (settings.jetstream) {
        JetStreamSettings jetstream = *settings.jetstream;
        jetstream.subject_prefix = settings.topic_prefix;
        broker = make_nats_publisher(std::move(jetstream), std::move(handlers));
    } else {
        broker = make_mqtt_publisher(std::move(mqtt), settings.qos, std::move(handlers));
    }
}

std::string Bridge::State::will_json() const {
    tarvik_json::Writer json;
    json.object()
        .key("state")
        .string("offline")
        .key("reason")
        .string("connection lost")
        .key("device")
        .string(settings.device_id)
        .key("status_interval_s")
        .number(settings.status_interval.count() / 1000)
        .key("library")
        .string(tarvik_version())
        .key("mqtt_version")
        .string(tarvik_mqtt::to_string(settings.mqtt.version))
        .key("data_format")
        .number(settings.data_format)
        .end_object();
    return json.take();
}

void Bridge::State::add_channel(int32_t number) {
    auto channel = std::make_unique<Channel>();
    channel->state = this;
    channel->index = channels.size();
    channel->number = number;
    channel->scene_topic = channel_topic(settings, number, "scene");
    channel->classes_topic = channel_topic(settings, number, "classes");
    channel->since = channel->mark_time = clock::now();
    channel->reason = "not subscribed yet";
    channels.push_back(std::move(channel));
}

void Bridge::State::set_link(Channel &channel, Link link, std::string reason) {
    if (channel.link != link)
        channel.since = clock::now();
    channel.link = link;
    channel.reason = std::move(reason);
    status_due = true;
}

// Makes room for `size` more bytes in the channel's bounds, dropping the
// oldest queued messages; false when the message cannot fit at all. Under
// the lock.
bool Bridge::State::admit(Channel &channel, std::size_t size) {
    const auto over = [&] {
        return channel.queue.size() >= settings.queue_limit ||
               channel.queued_bytes + channel.in_flight_bytes + size > settings.queue_bytes;
    };
    while (!channel.queue.empty() && over()) {
        channel.queued_bytes -= channel.queue.front().size;
        channel.queue.pop_front();
        ++channel.dropped;
    }
    return !over();
}

void Bridge::State::on_message(void *message, std::size_t size, void *user_data) noexcept {
    auto *channel = static_cast<Channel *>(user_data);
    const Heartbeat::Step step(channel->receiver);
    State &state = *channel->state;
    Queued queued{std::unique_ptr<void, FreeBuffer>(message), size, 0,
                  tarvik_posix::wall_clock_ns()};
    // Set when the message goes to the broker at once rather than to the
    // queue.
    std::optional<Queued> to_send;
    {
        std::lock_guard lock(state.mutex);
        queued.sequence = channel->next_sequence++;
        ++channel->messages;
        channel->bytes += size;
        if (!state.admit(*channel, size)) {
            ++channel->dropped;
            return;
        }
        if (state.broker_up && channel->queue.empty() && !channel->sending &&
            state.in_flight.size() < max_in_flight) {
            channel->sending = true;
            channel->in_flight_bytes += size;
            to_send.emplace(std::move(queued));
        } else {
            try {
                channel->queue.push_back(std::move(queued));
                channel->queued_bytes += size;
            } catch (const std::bad_alloc &) {
                ++channel->dropped;
                return;
            }
        }
    }
    if (to_send)
        state.send(*channel, std::move(*to_send));
    else
        state.work.notify_all();
}

void Bridge::State::on_connect(void *user_data) noexcept {
    auto *channel = static_cast<Channel *>(user_data);
    const Heartbeat::Step step(channel->receiver);
    State &state = *channel->state;
    bool again;
    try {
        {
            std::lock_guard lock(state.mutex);
            again = channel->connects++ > 0;
            if (again)
                ++state.service_reconnects;
            state.set_link(*channel, Link::subscribed, "");
        }
        state.events.notify_all();
        log(LOG_INFO, "channel " + std::to_string(channel->number) +
                          (again ? ": stream connected again" : ": stream connected"));
    } catch (const std::bad_alloc &) {
    }
}

void Bridge::State::on_disconnect(void *user_data) noexcept {
    auto *channel = static_cast<Channel *>(user_data);
    const Heartbeat::Step step(channel->receiver);
    State &state = *channel->state;
    // The wake-up of the bridge's own unsubscribe is no loss.
    if (state.releasing)
        return;
    try {
        {
            std::lock_guard lock(state.mutex);
            state.set_link(*channel, Link::lost,
                           channel->last_failure.empty() ? "the stream ended"
                                                         : channel->last_failure);
        }
        state.events.notify_all();
        log(LOG_WARNING,
            "channel " + std::to_string(channel->number) + ": stream lost, reconnecting");
    } catch (const std::bad_alloc &) {
    }
}

// Comes before the loss it explains, and for each failed attempt after it.
void Bridge::State::on_failure(int, const char *reason, void *user_data) noexcept {
    auto *channel = static_cast<Channel *>(user_data);
    const Heartbeat::Step step(channel->receiver);
    State &state = *channel->state;
    if (state.releasing)
        return;
    try {
        {
            std::lock_guard lock(state.mutex);
            channel->last_failure = reason;
            if (channel->link != Link::subscribed && channel->reason != channel->last_failure)
                state.set_link(*channel, channel->link, channel->last_failure);
        }
        state.events.notify_all();
    } catch (const std::bad_alloc &) {
    }
}

void Bridge::State::on_broker_connected() {
    bool again;
    {
        std::lock_guard lock(mutex);
        broker_up = true;
        again = broker_connects++ > 0;
        connected_wall_ns = tarvik_posix::wall_clock_ns();
    }
    log(LOG_INFO,
        std::string(again ? "connected again to " : "connected to ") + broker->endpoint());
    // Retained messages go out again on every connect: a broker restarted
    // without persistence, or another one of the list, does not hold them.
    publish_status(true);
    publish_classes();
    work.notify_all();
}

// QoS 1 messages stay with the publisher and go out again after the
// reconnect; the QoS 0 messages that the connection's end left unwritten come
// back as not stored, and are counted as dropped.
void Bridge::State::on_broker_disconnected(const std::string &why) {
    {
        std::lock_guard lock(mutex);
        broker_up = false;
    }
    log(LOG_WARNING,
        "broker " + broker->endpoint() + ": " + tarvik_text::printable(why) + "; trying again");
    work.notify_all();
    events.notify_all();
}

// Counts an acknowledgement, or a message that the broker did not store.
// Under the lock.
void Bridge::State::settle(const Flight &flight, bool stored) {
    if (flight.channel < 0)
        return;
    Channel &channel = *channels[std::size_t(flight.channel)];
    channel.in_flight_bytes -= flight.size;
    if (!stored) {
        ++channel.dropped;
    } else {
        ++channel.published;
        channel.published_bytes += flight.size;
    }
}

// Wakes the publisher only when it has messages waiting for the window, and
// the stop only while it waits for the acknowledgements: a steady stream,
// sent by its receivers themselves, costs no hand-over here.
void Bridge::State::on_acknowledged(uint64_t ticket, bool stored) {
    bool wake_publisher, wake_stop;
    {
        std::lock_guard lock(mutex);
        const std::optional<Flight> flight = in_flight.arrive(ticket, stored);
        if (!flight)
            return;
        settle(*flight, stored);
        wake_publisher = std::any_of(channels.begin(), channels.end(),
                                     [](const auto &channel) { return !channel->queue.empty(); });
        wake_stop = awaiting_acks;
    }
    if (wake_publisher)
        work.notify_all();
    if (wake_stop)
        events.notify_all();
}

Publisher::Sent Bridge::State::publish_tracked(const Outgoing &message, int channel,
                                               std::size_t counted) {
    Publisher::Sent sent = broker->publish(message);
    if (sent.outcome != Publisher::Outcome::taken)
        return sent;
    std::lock_guard lock(mutex);
    track(sent.ticket, {channel, counted});
    return sent;
}

void Bridge::State::track(uint64_t ticket, const Flight &flight) {
    // The acknowledgement may have come before this thread got here.
    if (const std::optional<bool> stored = in_flight.depart(ticket, flight))
        settle(flight, *stored);
}

// The ticket is recorded under the same lock that ends the sending.
void Bridge::State::send(Channel &channel, Queued message) noexcept {
    Publisher::Sent sent;
    try {
        sent = broker->publish(
            {channel.scene_topic, message.bytes.get(), message.size, false, nullptr,
             SceneFields{settings.data_format, message.sequence, message.arrival_ns}});
    } catch (const std::exception &) {
        sent.why = "out of memory";
    }
    std::unique_lock lock(mutex);
    channel.sending = false;
    if (sent.outcome == Publisher::Outcome::taken) {
        // In flight now; its bytes stay counted until the acknowledgement.
        track(sent.ticket, {int(channel.index), message.size});
    } else if (sent.outcome == Publisher::Outcome::away) {
        // At QoS 0 the connection went while the message was on its way: it
        // goes first again once the broker is back, unless the queue filled
        // up meanwhile, where it is the oldest and so the one to drop.
        channel.in_flight_bytes -= message.size;
        try {
            if (channel.queue.size() >= settings.queue_limit) {
                ++channel.dropped;
            } else {
                channel.queue.push_front(std::move(message));
                channel.queued_bytes += channel.queue.front().size;
            }
        } catch (const std::bad_alloc &) {
            ++channel.dropped;
        }
        broker_up = broker->connected();
    } else {
        channel.in_flight_bytes -= message.size;
        ++channel.dropped;
        lock.unlock();
        log(LOG_ERR, "cannot publish a message of " + std::to_string(message.size) + " bytes on " +
                         channel.scene_topic + ": " + sent.why);
        lock.lock();
    }
    const bool more = !channel.queue.empty();
    lock.unlock();
    if (more)
        work.notify_all();
}

void Bridge::State::take_rates(clock::time_point now) {
    std::lock_guard lock(mutex);
    for (const auto &channel : channels) {
        const double elapsed = seconds_between(channel->mark_time, now);
        if (elapsed <= 0)
            continue;
        channel->messages_per_s = double(channel->messages - channel->mark_messages) / elapsed;
        channel->bytes_per_s = double(channel->bytes - channel->mark_bytes) / elapsed;
        channel->mark_messages = channel->messages;
        channel->mark_bytes = channel->bytes;
        channel->mark_time = now;
    }
}

Report Bridge::State::report() {
    static constexpr const char *link_names[] = {"waiting", "subscribed", "lost"};
    Report report;
    report.device_id = settings.device_id;
    report.broker = broker->endpoint();
    report.status_interval = settings.status_interval;
    report.started_wall_ns =
        tarvik_posix::wall_clock_ns() -
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - started).count();
    const int64_t now_ns = tarvik_posix::monotonic_ns();
    std::lock_guard lock(mutex);
    report.broker_connected = broker_up;
    report.broker_connects = broker_connects;
    for (const auto &channel : channels) {
        tarvik_statistics counters{};
        counters.size = sizeof counters;
        if (!channel->handle || tarvik_get_statistics(channel->handle.get(), &counters) != 0)
            counters = {};
        ChannelReport &entry = report.channels.emplace_back();
        entry.number = channel->number;
        entry.state = link_names[int(channel->link)];
        entry.messages = channel->messages;
        entry.bytes = channel->bytes;
        entry.published = channel->published;
        entry.published_bytes = channel->published_bytes;
        entry.dropped = channel->dropped;
        entry.queued = channel->queue.size();
        entry.losses = counters.losses;
        entry.failed_attempts = counters.failed_attempts;
        entry.connects = channel->connects;
        entry.messages_per_s = channel->messages_per_s;
        if (counters.last_message_ns)
            entry.last_message_age_s = double(now_ns - counters.last_message_ns) / 1e9;
    }
    return report;
}

std::string Bridge::State::stalled_loop(std::chrono::nanoseconds interval) {
    const int64_t now_ns = tarvik_posix::monotonic_ns();
    std::lock_guard lock(mutex);
    if (!main_loop.alive(now_ns, interval))
        return "the main loop";
    if (!publisher_loop.alive(now_ns, interval))
        return "the publisher";
    for (const auto &channel : channels)
        if (!channel->receiver.alive(now_ns, interval))
            return "the receiver of channel " + std::to_string(channel->number);
    return {};
}

std::string Bridge::State::status_json(bool online) {
    static constexpr const char *link_names[] = {"waiting", "subscribed", "lost"};
    const auto now = clock::now();
    const std::string broker_url = broker->endpoint();
    std::lock_guard lock(mutex);
    uint64_t messages = 0, bytes = 0, published = 0, dropped = 0, losses = 0;
    bool all_subscribed = !channels.empty();
    tarvik_json::Writer list;
    list.array();
    for (const auto &channel : channels) {
        tarvik_statistics counters{};
        counters.size = sizeof counters;
        if (!channel->handle || tarvik_get_statistics(channel->handle.get(), &counters) != 0)
            counters = {};
        messages += channel->messages;
        bytes += channel->bytes;
        published += channel->published;
        dropped += channel->dropped;
        losses += counters.losses;
        const double last_message_age =
            double(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch())
                       .count() -
                   counters.last_message_ns) /
            1e9;
        all_subscribed = all_subscribed && channel->link == Link::subscribed;
        list.object()
            .key("channel")
            .number(channel->number)
            .key("state")
            .string(link_names[int(channel->link)])
            .key("reason");
        if (channel->link == Link::subscribed)
            list.null();
        else
            list.string(channel->reason);
        list.key("since_s")
            .fixed(seconds_between(channel->since, now), 3)
            .key("messages")
            .number(channel->messages)
            .key("bytes")
            .number(channel->bytes)
            .key("published")
            .number(channel->published)
            .key("dropped")
            .number(channel->dropped)
            .key("queued")
            .number(channel->queue.size())
            .key("losses")
            .number(counters.losses)
            .key("failed_attempts")
            .number(counters.failed_attempts)
            .key("messages_per_s")
            .fixed(channel->messages_per_s, 3)
            .key("bytes_per_s")
            .fixed(channel->bytes_per_s, 3)
            .key("last_message_age_s");
        if (counters.last_message_ns)
            list.fixed(last_message_age, 3);
        else
            list.null();
        list.end_object();
    }
    list.end_array();
    // A page that opens later learns from "since" when the state began, not
    // only that it holds.
    const int64_t wall_now = tarvik_posix::wall_clock_ns();
    const int64_t stopped_wall_ns =
        wall_now - std::chrono::duration_cast<std::chrono::nanoseconds>(now - stop_began).count();
    tarvik_json::Writer json;
    json.object().key("state").string(online ? "online" : "offline");
    if (!online)
        json.key("reason").string("stopped");
    json.key("device")
        .string(settings.device_id)
        .key("time")
        .string(tarvik_posix::utc_time_text(wall_now, tarvik_posix::Fraction::milliseconds))
        .key("since")
        .string(tarvik_posix::utc_time_text(online ? connected_wall_ns : stopped_wall_ns,
                                            tarvik_posix::Fraction::milliseconds))
        .key("uptime_s")
        .fixed(seconds_between(started, now), 3)
        .key("status_interval_s")
        .number(settings.status_interval.count() / 1000)
        .key("library")
        .string(tarvik_version())
        .key("broker")
        .string(broker_url)
        .key("mqtt_version")
        .string(tarvik_mqtt::to_string(settings.mqtt.version))
        .key("service")
        .string(all_subscribed ? "subscribed" : "waiting")
        .key("data_format")
        .number(settings.data_format)
        .key("channels")
        .json(list.text())
        .key("messages")
        .number(messages)
        .key("bytes")
        .number(bytes)
        .key("published")
        .number(published)
        .key("dropped")
        .number(dropped)
        .key("losses")
        .number(losses)
        .key("broker_reconnects")
        .number(broker_connects ? broker_connects - 1 : 0)
        .key("service_reconnects")
        .number(service_reconnects)
        .end_object();
    return json.take();
}

void Bridge::State::publish_status(bool online) {
    try {
        const std::string json = status_json(online);
        const std::string topic = status_topic(settings);
        const Publisher::Sent sent =
            publish_tracked({topic, json.data(), json.size(), true, "application/json"}, -1);
        if (sent.outcome == Publisher::Outcome::failed)
            log(LOG_WARNING, "cannot publish the status: " + sent.why);
    } catch (const std::exception &error) {
        log(LOG_WARNING, std::string("cannot publish the status: ") + error.what());
    }
}

// Runs on the main thread and on the connection's, while the main thread may
// add channels: the tables are taken under the lock first.
void Bridge::State::publish_classes() {
    std::vector<std::pair<std::string, std::string>> tables;
    {
        std::lock_guard lock(mutex);
        for (const auto &channel : channels)
            if (channel->classes_json)
                tables.emplace_back(channel->classes_topic, *channel->classes_json);
    }
    for (const auto &[topic, json] : tables) {
        try {
            publish_tracked({topic, json.data(), json.size(), true, "application/json"}, -1);
        } catch (const std::exception &error) {
            log(LOG_WARNING, "cannot publish the classes on " + topic + ": " + error.what());
        }
    }
}

void Bridge::State::publish_loop() noexcept {
    for (;;) {
        std::unique_lock lock(mutex);
        Channel *channel = nullptr;
        std::size_t index = 0;
        publisher_loop.idle();
        work.wait(lock, [&] {
            if (stopping)
                return true;
            if (!broker_up || in_flight.size() >= max_in_flight)
                return false;
            for (std::size_t step = 0; step < channels.size(); ++step) {
                index = (next_channel + step) % channels.size();
                if (!channels[index]->queue.empty() && !channels[index]->sending) {
                    channel = channels[index].get();
                    return true;
                }
            }
            return false;
        });
        publisher_loop.busy();
        if (!channel)
            return;
        next_channel = index + 1;
        Queued message = std::move(channel->queue.front());
        channel->queue.pop_front();
        channel->queued_bytes -= message.size;
        channel->in_flight_bytes += message.size;
        channel->sending = true;
        lock.unlock();
        send(*channel, std::move(message));
    }
}

int Bridge::State::subscribe_channel(Channel &channel) {
    if (!channel.handle) {
        std::unique_ptr<tarvik_t, HandleDelete> made(
            tarvik_create(channel.number, settings.data_format, &channel));
        if (!made)
            throw std::bad_alloc();
        tarvik_t *handle = made.get();
        tarvik_set_release_timeout(handle, int(release_share.count()));
        {
            // A stop that came before the handle is cancelled here; the
            // cancel stays, so every call of the handle fails at once.
            std::lock_guard lock(mutex);
            channel.handle = std::move(made);
            if (stop_asked)
                tarvik_cancel(handle);
        }
        tarvik_set_on_sized_message_arrived_callback(handle, on_message);
        tarvik_set_on_connect_callback(handle, on_connect);
        tarvik_set_on_disconnect_callback(handle, on_disconnect);
        tarvik_set_on_failure_callback(handle, on_failure);
        settings.content.apply(handle);
        tarvik_set_reconnect(handle, true);
    }
    if (!channel.classes_json) {
        const char *const *table = nullptr;
        int count = 0;
        main_loop.busy_for(service_call_bound);
        if (tarvik_query_object_classifications(channel.handle.get(), &table, &count) == 0 &&
            count > 0) {
            struct Named {
                int id;
                const char *name;
            };
            std::vector<Named> named;
            for (int id = 0; id < count; ++id)
                if (table[id])
                    named.push_back({id, table[id]});
            tarvik_json::Writer json;
            tarvik_json::class_table(json.object(), channel.number, named).end_object();
            std::lock_guard lock(mutex);
            channel.classes_json = json.take();
        }
    }
    main_loop.busy_for(service_call_bound);
    const int result = tarvik_subscribe(channel.handle.get());
    // A service that is away is waited for by the receiver; the first
    // attempt's reason holds until its next one.
    const std::string reason = failure_reason(channel.handle.get(), result);
    std::lock_guard lock(mutex);
    if (result != 0 || channel.link == Link::waiting)
        set_link(channel, Link::waiting, result == 0 && reason.empty() ? "connecting" : reason);
    return result;
}

// One attempt to reach the service: the channel list when none was given,
// then a subscription for every channel that has none yet. 0 once all are
// subscribed; the failure code otherwise.
int Bridge::State::attach_service() {
    if (!channels_known) {
        std::unique_ptr<tarvik_t, HandleDelete> probe(
            tarvik_create(-1, settings.data_format, nullptr));
        if (!probe)
            throw std::bad_alloc();
        {
            std::lock_guard lock(mutex);
            probing = probe.get();
            if (stop_asked)
                tarvik_cancel(probing);
        }
        const int32_t *listed = nullptr;
        int count = 0;
        main_loop.busy_for(service_call_bound);
        const int result = tarvik_query_supported_channels(probe.get(), &listed, &count);
        {
            std::lock_guard lock(mutex);
            probing = nullptr;
        }
        if (result != 0 || count == 0) {
            waiting_reason =
                result == 0 ? "the service lists no channels"
                            : "cannot get the channels: " + failure_reason(probe.get(), result);
            return TARVIK_UNAVAILABLE;
        }
        std::lock_guard lock(mutex);
        for (int i = 0; i < count; ++i)
            add_channel(listed[i]);
        channels_known = true;
    }
    for (const auto &channel : channels) {
        if (channel->subscribed)
            continue;
        const int result = subscribe_channel(*channel);
        if (result != 0) {
            waiting_reason = "channel " + std::to_string(channel->number) + ": " +
                             failure_reason(channel->handle.get(), result);
            return result;
        }
        channel->subscribed = true;
    }
    std::lock_guard lock(mutex);
    service_attached = true;
    return 0;
}

// Releases every session, all at once, each within the release timeout of
// its handle; the library logs a release that ran out, and the service
// frees that session once the stream's socket is closed.
void Bridge::State::release_channels() {
    releasing = true;
    std::vector<std::thread> releases;
    for (const auto &channel : channels)
        if (channel->subscribed)
            releases.emplace_back([handle = channel->handle.get()] { tarvik_unsubscribe(handle); });
    // The handles stay until the State goes, so that the final status still
    // reads their counters.
    for (std::thread &release : releases)
        release.join();
    for (const auto &channel : channels)
        channel->subscribed = false;
}

void Bridge::State::drain(clock::time_point deadline) {
    std::unique_lock lock(mutex);
    const bool drained = events.wait_until(lock, deadline, [&] {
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

void Bridge::State::request_stop() noexcept {
    {
        std::lock_guard lock(mutex);
        if (stop_asked)
            return;
        stop_asked = true;
        stop_began = clock::now();
        // The streams that the cancel ends are no losses.
        releasing = true;
        // A subscription or a question to the service in progress ends
        // within 100 ms, and so does every later one.
        if (probing)
            tarvik_cancel(probing);
        for (const auto &channel : channels)
            if (channel->handle)
                tarvik_cancel(channel->handle.get());
    }
    events.notify_all();
}

// Reads the stop signal and stops the service's side; run() does the rest.
void Bridge::State::watch_stop(int stop_fd) noexcept {
    // Once a second it looks whether run() ended without a signal (a refusal
    // for good): that is the only wait that nothing else cuts short.
    for (;;) {
        pollfd stop{stop_fd, POLLIN, 0};
        const int ready = poll(&stop, 1, 1000);
        {
            std::lock_guard lock(mutex);
            if (finished)
                return;
        }
        if (ready < 0 && errno != EINTR) {
            log(LOG_ERR, "poll: " + tarvik_posix::error_text(errno));
            break;
        }
        if (ready > 0) {
            if (const int signal_number = tarvik_posix::read_stop_signal(stop_fd);
                signal_number > 0)
                log(LOG_INFO, std::string(sigdescr_np(signal_number)) + ", stopping");
            break;
        }
    }
    request_stop();
}

int Bridge::State::run(int stop_fd, const std::function<void()> &started_hook) {
    main_loop.busy();
    broker->start();
    publisher = std::thread(&State::publish_loop, this);
    watcher = std::thread(&State::watch_stop, this, stop_fd);
    if (started_hook)
        started_hook();
    std::string brokers;
    std::string protocol;
    if (settings.jetstream) {
        for (const tarvik_nats::ServerUrl &url : settings.jetstream->nats.servers)
            brokers += (brokers.empty() ? "" : ", ") + tarvik_nats::to_string(url);
        protocol = "NATS JetStream, stream " + settings.jetstream->stream;
    } else {
        brokers = tarvik_mqtt::to_string(settings.mqtt.broker);
        for (const tarvik_mqtt::BrokerUrl &url : settings.mqtt.alternates)
            brokers += ", " + tarvik_mqtt::to_string(url);
        protocol = "MQTT " + std::string(tarvik_mqtt::to_string(settings.mqtt.version)) + ", QoS " +
                   std::to_string(settings.qos);
    }
    log(LOG_INFO, "publishing to " + brokers + " (" + protocol + ") under " +
                      settings.topic_prefix + "/" + settings.device_id + "/, data format " +
                      std::to_string(settings.data_format) + ", " +
                      std::to_string(settings.queue_limit) + " messages or " +
                      std::to_string(settings.queue_bytes) + " bytes queued per channel");

    int status = 0;
    tarvik_posix::Pacing provider_pacing(provider_pause_min, provider_pause_max);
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
            } else if (refused_for_good(result)) {
                log(LOG_ERR, "the service refuses the subscription: " +
                                 tarvik_text::printable(waiting_reason));
                status = exit_refused;
                break;
            } else {
                if (waiting_reason != reported_reason)
                    log(LOG_WARNING,
                        "waiting for the service: " + tarvik_text::printable(waiting_reason));
                reported_reason = waiting_reason;
                next_attempt = clock::now() + provider_pacing.next();
            }
            publish_status(true);
        }
        auto now = clock::now();
        if (now >= next_status) {
            take_rates(now);
            if (broker->connected())
                publish_status(true);
            next_status = now + settings.status_interval;
        }
        auto wake = next_status;
        if (!service_attached)
            wake = std::min(wake, next_attempt);
        bool publish_now;
        {
            std::unique_lock lock(mutex);
            main_loop.idle();
            events.wait_until(lock, wake, [&] { return stop_asked || status_due || unusable; });
            main_loop.busy();
            if (stop_asked)
                break;
            if (unusable) {
                log(LOG_ERR, "every broker refuses MQTT " +
                                 std::string(tarvik_mqtt::to_string(settings.mqtt.version)) + ": " +
                                 tarvik_text::printable(*unusable) + "; see --mqtt-version");
                status = exit_version_refused;
                break;
            }
            publish_now = status_due;
            status_due = false;
        }
        if (publish_now && broker->connected())
            publish_status(true);
    }

    clock::time_point began;
    {
        std::lock_guard lock(mutex);
        if (!stop_asked)
            stop_began = clock::now();
        began = stop_began;
        awaiting_acks = true;
    }
    const auto bound = began + settings.stop_timeout;
    release_channels();
    drain(bound - offline_share);
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    work.notify_all();
    publisher.join();
    if (broker->connected()) {
        publish_status(false);
        // The offline status is acknowledged before the connection ends, so
        // that the will is not needed.
        std::unique_lock lock(mutex);
        events.wait_until(lock, bound - disconnect_share, [&] { return in_flight.empty(); });
    }
    broker->stop(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(bound - clock::now(), clock::duration(std::chrono::milliseconds(100)))));
    const std::string summary = status_json(false);
    log(LOG_INFO, "stopped: " + summary);
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    events.notify_all();
    watcher.join();
    return status;
}

Bridge::Bridge(Settings settings) : state_(std::make_unique<State>(std::move(settings))) {}

Bridge::~Bridge() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->finished = true;
    }
    state_->work.notify_all();
    state_->events.notify_all();
    if (state_->publisher.joinable())
        state_->publisher.join();
    if (state_->watcher.joinable())
        state_->watcher.join();
}

int Bridge::run(int stop_fd, const std::function<void()> &started) {
    return state_->run(stop_fd, started);
}

Report Bridge::report() {
    return state_->report();
}

std::string Bridge::stalled_loop(std::chrono::nanoseconds interval) {
    return state_->stalled_loop(interval);
}

} // namespace tarvik_bridge
