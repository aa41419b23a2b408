#include "mqtt_relay.hpp"

#include "json.hpp"

#include <atomic>
#include <charconv>
#include <stdexcept>

namespace tarvik_sim {
namespace {

bool plain_level(std::string_view level) {
    return !level.empty() && level.find_first_of("+#") == std::string_view::npos;
}

} // namespace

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
    if (channel_text.empty() || error != std::errc() ||
        end != channel_text.data() + channel_text.size() || channel < 0)
        throw refuse("the level before /scene is a channel number");
    std::size_t levels = 0;
    for (std::size_t begin = 0; begin <= device_path.size(); ++levels) {
        const std::size_t next = std::min(device_path.find('/', begin), device_path.size());
        if (!plain_level(device_path.substr(begin, next - begin)))
            throw refuse("its levels are plain names, without + or #");
        begin = next + 1;
    }
    if (levels < 2)
        throw refuse("it is PREFIX/DEVICE/CHANNEL/scene");
    return {std::string(topic), std::string(base) + "/classes", channel};
}

std::vector<std::pair<int32_t, std::string>> parse_classes_json(std::string_view json) {
    using tarvik_json::Value;
    const Value document = tarvik_json::parse(json);
    const auto refuse = [](const std::string &why) {
        return std::invalid_argument("not a classification table: " + why);
    };
    if (document.kind != Value::Kind::object)
        throw refuse("not an object");
    for (const auto &[key, value] : document.members)
        if (key != "channel" && key != "classes")
            throw refuse("an unknown member \"" + key + "\"");
    if (document.has("channel") && !document["channel"].whole())
        throw refuse("the channel is not a whole number");
    if (!document.has("classes") || document["classes"].kind != Value::Kind::array)
        throw refuse("no array \"classes\"");
    std::vector<std::pair<int32_t, std::string>> table;
    for (const Value &entry : document["classes"].items) {
        if (entry.kind != Value::Kind::object || entry.members.size() != 2 || !entry.has("id") ||
            !entry.has("name"))
            throw refuse("an entry is not {\"id\":N,\"name\":S}");
        const std::optional<int64_t> id = entry["id"].whole();
        if (!id || *id < INT32_MIN || *id > INT32_MAX)
            throw refuse("an id is not a 32-bit whole number");
        if (entry["name"].kind != Value::Kind::string)
            throw refuse("a name is not a string");
        table.emplace_back(int32_t(*id), entry["name"].text);
    }
    return table;
}

struct MqttRelay::State {
    RelayTopic topic;
    std::shared_ptr<Feed> feed;
    ClassesHandler on_classes;
    LogHandler log;
    std::atomic<uint64_t> received{0};
};

MqttRelay::MqttRelay(tarvik_mqtt::Settings settings, RelayTopic topic, int qos,
                     std::shared_ptr<Feed> feed, ClassesHandler on_classes, LogHandler log)
    : state_(std::make_shared<State>()) {
    state_->topic = std::move(topic);
    state_->feed = std::move(feed);
    state_->on_classes = std::move(on_classes);
    state_->log = std::move(log);
    tarvik_mqtt::Handlers handlers;
    State *state = state_.get();
    handlers.connected = [state, settings](bool) {
        state->log("connected to " + tarvik_mqtt::to_string(settings.broker));
    };
    handlers.disconnected = [state, settings](const std::string &why) {
        state->log("broker " + tarvik_mqtt::to_string(settings.broker) + ": " + why +
                   "; trying again");
    };
    handlers.log = [state](const std::string &line) { state->log("broker: " + line); };
    handlers.message = [state](const std::string &topic_name, const uint8_t *data, std::size_t size,
                               const mosquitto_property *) {
        if (topic_name == state->topic.scene) {
            try {
                state->feed->push(std::vector<uint8_t>(data, data + size));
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
            state->on_classes(std::move(table));
        }
    };
    connection_ =
        std::make_unique<tarvik_mqtt::Connection>(std::move(settings), std::move(handlers));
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
