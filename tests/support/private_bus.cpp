// The private bus daemon of the tests, benchmarks and fuzzers.
#include "private_bus.hpp"

#include "environment.hpp"
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {
namespace {

using namespace std::chrono_literals;
using namespace process;

// A test that forgets its PrivateBus must fail to connect, not reach the
// machine's bus through the default address.
[[maybe_unused]] const bool machine_bus_hidden =
    set_environment("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarvik-test-bus");

// The one configuration of every private bus, with `address` to listen on
// and, unless `policy` is empty, `policy` in place of the allow-all one.
std::string bus_configuration(const std::string &address, const std::string &policy) {
    std::string text = read_file(TARVIK_PRIVATE_BUS_CONFIG);
    const std::string begin_marker = "  <!-- policy -->\n";
    const std::string end_marker = "  <!-- end of policy -->\n";
    const std::size_t begin = text.find(begin_marker);
    const std::size_t end = text.find(end_marker);
    const std::size_t placeholder = text.find("@ADDRESS@");
    if (begin == std::string::npos || end == std::string::npos || end < begin ||
        placeholder == std::string::npos)
        throw std::runtime_error(std::string(TARVIK_PRIVATE_BUS_CONFIG) +
                                 " lacks @ADDRESS@ or the policy markers");
    if (!policy.empty())
        text.replace(begin + begin_marker.size(), end - begin - begin_marker.size(), policy);
    return text.replace(text.find("@ADDRESS@"), 9, address);
}

} // namespace

PrivateBus::PrivateBus() : PrivateBus(Setup{}) {}

PrivateBus::PrivateBus(const Setup &setup) {
    // A policy can only be checked on a daemon that we configure.
    if (const auto external = environment("TARVIK_TEST_BUS_ADDRESS");
        setup.policy.empty() && external && !external->empty()) {
        address_ = *external;
        set_environment("DBUS_SYSTEM_BUS_ADDRESS", address_);
        return;
    }
    folder_ = make_scratch_folder("bus");
    socket_path_ = folder_ + "/bus";
    address_ = "unix:path=" + socket_path_;
    try {
        if (setup.reachable_by_every_user && ::chmod(folder_.c_str(), 0755) < 0)
            fail("chmod " + folder_);
        std::ofstream config(folder_ + "/bus.conf");
        config << bus_configuration(address_, setup.policy);
        config.close();
        if (!config)
            throw std::runtime_error("cannot write " + folder_ + "/bus.conf");
    } catch (...) {
        std::filesystem::remove_all(folder_);
        throw;
    }
    try {
        start();
    } catch (...) {
        std::filesystem::remove_all(folder_);
        throw;
    }
}

PrivateBus::~PrivateBus() {
    if (external())
        return;
    end_daemon();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool PrivateBus::external() const {
    return folder_.empty();
}

void PrivateBus::start() {
    if (external()) {
        set_environment("DBUS_SYSTEM_BUS_ADDRESS", address_);
        return;
    }
    if (pid_ > 0)
        return;
    // A daemon that was killed leaves its socket behind, and bind() would
    // refuse the address.
    ::unlink(socket_path_.c_str());
    const std::string log_path = folder_ + "/dbus-daemon.log";
    Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (log.get() < 0)
        fail(log_path);
    int address_pipe[2];
    if (::pipe2(address_pipe, O_CLOEXEC) < 0)
        fail("pipe2");
    Fd address_in(address_pipe[0]);
    Fd address_out(address_pipe[1]);
    // The daemon's standard streams take 0 to 2, so its end must lie above.
    if (address_out.get() <= 2) {
        address_out = Fd(::fcntl(address_out.get(), F_DUPFD_CLOEXEC, 3));
        if (address_out.get() < 0)
            fail("fcntl");
    }
    std::string daemon = find_program("dbus-daemon");
    if (daemon.empty())
        daemon = "/usr/bin/dbus-daemon";
    const pid_t pid = spawn({daemon, "--config-file=" + folder_ + "/bus.conf", "--nofork",
                             "--nopidfile", "--print-address=" + std::to_string(address_out.get())},
                            log.get(), log.get(), address_out.get());
    address_out.reset();

    // The daemon prints its address once it listens on the socket.
    std::string printed;
    const auto deadline = real_now() + 10s;
    pollfd readable{address_in.get(), POLLIN, 0};
    while (printed.find('\n') == std::string::npos && wait_for_event(&readable, 1, deadline)) {
        char chunk[256];
        ssize_t got = ::read(address_in.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        printed.append(chunk, static_cast<std::size_t>(got));
    }
    if (printed.rfind(address_ + ",", 0) != 0 || printed.find('\n') == std::string::npos) {
        ::kill(pid, SIGKILL);
        reap(pid);
        throw std::runtime_error("dbus-daemon did not start at " + address_ + " (printed \"" +
                                 printed + "\"): " + read_file(log_path));
    }
    pid_ = pid;
    set_environment("DBUS_SYSTEM_BUS_ADDRESS", address_);
}

void PrivateBus::stop() {
    if (external())
        throw std::logic_error("the bus at TARVIK_TEST_BUS_ADDRESS is not ours to stop");
    end_daemon();
}

void PrivateBus::end_daemon() noexcept {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    if (!wait_for_exit(pid_, 10s))
        ::kill(pid_, SIGKILL);
    reap(pid_);
    pid_ = -1;
}

pid_t PrivateBus::pid() const {
    return pid_;
}
const std::string &PrivateBus::address() const {
    return address_;
}
const std::string &PrivateBus::folder() const {
    return folder_;
}

} // namespace harness
