#include "mosquitto.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <tarvik_posix/descriptor.hpp>

namespace harness {
namespace {

using namespace std::chrono_literals;

void run(const std::vector<std::string> &argv) {
    Child child(argv);
    const int status = child.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl failed: " + child.errors());
}

void make_ca(const std::string &stem, const std::string &name) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", stem + ".key", "-out", stem + ".crt", "-subj", "/CN=" + name, "-days",
         "2"});
}

// A loopback address with a port, for bind() and connect().
struct Loopback {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family() const { return storage.ss_family; }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
};

Loopback loopback(const std::string &address, uint16_t port) {
    Loopback made;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&made.storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&made.storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        made.size = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        made.size = sizeof *v6;
    } else {
        throw std::invalid_argument("not an address: " + address);
    }
    return made;
}

// A socket bound to the port on `address` and not listening, so that a
// connection there is refused; none, and `error`, when another socket has the
// port or the machine lacks the address.
tarvik_posix::Descriptor closed_port(const std::string &address, uint16_t port, int &error) {
    Loopback at = loopback(address, port);
    tarvik_posix::Descriptor closed(socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (closed && bind(closed.get(), at.get(), at.size) == 0)
        return closed;
    error = errno;
    return {};
}

} // namespace

ReservedPort::ReservedPort(const std::string &address) {
    Loopback at = loopback(address, 0);
    socket_ = tarvik_posix::Descriptor(socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int reuse = 1;
    if (!socket_ || setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0 ||
        bind(socket_.get(), at.get(), at.size) < 0 ||
        getsockname(socket_.get(), at.get(), &at.size) < 0)
        throw std::system_error(errno, std::generic_category(), "a free port on " + address);
    port_ = at.family() == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(at.get())->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6 *>(at.get())->sin6_port);
}

bool accepts(uint16_t port, const std::string &address) {
    Loopback at = loopback(address, port);
    tarvik_posix::Descriptor probe(socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe && connect(probe.get(), at.get(), at.size) == 0;
}

Certificates make_certificates(const std::string &folder, const std::string &names) {
    Certificates files{folder + "/ca.crt", folder + "/other-ca.crt", folder + "/server.crt",
                       folder + "/server.key"};
    make_ca(folder + "/ca", "tarvik test CA");
    make_ca(folder + "/other-ca", "tarvik other CA");
    std::ofstream(folder + "/server.ext") << "subjectAltName=" << names << "\n";
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", files.server_key, "-out", folder + "/server.csr", "-subj",
         "/CN=tarvik test broker"});
    run({"openssl", "x509", "-req", "-in", folder + "/server.csr", "-CA", files.ca, "-CAkey",
         folder + "/ca.key", "-CAcreateserial", "-out", files.server_cert, "-days", "2", "-extfile",
         folder + "/server.ext"});
    return files;
}

Broker::Broker(BrokerOptions options) : options_(std::move(options)) {
    folder_ = process::make_scratch_folder("broker");
    try {
        const std::string other = options_.address == "::1" ? "127.0.0.1" : "::1";
        // A port free on both: taken on the other address, it would be
        // another server's there.
        for (int tries = 1;; ++tries) {
            port_.emplace(options_.address);
            int error = 0;
            closed_twin_ = closed_port(other, port(), error);
            // Without the other address on the machine, nobody listens there.
            if (closed_twin_ || error == EADDRNOTAVAIL || error == EAFNOSUPPORT)
                break;
            if (tries == 20)
                throw std::system_error(error, std::generic_category(),
                                        "no port free on both loopback addresses");
        }
        std::ofstream config(folder_ + "/mosquitto.conf");
        // Started as root, mosquitto would become the user "mosquitto", who
        // cannot read this folder.
        passwd user{};
        passwd *found = nullptr;
        std::vector<char> names(std::size_t{16} * 1024);
        if (getpwuid_r(getuid(), &user, names.data(), names.size(), &found) != 0 || !found)
            throw std::runtime_error("the test runs as a user without a name");
        config << "user " << user.pw_name << "\n"
               << "per_listener_settings false\n"
               << "log_dest file " << folder_ << "/mosquitto.log\n"
               << "log_type error\nlog_type warning\nlog_type notice\n"
               << "max_queued_messages 0\n"
               << "listener " << port() << " " << options_.address << "\n";
        if (options_.tls) {
            certificates_ = make_certificates(folder_, options_.certified_names.empty()
                                                           ? "IP:" + options_.address
                                                           : options_.certified_names);
            config << "cafile " << certificates_.ca << "\ncertfile " << certificates_.server_cert
                   << "\nkeyfile " << certificates_.server_key << "\n";
        }
        if (options_.passwords) {
            run({"mosquitto_passwd", "-b", "-c", folder_ + "/passwords", "device",
                 options_.password});
            config << "allow_anonymous false\npassword_file " << folder_ << "/passwords\n";
        } else {
            config << "allow_anonymous true\n";
        }
        if (options_.persistence)
            config << "persistence true\npersistence_location " << folder_ << "/\n";
        config.close();
        start();
    } catch (...) {
        std::filesystem::remove_all(folder_);
        throw;
    }
}

Broker::~Broker() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void Broker::start() {
    if (process_)
        return;
    process_ = std::make_unique<Child>(
        std::vector<std::string>{TARVIK_MOSQUITTO_PATH, "-c", folder_ + "/mosquitto.conf"});
    if (!eventually([&] { return accepts(port(), options_.address); }, 10s)) {
        std::ifstream log(folder_ + "/mosquitto.log");
        const std::string text((std::istreambuf_iterator<char>(log)), {});
        process_.reset();
        throw std::runtime_error("mosquitto did not start on port " + std::to_string(port()) +
                                 ": " + text);
    }
}

void Broker::stop() {
    if (!process_)
        return;
    process_->signal(SIGTERM);
    process_->wait();
    process_.reset();
}

void Broker::kill() {
    if (!process_)
        return;
    process_->signal(SIGKILL);
    process_->wait();
    process_.reset();
}

void Broker::freeze() {
    if (process_)
        process_->signal(SIGSTOP);
}

void Broker::thaw() {
    if (process_)
        process_->signal(SIGCONT);
}

std::string Broker::url(const std::string &host) const {
    const std::string &name = host.empty() ? options_.address : host;
    const bool v6 = name.find(':') != std::string::npos;
    return std::string(options_.tls ? "mqtts" : "mqtt") + "://" + (v6 ? "[" + name + "]" : name) +
           ":" + std::to_string(port());
}

std::string Broker::password_file(const std::string &text) const {
    static int made = 0;
    std::string path = folder_ + "/password-" + std::to_string(++made);
    std::ofstream(path) << text << "\n";
    chmod(path.c_str(), 0600);
    return path;
}

tarvik_mqtt::Settings client_settings(const Broker &broker, std::string client_id,
                                      uint32_t session_expiry_seconds) {
    tarvik_mqtt::Settings settings;
    settings.broker = tarvik_mqtt::parse_broker_url(broker.url());
    settings.client_id = std::move(client_id);
    settings.session_expiry_seconds = session_expiry_seconds;
    if (broker.options().tls)
        settings.cafile = broker.certificates().ca;
    if (broker.options().passwords) {
        settings.username = "device";
        settings.password = broker.options().password;
    }
    return settings;
}

Subscriber::Subscriber(const Broker &broker, const std::string &topic,
                       uint32_t session_expiry_seconds, std::string client_id)
    : Subscriber(client_settings(broker, std::move(client_id), session_expiry_seconds), topic) {}

Subscriber::Subscriber(tarvik_mqtt::Settings settings, const std::string &topic) {
    settings.reconnect_min = 100ms;
    settings.reconnect_max = 500ms;
    tarvik_mqtt::Handlers handlers;
    handlers.message = [this](const std::string &topic_name, const uint8_t *data, std::size_t size,
                              const tarvik_mqtt::Properties &properties) {
        Received received{topic_name, std::vector<uint8_t>(data, data + size),
                          tarvik_mqtt::user_property(properties, "data-format"),
                          tarvik_mqtt::user_property(properties, "sequence")};
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(received));
        }
        changed_.notify_all();
    };
    // A kept session keeps the subscription: the broker acknowledges none.
    handlers.connected = [this](bool session_present) {
        if (session_present) {
            std::lock_guard lock(mutex_);
            subscription_ = Subscription::in_place;
        }
        changed_.notify_all();
    };
    handlers.subscribed = [this](bool granted) {
        {
            std::lock_guard lock(mutex_);
            subscription_ = granted ? Subscription::in_place : Subscription::refused;
        }
        changed_.notify_all();
    };
    connection_ = std::make_unique<tarvik_mqtt::Connection>(std::move(settings), handlers);
    connection_->subscribe(topic, 1);
    connection_->start();
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [this] { return subscription_ != Subscription::pending; }))
        throw std::runtime_error("the test subscriber's subscription to " + topic +
                                 " was not answered by " +
                                 tarvik_mqtt::to_string(connection_->settings().broker));
    if (subscription_ == Subscription::refused)
        throw std::runtime_error("the broker refused the test subscriber's " + topic);
}

Subscriber::~Subscriber() {
    connection_->stop();
}

std::vector<Received> Subscriber::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

bool Subscriber::wait_for(const std::function<bool(const std::vector<Received> &)> &done,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

std::string bridge_program() {
    return TARVIK_BRIDGE_PATH;
}

} // namespace harness
