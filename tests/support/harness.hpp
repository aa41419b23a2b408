// What every test of the library stands on: a private bus daemon, a capture
// of what the library writes to syslog, a count of open descriptors, and
// child processes started without the test's own preloads.
//
// Every timeout of the harness is real time, also when the test runs under
// libfaketime: the daemon and the children it waits for run on the real clock.
#pragma once

#include <gtest/gtest.h>
#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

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
// pid() is -1 and folder() is empty. Tests on such a bus run one at a time.
class PrivateBus {
  public:
    PrivateBus();  // creates the folder and the configuration, then start()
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
    std::string folder_;
    std::string socket_path_;
    std::string address_;
    pid_t pid_ = -1;
};

// Fixture: a fresh private bus for each test; the log capture is cleared
// before the test begins.
class BusTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<PrivateBus> bus;
};

// Everything the library logs goes through syslog(), vsyslog(),
// __syslog_chk() or __vsyslog_chk(); the test executable defines all four, so
// they replace libc's for the library too.
struct LogEntry {
    int priority;
    std::string text;
};
namespace logs {
void clear();
std::vector<LogEntry> all();
std::vector<std::string> errors();        // the texts logged at LOG_ERR, in order
std::size_t count(std::string_view text); // entries at LOG_ERR with exactly this text
bool empty();
} // namespace logs

// Owns the three strings of an endpoint record.
class OwnedEndpoint {
  public:
    explicit OwnedEndpoint(endpoint record) : record_(record) {}
    ~OwnedEndpoint() {
        free(record_.destination);
        free(record_.object_path);
        free(record_.interface);
    }
    OwnedEndpoint(const OwnedEndpoint &) = delete;
    OwnedEndpoint &operator=(const OwnedEndpoint &) = delete;
    const endpoint *get() const { return &record_; }
    const endpoint *operator->() const { return &record_; }
    const endpoint &operator*() const { return record_; }

  private:
    endpoint record_;
};

// Seconds of CLOCK_MONOTONIC as the library sees it (faked under libfaketime),
// and as the kernel keeps it, past any preload: waits for the bus daemon and
// the provider, which run on real time, are bounded on the second.
double library_seconds();
double real_seconds();

// Descriptors open in this process, from /proc/self/fd.
int open_fd_count();

// A child process started with an environment from which LD_PRELOAD and
// FAKETIME are removed (so a test under libfaketime starts its peers on real
// time), with stdout and stderr captured in files of the bus folder or /tmp.
// Standard input is /dev/null. The child gets SIGKILL when the thread that
// created it ends, so a crashed test leaves no process behind: create children
// on the test's own thread. Throws std::system_error when the program cannot
// be run.
class Child {
  public:
    explicit Child(std::vector<std::string> argv);
    ~Child(); // kill(SIGKILL) if still running, then reap
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const;
    // Waits until `text` appears in the child's stdout; false on timeout or exit.
    bool wait_for_output(std::string_view text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string output() const; // stdout so far
    std::string errors() const; // stderr so far
    void signal(int signo);
    int wait(); // blocks until the child exits; its status as waitpid reports it
  private:
    pid_t pid_ = -1; // -1 once reaped
    int status_ = 0;
    std::string out_path_;
    std::string err_path_;
};

// A SubscribeSocket answer for the next call only: one end of a new
// socketpair and `session`; the other end goes to `test_end`, for the test to
// write the stream itself. `test_end` must outlive the call.
tarvik_sim::Fault socket_of_the_test(int32_t session, int &test_end);

// Path of a built program next to the tests (set by CMake as compile
// definitions TARVIK_SIM_PATH etc.).
std::string sim_program();

} // namespace harness
