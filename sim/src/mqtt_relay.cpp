#include "mqtt_relay.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace tarvik_sim {
namespace {

// A reader of just enough JSON for the classes message: objects, arrays,
// strings with their escapes, whole numbers; anything else fails.
class JsonReader {
  public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    bool consume(char c) {
        skip_blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        skip_blanks();
        return at_ < text_.size() && text_[at_] == c;
    }
    bool at_end() {
        skip_blanks();
        return at_ == text_.size();
    }

    std::optional<std::string> string() {
        if (!consume('"'))
            return std::nullopt;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ == text_.size())
                return std::nullopt;
            const char escaped = text_[at_++];
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
                out += escaped;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned code = 0;
                if (at_ + 4 > text_.size())
                    return std::nullopt;
                const auto [end, error] =
                    std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
                if (error != std::errc() || end != text_.data() + at_ + 4)
                    return std::nullopt;
                at_ += 4;
                append_utf8(out, code);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<int64_t> integer() {
        skip_blanks();
        int64_t value = 0;
        const auto [end, error] =
            std::from_chars(text_.data() + at_, text_.data() + text_.size(), value);
        if (error != std::errc())
            return std::nullopt;
        at_ = std::size_t(end - text_.data());
        return value;
    }

  private:
    // Surrogate halves stand for themselves; the bridge never writes them.
    static void append_utf8(std::string &out, unsigned code) {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xc0 | (code >> 6));
            out += char(0x80 | (code & 0x3f));
        } else {
            out += char(0xe0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3f));
            out += char(0x80 | (code & 0x3f));
        }
    }
    void skip_blanks() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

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

std::optional<std::vector<std::pair<int32_t, std::string>>>
parse_classes_json(std::string_view json) {
    JsonReader reader(json);
    std::vector<std::pair<int32_t, std::string>> table;
    bool have_classes = false;
    if (!reader.consume('{'))
        return std::nullopt;
    while (!reader.peek('}')) {
        const std::optional<std::string> key = reader.string();
        if (!key || !reader.consume(':'))
            return std::nullopt;
        if (*key == "channel") {
            if (!reader.integer())
                return std::nullopt;
        } else if (*key == "classes") {
            if (!reader.consume('['))
                return std::nullopt;
            while (!reader.peek(']')) {
                std::optional<int64_t> id;
                std::optional<std::string> name;
                if (!reader.consume('{'))
                    return std::nullopt;
                while (!reader.peek('}')) {
                    const std::optional<std::string> field = reader.string();
                    if (!field || !reader.consume(':'))
                        return std::nullopt;
                    if (*field == "id")
                        id = reader.integer();
                    else if (*field == "name")
                        name = reader.string();
                    else
                        return std::nullopt;
                    if (!reader.consume(','))
                        break;
                }
                if (!reader.consume('}') || !id || !name || *id < INT32_MIN || *id > INT32_MAX)
                    return std::nullopt;
                table.emplace_back(int32_t(*id), std::move(*name));
                if (!reader.consume(','))
                    break;
            }
            if (!reader.consume(']'))
                return std::nullopt;
            have_classes = true;
        } else {
            return std::nullopt;
        }
        if (!reader.consume(','))
            break;
    }
    if (!reader.consume('}') || !reader.at_end() || !have_classes)
        return std::nullopt;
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
            auto table =
                parse_classes_json(std::string_view(reinterpret_cast<const char *>(data), size));
            if (table)
                state->on_classes(std::move(*table));
            else
                state->log("ignored a classes message on " + topic_name +
                           " that is not a classification table");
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
