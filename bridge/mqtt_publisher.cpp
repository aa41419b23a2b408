#include "publisher.hpp"

#include "tarvik_mqtt/connection.hpp"
#include "tarvik_mqtt/scene_header.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace tarvik_bridge {
namespace {

class MqttPublisher final : public Publisher {
  public:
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
        const int qos = message.scene ? qos_ : 1;
        tarvik_mqtt::Properties properties;
        const void *data = message.data;
        std::size_t size = message.size;
        std::vector<uint8_t> headed;
        if (message.content_type)
            properties.add_content_type(message.content_type);
        if (message.scene) {
            const SceneFields &scene = *message.scene;
            if (v5_) {
                properties.add_content_type("application/octet-stream");
                properties.add_user("data-format", std::to_string(scene.data_format));
                properties.add_user("sequence", std::to_string(scene.sequence));
                properties.add_user("arrival-ns", std::to_string(scene.arrival_ns));
            } else {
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
            connection_->publish(message.topic, data, size, qos, message.retain, &properties, &mid);
        if (result == tarvik_mqtt::ok)
            return {Outcome::taken, uint64_t(mid), ""};
        if (result == tarvik_mqtt::no_connection)
            return {Outcome::away, 0, tarvik_mqtt::to_string(result)};
        return {Outcome::failed, 0, tarvik_mqtt::to_string(result)};
    }

  private:
    const int qos_;
    const bool v5_;
    const Events events_;
    std::unique_ptr<tarvik_mqtt::Connection> connection_;
};

} // namespace

std::unique_ptr<Publisher> make_mqtt_publisher(tarvik_mqtt::Settings settings, int qos,
                                               Publisher::Events events) {
    return std::make_unique<MqttPublisher>(std::move(settings), qos, std::move(events));
}

} // namespace tarvik_bridge
