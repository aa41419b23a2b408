// A private bus daemon, never the machine's. No test framework, so that
// benchmarks and fuzzers use it too.
#pragma once

#include <string>
#include <sys/types.h>

namespace harness {

// A dbus-daemon of type "system" of our own, in a temporary folder, listening
// on a unix:path address with EXTERNAL auth and an allow-all policy. Never the
// machine's bus. start() exports DBUS_SYSTEM_BUS_ADDRESS for this process;
// before the first start() the variable names a socket that does not exist, so
// a test without a bus of its own cannot reach the machine's.
//
// When TARVIK_TEST_BUS_ADDRESS is set (to run the suites against another bus
// daemon that a script started), the bus is that address instead: nothing is
// spawned, start() only exports the address, stop() throws std::logic_error,
// pid() is -1 and folder() is empty. Tests on such a bus run one at a time. A
// bus set up with a policy of its own is always our own daemon.
class PrivateBus {
  public:
    // The configuration comes from tests/support/private-bus.conf.in, the one
    // the scripts and the Python fixtures use too.
    struct Setup {
        std::string policy;                   // <policy> elements; empty: allow all
        bool reachable_by_every_user = false; // the folder opened to other users
    };
    PrivateBus(); // creates the folder and the configuration, then start()
    explicit PrivateBus(const Setup &setup);
    ~PrivateBus(); // stop(), then removes the folder
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Returns once the daemon accepts connections; throws std::runtime_error
    // with the daemon's output when it does not start within 10 s.
    void start();
    void stop(); // SIGTERM to its PID (SIGKILL after 10 s), reaps it; no-op when stopped
    pid_t pid() const;
    bool external() const;              // the bus of TARVIK_TEST_BUS_ADDRESS
    const std::string &address() const; // "unix:path=..."
    const std::string &folder() const;

  private:
    void end_daemon() noexcept; // SIGTERM, SIGKILL after ten seconds, reaped
    std::string folder_;
    std::string socket_path_;
    std::string address_;
    pid_t pid_ = -1;
};

} // namespace harness
