// The simulator as a system service, on a bus daemon that applies the stock
// system bus policy (deny by default) with or without the service's policy
// files, and a client that runs as the unprivileged user nobody.
#include "harness.hpp"
#include "mosquitto.hpp"

#include <systemd/sd-bus.h>
#include <tarvik.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char *stock_system_config = "/usr/share/dbus-1/system.conf";
constexpr const char *scene_interface = "com.ostrel.Plenvora1.Scene";

struct Service {
    const char *option; // tarvik-sim --service
    const char *name;
    const char *path;
    const char *policy_file;
    bool use_quastel; // how a client of the library addresses it
};

const Service plenvora{"plenvora", "com.ostrel.Plenvora1", "/com/ostrel/Plenvora1",
                       "com.ostrel.Plenvora1.conf", false};
const Service quastel{"quastel", "com.ostrel.Quastel1", "/com/ostrel/Quastel1",
                      "com.ostrel.Quastel1.conf", true};

void PrintTo(const Service &service, std::ostream *out) {
    *out << service.name;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The <policy> elements of the machine's stock system bus configuration,
// without its listening address, its user, its service helper and the
// folders of installed policies: what a system bus allows before any service
// punches a hole into it.
std::string stock_policies() {
    const std::string stock =
        std::regex_replace(read_file(stock_system_config), std::regex("<!--[\\s\\S]*?-->"), "");
    const std::regex policy("<policy[\\s>][\\s\\S]*?</policy>");
    std::string policies;
    for (auto match = std::sregex_iterator(stock.begin(), stock.end(), policy);
         match != std::sregex_iterator(); ++match)
        policies += match->str() + "\n";
    if (policies.find("<deny own=\"*\"/>") == std::string::npos ||
        policies.find("<deny send_type=\"method_call\"/>") == std::string::npos)
        throw std::runtime_error(std::string(stock_system_config) +
                                 " does not deny owning and calling by default");
    return policies;
}

struct User {
    uid_t uid;
    gid_t gid;
};

// A bus daemon of type system on a socket in a folder of its own that every
// user can reach, with the stock policy and the service's policy files, or
// without them.
class StockBus {
  public:
    explicit StockBus(bool with_service_policy) {
        char folder[] = "/tmp/tarvik-stock-bus-XXXXXX";
        if (!::mkdtemp(folder))
            throw std::runtime_error("mkdtemp failed");
        folder_ = folder;
        try {
            start(with_service_policy);
        } catch (...) {
            std::filesystem::remove_all(folder_);
            throw;
        }
    }
    ~StockBus() {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    StockBus(const StockBus &) = delete;
    StockBus &operator=(const StockBus &) = delete;

    const std::string &address() const { return address_; }

  private:
    void start(bool with_service_policy) {
        if (::chmod(folder_.c_str(), 0755) < 0)
            throw std::runtime_error("cannot open " + folder_ + " to other users");
        address_ = "unix:path=" + folder_ + "/bus";
        std::ofstream config(folder_ + "/bus.conf");
        config
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << address_
            << R"(</listen>
  <auth>EXTERNAL</auth>
)" << stock_policies();
        if (with_service_policy)
            for (const char *file : {plenvora.policy_file, quastel.policy_file})
                config << "  <include>" << TARVIK_SERVICE_DIR << "/" << file << "</include>\n";
        config << "</busconfig>\n";
        config.close();
        if (!config)
            throw std::runtime_error("cannot write " + folder_ + "/bus.conf");
        daemon_ = std::make_unique<harness::Child>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + folder_ + "/bus.conf",
                                     "--nofork", "--nopidfile", "--print-address"});
        if (!daemon_->wait_for_output(address_))
            throw std::runtime_error("dbus-daemon did not start: " + daemon_->errors());
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }

    std::string folder_;
    std::string address_;
    std::unique_ptr<harness::Child> daemon_;
};

// The arguments that make setpriv(1) run a program as `user`.
std::vector<std::string> as_user(const User &user, std::vector<std::string> argv) {
    std::vector<std::string> command{"setpriv", "--reuid=" + std::to_string(user.uid),
                                     "--regid=" + std::to_string(user.gid), "--clear-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// Runs `body` in a forked child that has dropped to `user`; returns its exit
// status, or -1 when it did not exit normally. The child reports what went
// wrong on stderr.
int run_as(const User &user, const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (::setgroups(0, nullptr) < 0 || ::setgid(user.gid) < 0 || ::setuid(user.uid) < 0) {
            std::perror("dropping to the unprivileged user");
            ::_exit(100);
        }
        const int status = body();
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Subscribes through the library and waits for a few messages.
int stream_a_few_messages(const Service &service) {
    struct Received {
        std::mutex mutex;
        std::condition_variable arrived;
        int count = 0;
    } received;
    if (service.use_quastel)
        ::setenv("RADAR_USE_QUASTEL", "1", 1);
    else
        ::unsetenv("RADAR_USE_QUASTEL");
    tarvik_t *tarvik = tarvik_create(-1, 3, &received);
    if (!tarvik)
        return 1;
    tarvik_set_on_sized_message_arrived_callback(tarvik, [](void *message, size_t, void *user) {
        std::free(message);
        auto &state = *static_cast<Received *>(user);
        std::lock_guard lock(state.mutex);
        ++state.count;
        state.arrived.notify_all();
    });
    const int subscribed = tarvik_subscribe(tarvik);
    if (subscribed != 0) {
        std::fprintf(stderr, "tarvik_subscribe as nobody: %d\n", subscribed);
        tarvik_delete(tarvik);
        return 2;
    }
    bool enough;
    {
        std::unique_lock lock(received.mutex);
        enough = received.arrived.wait_for(lock, 10s, [&] { return received.count >= 5; });
    }
    tarvik_unsubscribe(tarvik);
    tarvik_delete(tarvik);
    if (!enough) {
        std::fprintf(stderr, "fewer than 5 messages arrived as nobody\n");
        return 3;
    }
    return 0;
}

class ServiceTest : public ::testing::TestWithParam<Service> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "runs as root only: it switches to the unprivileged user nobody for "
                            "the client, and only root can";
        const passwd *entry = ::getpwnam("nobody");
        if (!entry)
            GTEST_SKIP() << "this machine has no user nobody to run the client as";
        nobody = {entry->pw_uid, entry->pw_gid};
    }

    std::vector<std::string> simulator(const Service &service) const {
        return {harness::sim_program(),
                "--service",
                service.option,
                "--channels",
                "7",
                "--rate",
                "200"};
    }

    User nobody{};
};

TEST_P(ServiceTest, OwnsItsNameAndStreamsToAnUnprivilegedClient) {
    const Service &service = GetParam();
    StockBus bus(true);
    harness::Child provider(simulator(service));
    ASSERT_TRUE(provider.wait_for_output("ready")) << provider.errors();

    EXPECT_EQ(run_as(nobody, [&] { return stream_a_few_messages(service); }), 0);
    EXPECT_NE(provider.errors().find("GetSupportedChannels -> [7]"), std::string::npos)
        << provider.errors();
    EXPECT_NE(provider.errors().find("SubscribeSocket data_format=3 channel=7"), std::string::npos)
        << provider.errors();
}

// What the simulator met on a stock system bus before the policy was shipped.
TEST_P(ServiceTest, CannotOwnItsNameWithoutThePolicy) {
    const Service &service = GetParam();
    StockBus bus(false);
    harness::Child provider(simulator(service));
    const int status = provider.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(
        provider.errors().find(std::string("Cannot own ") + service.name + ": Permission denied"),
        std::string::npos)
        << provider.errors();
    EXPECT_EQ(provider.output().find("ready"), std::string::npos);
}

// The policy names the service's user (and root), not every user.
TEST_P(ServiceTest, RefusesTheNameToOtherUsers) {
    const Service &service = GetParam();
    StockBus bus(true);
    const int status = run_as(nobody, [&] {
        sd_bus *connection = nullptr;
        if (sd_bus_open_system(&connection) < 0)
            return 10;
        const int r = sd_bus_request_name(connection, service.name, 0);
        sd_bus_flush_close_unref(connection);
        if (r != -EACCES)
            std::fprintf(stderr, "nobody requested %s: %d\n", service.name, r);
        return r == -EACCES ? 0 : 11;
    });
    EXPECT_EQ(status, 0);
}

// What an unprivileged client may call at the service: the scene interface
// and the standard ones, and nothing else.
TEST_P(ServiceTest, LetsEveryoneCallTheSceneAndStandardInterfacesOnly) {
    const Service &service = GetParam();
    StockBus bus(true);
    harness::Child provider(simulator(service));
    ASSERT_TRUE(provider.wait_for_output("ready")) << provider.errors();

    struct Call {
        const char *interface;
        const char *member;
        const char *signature;
        const char *error; // nullptr: answered
    };
    const Call calls[] = {
        {scene_interface, "GetSupportedChannels", "", nullptr},
        {scene_interface, "UnsubscribeSocket", "i", "com.ostrel.Plenvora1.SessionNotFound"},
        {"org.freedesktop.DBus.Peer", "Ping", "", nullptr},
        {"org.freedesktop.DBus.Introspectable", "Introspect", "", nullptr},
        {"org.freedesktop.DBus.Properties", "GetAll", "s",
         "org.freedesktop.DBus.Error.UnknownInterface"},
        {"com.ostrel.Plenvora1.Maintenance", "Reset", "",
         "org.freedesktop.DBus.Error.AccessDenied"},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(std::string(call.interface) + "." + call.member);
        const int status = run_as(nobody, [&] {
            sd_bus *connection = nullptr;
            if (sd_bus_open_system(&connection) < 0)
                return 10;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message *reply = nullptr;
            int r;
            if (call.signature[0] == 'i')
                r = sd_bus_call_method(connection, service.name, service.path, call.interface,
                                       call.member, &error, &reply, "i", 12345);
            else if (call.signature[0] == 's')
                r = sd_bus_call_method(connection, service.name, service.path, call.interface,
                                       call.member, &error, &reply, "s", scene_interface);
            else
                r = sd_bus_call_method(connection, service.name, service.path, call.interface,
                                       call.member, &error, &reply, "");
            const bool as_expected =
                call.error ? r < 0 && sd_bus_error_has_name(&error, call.error) : r >= 0;
            if (!as_expected)
                std::fprintf(stderr, "answered %d %s: %s\n", r, error.name ? error.name : "",
                             error.message ? error.message : "");
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
            sd_bus_flush_close_unref(connection);
            return as_expected ? 0 : 11;
        });
        EXPECT_EQ(status, 0);
    }
}

// busctl reads the introspection data: the scene interface with every method
// and its arguments, as the library calls them.
TEST_P(ServiceTest, IntrospectionShowsTheSceneInterface) {
    const Service &service = GetParam();
    StockBus bus(true);
    harness::Child provider(simulator(service));
    ASSERT_TRUE(provider.wait_for_output("ready")) << provider.errors();

    harness::Child busctl(as_user(nobody, {"busctl", "--address=" + bus.address(), "introspect",
                                           service.name, service.path, scene_interface}));
    const int status = busctl.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << busctl.errors();
    const std::string listing = busctl.output();
    for (const char *method :
         {R"(\.SubscribeSocket +method +iia\{sb\} +hi )", R"(\.UnsubscribeSocket +method +i +- )",
          R"(\.GetSupportedChannels +method +- +ai )",
          R"(\.GetObjectClassifications +method +i +a\{is\} )"})
        EXPECT_TRUE(std::regex_search(listing, std::regex(method))) << method << "\n" << listing;
}

// The bridge's user is an ordinary one: the shipped policy, which lets every
// user call the scene interface, is all it needs to publish the stream.
TEST_P(ServiceTest, TheBridgePublishesAsAnUnprivilegedUserWithoutAPolicyOfItsOwn) {
    const Service &service = GetParam();
    StockBus bus(true);
    harness::Child provider(simulator(service));
    ASSERT_TRUE(provider.wait_for_output("ready")) << provider.errors();
    harness::Broker broker;
    harness::Subscriber scenes(broker, "tarvik/dev/7/scene");

    harness::Child bridge(as_user(
        nobody, {"env", std::string("RADAR_USE_QUASTEL=") + (service.use_quastel ? "1" : "0"),
                 harness::bridge_program(), "--broker", broker.url(), "--device-id", "dev"}));
    EXPECT_TRUE(scenes.wait_for([](const auto &got) { return got.size() >= 20; }))
        << bridge.errors();
    EXPECT_NE(provider.errors().find("SubscribeSocket data_format=3 channel=7"), std::string::npos)
        << provider.errors();
    EXPECT_EQ(bridge.errors().find("AccessDenied"), std::string::npos) << bridge.errors();
    bridge.signal(SIGTERM);
    const int status = bridge.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << bridge.errors();
}

INSTANTIATE_TEST_SUITE_P(BothNames, ServiceTest, ::testing::Values(plenvora, quastel),
                         [](const auto &info) { return std::string(info.param.option); });

} // namespace
