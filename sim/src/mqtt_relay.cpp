/*
 * Turns an MQTT subscription into input for the simulated provider. A scene topic is parsed into
 * the topics of its classes and status, and the constructor subscribes to all three; a single
 * message handler then sorts what arrives by topic name. Scene messages are pushed into the feed,
 * tables and state changes go to the caller's handlers, and a message that cannot be used is
 * logged and dropped. The handlers share one State, which is complete before start() lets the
 * connection run.
 */
#include "mqtt_relay.hpp"

#include "class_names.hpp"
#include "tarvik_mqtt/scene_header.hpp"
#include "tarvik_sim/provider.hpp"
#include <tarvik_json/json.hpp>
#include <tarvik_text/printable.hpp>

#include <atomic>
#include <charconv>
#include <stdexcept>

namespace tarvik_sim {
namespace {

// What a packet of a message takes besides the message: the fixed header,
// the topic, the packet id, and the properties the bridge sends.
constexpr std::size_t packet_allowance = 4096;

// '+' and '#' are the MQTT wildcards; a topic with one of them could match several devices.
bool plain_level(std::string_view level) {
    return !level.empty() && level.find_first_of("+#") == std::string_view::npos;
}

} // namespace

// For example, "p/dev/0/scene" gives the classes topic "p/dev/0/classes", the status topic
// "p/dev/status" and channel 0. The status stands above the channel, as the channels of a device
// share it.
RelayTopic parse_relay_topic(std::string_view topic) {
    const auto refuse = [&](const char *why) {
        return std::invalid_argument("bad scene topic '" + std::string(topic) + "': " + why);
    };
    constexpr std::string_view leaf = "/scene";
    if (!topic.ends_with(leaf))
        throw refuse("it ends with /scene");
    const std::string_view base = topic.substr(0, topic.size() - leaf.size());
    const std::size_t slash = base.rfind('/');
    if (slash == std::string_view::npos)
        throw refuse("it is PREFIX/DEVICE/CHANNEL/scene");
    const std::string_view channel_text = base.substr(slash + 1);
    const std::string_view device_path = base.substr(0, slash);
    int32_t channel = -1;
    const auto [end, error] =
        std::from_chars(channel_text.data(), channel_text.data() + channel_text.size(), channel);
    // The number has to take up the whole level: from_chars stops at the "a" of "3a" without an
    // error, and it accepts "-1", so both are caught here, as is a number beyond 32 bits.
    if (channel_text.empty() || error != std::errc() ||
        end != channel_text.data() + channel_text.size() || channel < 0)
        throw refuse("the level before /scene is a channel number");
    std::size_t levels = 0;
    // The bound includes the size itself, so that a path ending in a slash, such as "p/", is
    // refused for its empty last level.
    for (std::size_t begin = 0; begin <= device_path.size(); ++levels) {
        const std::size_t next = std::min(device_path.find('/', begin), device_path.size());
        if (!plain_level(device_path.substr(begin, next - begin)))
            throw refuse("its levels are plain names, without + or #");
        begin = next + 1;
    }
    // At least one level for the prefix and one for the device: "dev/0/scene" has only one left
    // here.
    if (levels < 2)
        throw refuse("it is PREFIX/DEVICE/CHANNEL/scene");
    return {std::string(topic), std::string(base) + "/classes",
            std::string(device_path) + "/status", channel};
}

std::vector<std::pair<int32_t, std::string>> parse_classes_json(std::string_view json) {
    using tarvik_json::Value;
    const Value document = tarvik_json::parse(json);
    const auto refuse = [](const std::string &why) {
        return std::invalid_argument("not a classification table: " + why);
    };
    if (document.kind != Value::Kind::object)
        throw refuse("not an object");
    // An unknown member refuses the whole table, as does each fault found below; a table is never
    // returned in part.
    for (const auto &[key, value] : document.members)
        if (key != "channel" && key != "classes")
            throw refuse("an unknown member \"" + tarvik_text::printable(key) + "\"");
    // The channel may be missing, and only its type is checked: it is neither returned nor
    // compared with the channel of the topic.
    if (document.has("channel") && !document["channel"].whole())
        throw refuse("the channel is not a whole number");
    if (!document.has("classes") || document["classes"].kind != Value::Kind::array)
        throw refuse("no array \"classes\"");
    std::vector<std::pair<int32_t, std::string>> table;
    for (const Value &entry : document["classes"].items) {
        // Exactly two members with both names present leaves no room for an unknown one.
        if (entry.kind != Value::Kind::object || entry.members.size() != 2 || !entry.has("id") ||
            !entry.has("name"))
            throw refuse("an entry is not {\"id\":N,\"name\":S}");
        const std::optional<int64_t> id = entry["id"].whole();
        // Checked before the cast to int32_t below, which would silently turn a larger id into
        // another.
        if (!id || *id < INT32_MIN || *id > INT32_MAX)
            throw refuse("an id is not a 32-bit whole number");
        if (entry["name"].kind != Value::Kind::string)
            throw refuse("a name is not a string");
        if (const std::string fault = class_name_fault(entry["name"].text); !fault.empty())
            throw refuse("the name of class " + std::to_string(*id) + " " + fault);
        table.emplace_back(int32_t(*id), entry["name"].text);
    }
    // Measured as the reply that would carry it, so that a table too large is refused before
    // on_classes sees it.
    if (const std::size_t size = classifications_reply_size(table); size > largest_reply_body)
        throw refuse("it takes " + std::to_string(size) + " bytes, more than a bus reply carries");
    return table;
}

// Filled in by the constructor; once the connection runs, the handlers change only `received`,
// `online` and what the feed holds.
struct MqttRelay::State {
    RelayTopic topic;
    bool headed = false; // scene messages begin with the metadata header
    std::shared_ptr<Feed> feed;
    ClassesHandler on_classes;
    DeviceHandler on_device;
    LogHandler log;
    std::size_t max_message = 0;
    std::atomic<uint64_t> received{0};
    bool online = true; // on the connection's thread only
    // Set before start(), so before any handler runs.
    const tarvik_mqtt::Connection *connection = nullptr;
};

MqttRelay::MqttRelay(tarvik_mqtt::Settings settings, RelayTopic topic, int qos,
                     std::shared_ptr<Feed> feed, ClassesHandler on_classes, DeviceHandler on_device,
                     LogHandler log, std::size_t max_message)
    : state_(std::make_shared<State>()) {
    state_->max_message = max_message;
    state_->topic = std::move(topic);
    // MQTT 3.1.1 has no user properties, so the metadata travels in front of the message. The
    // version is read here because `settings` is moved away below.
    state_->headed = settings.version == tarvik_mqtt::Version::v3_1_1;
    state_->feed = std::move(feed);
    state_->on_classes = std::move(on_classes);
    state_->on_device = std::move(on_device);
    state_->log = std::move(log);
    tarvik_mqtt::Handlers handlers;
    // A raw pointer is enough for the handlers: connection_ is declared after state_ and so is
    // destroyed before it.
    State *state = state_.get();
    handlers.connected = [state](bool) {
        state->log("connected to " + tarvik_mqtt::to_string(state->connection->broker_in_use()));
    };
    handlers.disconnected = [state](const std::string &why) {
        state->log("broker " + tarvik_mqtt::to_string(state->connection->broker_in_use()) + ": " +
                   tarvik_text::printable(why) + "; trying again");
    };
    handlers.log = [state](const std::string &line) {
        state->log("broker: " + tarvik_text::printable(line));
    };
    handlers.skipped = [state](const std::string &topic_name, std::size_t size) {
        state->log("ignored a message of " + std::to_string(size) + " bytes on " +
                   tarvik_text::printable(topic_name) + ": more than --max-message " +
                   std::to_string(state->max_message));
    };
    handlers.message = [state](const std::string &topic_name, const uint8_t *data, std::size_t size,
                               const tarvik_mqtt::Properties &) {
        // The packet limit set below leaves packet_allowance for the topic and properties, so a
        // message somewhat over max_message can still arrive and is caught here.
        if ((topic_name == state->topic.scene || topic_name == state->topic.classes ||
             topic_name == state->topic.status) &&
            size > state->max_message) {
            state->log("ignored a message of " + std::to_string(size) + " bytes on " + topic_name +
                       ": more than --max-message " + std::to_string(state->max_message));
            return;
        }
        if (topic_name == state->topic.scene) {
            try {
                // Stays 0 when there is no header, and the whole payload is the message.
                std::size_t skip = 0;
                if (state->headed) {
                    tarvik_mqtt::SceneMetadata metadata;
                    skip = tarvik_mqtt::read_scene_header(data, size, metadata);
                }
                state->feed->push(std::vector<uint8_t>(data + skip, data + size));
                // Counted after the push, so that a message refused by the header reader or by the
                // feed is not in received().
                ++state->received;
            } catch (const std::exception &error) {
                state->log("ignored a scene message of " + std::to_string(size) +
                           " bytes: " + error.what());
            }
        } else if (topic_name == state->topic.classes) {
            std::vector<std::pair<int32_t, std::string>> table;
            try {
                table = parse_classes_json(
                    std::string_view(reinterpret_cast<const char *>(data), size));
            } catch (const std::exception &error) {
                state->log("ignored a classes message on " + topic_name + ": " + error.what());
                return;
            }
            state->log("serving the table of " + std::to_string(table.size()) + " classes from " +
                       topic_name);
            // Called outside the try, so that an error of the handler is not logged as a bad
            // table.
            state->on_classes(std::move(table));
        } else if (topic_name == state->topic.status) {
            bool online;
            try {
                const tarvik_json::Value status = tarvik_json::parse(
                    std::string_view(reinterpret_cast<const char *>(data), size));
                const std::string &text = status["state"].text;
                if (text != "online" && text != "offline")
                    throw std::invalid_argument("a state that is neither online nor offline");
                online = text == "online";
            } catch (const std::exception &error) {
                state->log("ignored a status message on " + topic_name + ": " + error.what());
                return;
            }
            // Only a change is passed on. As `online` starts true, a first "online" does nothing,
            // while a first "offline" reaches on_device.
            if (online == state->online)
                return;
            state->online = online;
            state->log(std::string("the device is ") + (online ? "online" : "offline") +
                       (online ? "; serving its streams again" : "; its streams end"));
            state->on_device(online);
        }
    };
    // A larger message is never read: an MQTT 5 broker is told so and keeps
    // it, and one of MQTT 3.1.1 sends it to be skipped as it arrives.
    settings.max_packet_size = max_message + packet_allowance;
    connection_ =
        std::make_unique<tarvik_mqtt::Connection>(std::move(settings), std::move(handlers));
    state_->connection = connection_.get();
    // The status is asked for at QoS 1 whatever `qos` says.
    connection_->subscribe(state_->topic.status, 1);
    connection_->subscribe(state_->topic.classes, qos);
    connection_->subscribe(state_->topic.scene, qos);
}

void MqttRelay::start() {
    connection_->start();
}

void MqttRelay::stop() {
    connection_->stop();
}

uint64_t MqttRelay::received() const {
    return state_->received;
}

} // namespace tarvik_sim
