// What every test of the library stands on: a private bus daemon, a capture
// of what the library writes to syslog, a count of open descriptors, and
// child processes started without the test's own preloads.
//
// Every timeout of the harness is real time, also when the test runs under
// libfaketime: the daemon and the children it waits for run on the real clock.
#pragma once

#include "environment.hpp"
#include "private_bus.hpp"
#include "process.hpp"
#include "syslog_capture.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <tarvik.h>
#include <tarvik.hpp>
#include <tarvik_posix/error_text.hpp>
#include <tarvik_sim/provider.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

// Fixture: a fresh private bus for each test; the log capture is cleared
// before the test begins.
class BusTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<PrivateBus> bus;
};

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

// Checks `condition` every few milliseconds until it holds or `timeout` of
// real time passes; returns its last answer.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const double deadline = real_seconds() + double(timeout.count()) / 1000;
    while (!condition()) {
        if (real_seconds() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every live handle keeps two descriptors of its own from tarvik_create() to
// tarvik_delete(): the ones that tarvik_interrupt() and tarvik_cancel() write
// to.
constexpr int descriptors_per_handle = 2;

// A child process started with an environment from which LD_PRELOAD and
// FAKETIME are removed (so a test under libfaketime starts its peers on real
// time), with stdout and stderr captured in scratch files (process.hpp).
// Standard input is /dev/null. The child gets SIGKILL when the thread that
// created it ends, so a crashed test leaves no process behind: create children
// on the test's own thread. Throws std::system_error when the program cannot
// be run.
class Child {
  public:
    explicit Child(const std::vector<std::string> &argv);
    ~Child(); // kill(SIGKILL) if still running, then reap
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const;
    // Waits until `text` appears in the child's stdout (stderr); false on
    // timeout or exit.
    bool wait_for_output(std::string_view text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_errors(std::string_view text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string output() const; // stdout so far
    std::string errors() const; // stderr so far
    void signal(int signo);
    int wait(); // blocks until the child exits; its status as waitpid reports it
  private:
    bool wait_for_text(const std::string &path, std::string_view text,
                       std::chrono::milliseconds timeout);
    pid_t pid_ = -1; // -1 once reaped
    int status_ = 0;
    std::string out_path_;
    std::string err_path_;
};

// The child's end as a shell reports it: its exit status, or 128 plus the
// signal that ended it. Waits for the end.
int exit_code(Child &child);

// Seconds from SIGTERM to the child's exit, and its exit code. A child that
// has not ended 30 s after the signal is killed, which its code tells.
std::pair<double, int> timed_stop(Child &child);

// A monitor of the bus at DBUS_SYSTEM_BUS_ADDRESS that counts the method calls
// addressed to one name, whether or not the name is on the bus: what a test
// waits for when a client's attempts leave no other trace.
class CallCounter {
  public:
    explicit CallCounter(const std::string &destination); // throws std::system_error
    ~CallCounter();
    CallCounter(const CallCounter &) = delete;
    CallCounter &operator=(const CallCounter &) = delete;

    // Waits until `count` calls have been seen since construction; false on
    // timeout (real time).
    bool wait_for(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int seen() const;

  private:
    sd_bus *bus_ = nullptr;
    std::string destination_;
    int seen_ = 0;
};

// A client of the library that keeps the bytes of every message it is handed,
// for tests that compare what arrived with what was sent. The client stops
// and deletes its handle when it goes.
class Collector {
  public:
    Collector(int32_t channel, int32_t data_format);
    // Waits until `count` messages have arrived; false on timeout.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<std::vector<uint8_t>> messages() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<uint8_t>> messages_;

  public:
    // Last, so that it stops before what its callback fills goes.
    tarvik::Client client;
};

// A SubscribeSocket answer for the next call only: one end of a new
// socketpair and `session`; the other end goes to `test_end`, for the test to
// write the stream itself. `test_end` must outlive the call.
tarvik_sim::Fault socket_of_the_test(int32_t session, int &test_end);

// The handle's last failure as tarvik_get_last_error() copies it.
std::string last_error(tarvik_t *handle);

// The handle's counters, in a struct of this build's size.
tarvik_statistics statistics_of(tarvik_t *handle);

// Path of a built program next to the tests (set by CMake as compile
// definitions TARVIK_SIM_PATH etc.).
std::string sim_program();

} // namespace harness
