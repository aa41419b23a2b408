#include "private_bus.hpp"

#include "bench_support.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace bench {
namespace {

// The descriptor on which the daemon prints its address.
constexpr int address_fd = 3;

std::string config_text(const std::string &socket_path) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" +
           socket_path +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

std::string read_address(int fd) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    std::string text;
    while (text.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return {};
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        text.append(chunk, std::size_t(n));
    }
    return text.substr(0, text.find('\n'));
}

} // namespace

PrivateBus::PrivateBus() {
    char folder[] = "/tmp/tarvik-bench-bus-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    folder_ = folder;
    config_path_ = folder_ + "/bus.conf";
    socket_path_ = folder_ + "/system_bus_socket";
    {
        std::ofstream config(config_path_);
        config << config_text(socket_path_);
        if (!config.flush()) {
            stop();
            throw std::runtime_error("cannot write " + config_path_);
        }
    }

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
        stop();
        throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
    }
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), address_fd);
    const std::string config_argument = "--config-file=" + config_path_;
    const std::string print_argument = "--print-address=" + std::to_string(address_fd);
    std::vector<char *> argv = {
        const_cast<char *>("dbus-daemon"), const_cast<char *>(config_argument.c_str()),
        const_cast<char *>("--nofork"), const_cast<char *>(print_argument.c_str()), nullptr};
    const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        stop();
        throw std::runtime_error(std::string("cannot start dbus-daemon: ") + strerror(spawned));
    }
    write_end.reset();

    address_ = read_address(read_end.get());
    if (address_.empty()) {
        stop();
        throw std::runtime_error("dbus-daemon did not print its address within 10 s");
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    stop();
}

void PrivateBus::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (!socket_path_.empty())
        unlink(socket_path_.c_str());
    if (!config_path_.empty())
        unlink(config_path_.c_str());
    if (!folder_.empty())
        rmdir(folder_.c_str());
}

} // namespace bench
