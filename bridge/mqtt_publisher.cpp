/*
 * Publishes the bridge's messages over one MQTT connection and turns the connection's events into
 * those of the Publisher interface. On the way out, publish() attaches a scene's numbers as MQTT 5
 * user properties or as a binary header before the payload, and sorts the result into taken, away
 * or failed. On the way back, handlers set in the constructor forward to the caller's events, each
 * tested first because it may be unset. The connection's message id serves as the ticket that
 * joins a publish to its acknowledgement.
 */
#include "publisher.hpp"

#include "tarvik_mqtt/connection.hpp"
#include "tarvik_mqtt/scene_header.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_bridge {
namespace {

class MqttPublisher final : public Publisher {
  public:
    // The handlers capture `this`, so the object has to stay where it was built.
    // `settings.version` is read in the initializer list, before `settings` is moved into the
    // connection.
    MqttPublisher(tarvik_mqtt::Settings settings, int qos, Events events)
        : qos_(qos), v5_(settings.version == tarvik_mqtt::Version::v5), events_(std::move(events)) {
        tarvik_mqtt::Handlers handlers;
        handlers.connected = [this](bool) {
            if (events_.connected)
                events_.connected();
        };
        handlers.disconnected = [this](const std::string &why) {
            if (events_.lost)
                events_.lost(why);
        };
        handlers.published = [this](int mid, int reason) {
            // MQTT 5 reason codes from 0x80 up are failures. 0x10 (no matching subscribers) thus
            // counts as stored, while 0x87 (not authorized) is logged and reported as not stored.
            // lost_reason is kept out of the log, as it is no refusal by the broker.
            const bool stored = reason < 0x80;
            if (reason >= 0x80 && reason != tarvik_mqtt::lost_reason && events_.log)
                events_.log("the broker refused a message (reason " + std::to_string(reason) + ")");
            if (events_.acknowledged)
                events_.acknowledged(uint64_t(mid), stored);
        };
        handlers.log = [this](const std::string &line) {
            if (events_.log)
                events_.log("broker: " + line);
        };
        handlers.unusable = [this](const std::string &why) {
            if (events_.unusable)
                events_.unusable(why);
        };
        connection_ =
            std::make_unique<tarvik_mqtt::Connection>(std::move(settings), std::move(handlers));
    }

    void start() override { connection_->start(); }
    void stop(std::chrono::milliseconds timeout) override { connection_->stop(timeout); }
    bool connected() const override { return connection_->connected(); }
    std::string endpoint() const override {
        return tarvik_mqtt::to_string(connection_->broker_in_use());
    }

    Sent publish(const Outgoing &message) override {
        // The configured quality of service holds for scene messages only; whatever else is
        // published goes with 1.
        const int qos = message.scene ? qos_ : 1;
        const void *data = message.data;
        std::size_t size = message.size;
        // Declared out here because `data` may point into it until the connection's publish() has
        // been called.
        std::vector<uint8_t> headed;
        const tarvik_mqtt::WireProperties *sent = nullptr;
        // On the stack, from the copy of the scene's fixed property: a scene
        // message allocates nothing here.
        tarvik_mqtt::WireProperties properties;
        if (message.content_type) {
            properties.add_content_type(message.content_type);
            sent = &properties;
        }
        if (message.scene) {
            const SceneFields &scene = *message.scene;
            if (v5_) {
                // Replaces whatever was added above, so it has to come before the numbers are
                // added.
                properties = scene_properties_;
                add_number(properties, "data-format", scene.data_format);
                add_number(properties, "sequence", scene.sequence);
                add_number(properties, "arrival-ns", scene.arrival_ns);
                sent = &properties;
            } else {
                // MQTT 3.1.1 has no user properties, so the payload is copied behind a fixed-size
                // header and `size` grows by scene_header_size.
                headed.resize(tarvik_mqtt::scene_header_size + size);
                tarvik_mqtt::write_scene_header(
                    headed.data(), {scene.data_format, scene.sequence, scene.arrival_ns});
                std::memcpy(headed.data() + tarvik_mqtt::scene_header_size, data, size);
                data = headed.data();
                size = headed.size();
            }
        }
        int mid = 0;
        const tarvik_mqtt::Result result =
            connection_->publish(message.topic, data, size, qos, message.retain, sent, &mid);
        if (result == tarvik_mqtt::ok)
            return {Outcome::taken, uint64_t(mid), ""};
        // Kept apart from the other errors so that the caller can tell a missing connection from a
        // message that failed.
        if (result == tarvik_mqtt::no_connection)
            return {Outcome::away, 0, tarvik_mqtt::to_string(result)};
        return {Outcome::failed, 0, tarvik_mqtt::to_string(result)};
    }

  private:
    // In decimal, as the scene's user properties carry their numbers.
    template <typename Number>
    static void add_number(tarvik_mqtt::WireProperties &properties, const char *name,
                           Number value) {
        // The longest 64-bit number takes 20 characters, sign included, so to_chars() has room. It
        // writes no terminating zero, hence the explicit length below.
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, value);
        properties.add_user(name, std::string_view(digits, std::size_t(written.ptr - digits)));
    }

    static tarvik_mqtt::WireProperties make_scene_properties() {
        tarvik_mqtt::WireProperties properties;
        properties.add_content_type("application/octet-stream");
        return properties;
    }

    const int qos_;
    const bool v5_;
    // What every scene message carries before its own numbers.
    const tarvik_mqtt::WireProperties scene_properties_ = make_scene_properties();
    const Events events_;
    // Declared last, so it is destroyed first, while the events_ that its handlers use still
    // exists.
    std::unique_ptr<tarvik_mqtt::Connection> connection_;
};

} // namespace

std::unique_ptr<Publisher> make_mqtt_publisher(tarvik_mqtt::Settings settings, int qos,
                                               Publisher::Events events) {
    return std::make_unique<MqttPublisher>(std::move(settings), qos, std::move(events));
}

} // namespace tarvik_bridge
