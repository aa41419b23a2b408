// The bus fixture, the clocks and the child processes.
#include "harness.hpp"

#include <tarvik_posix/clock.hpp>
#include <tarvik_posix/descriptor.hpp>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace harness {

using namespace std::chrono_literals;
using namespace process;

// The bus comes up before the capture is cleared, so whatever is captured while the daemon starts
// is dropped as well.
void BusTest::SetUp() {
    bus = std::make_unique<PrivateBus>();
    logs::clear();
}

// gtest calls this after the test body has returned, so handles and children local to the body are
// gone before the bus is.
void BusTest::TearDown() {
    bus.reset();
}

double library_seconds() {
    return double(tarvik_posix::monotonic_ns()) / 1e9;
}

double real_seconds() {
    return std::chrono::duration<double>(real_now()).count();
}

// A constructor that throws gets no destructor call, so the scratch files are removed by hand
// here. The first file is made outside the try: if that fails there is nothing to remove yet.
Child::Child(const std::vector<std::string> &argv) {
    Fd out = make_scratch_file("child", "out", out_path_);
    Fd err;
    try {
        err = make_scratch_file("child", "err", err_path_);
        pid_ = spawn(argv, out.get(), err.get());
    } catch (...) {
        ::unlink(out_path_.c_str());
        if (err.get() >= 0)
            ::unlink(err_path_.c_str());
        throw;
    }
}

// After wait() has reaped the child, pid_ is -1 and no signal is sent, as the kernel may have
// given the number to another process.
Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(pid_);
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
}

pid_t Child::pid() const {
    return pid_;
}

bool Child::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    return wait_for_text(out_path_, text, timeout);
}

bool Child::wait_for_errors(std::string_view text, std::chrono::milliseconds timeout) {
    return wait_for_text(err_path_, text, timeout);
}

// Rereads the whole file after each event. The exit flag is tested only after a read, so text
// written just before the child ended is still found by one more pass.
bool Child::wait_for_text(const std::string &path, std::string_view text,
                          std::chrono::milliseconds timeout) {
    const auto deadline = real_now() + timeout;
    // Watch before the first read, so that no write falls between a read and
    // the wait that follows it.
    Fd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (changes.get() < 0 || ::inotify_add_watch(changes.get(), path.c_str(), IN_MODIFY) < 0)
        fail("inotify");
    Fd process;
    if (pid_ > 0)
        process = open_process(pid_);
    // A child already reaped gets one read and an immediate answer.
    bool exited = pid_ <= 0;
    for (;;) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        if (exited)
            return false;
        // Without a process descriptor the second entry holds a negative number, which poll skips;
        // exits are then noticed by has_exited() at each exit_check_interval.
        pollfd events[2] = {{changes.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
        const bool watched = process.get() >= 0;
        const auto until =
            watched ? deadline : std::min(deadline, real_now() + exit_check_interval);
        // A wait that ends without an event may only have reached the shorter interval, hence the
        // second test. The last read catches text that came as time ran out.
        if (!wait_for_event(events, 2, until) && real_now() >= deadline)
            return read_file(path).find(text) != std::string::npos;
        exited = watched ? events[1].revents != 0 : has_exited(pid_);
        char drained[4096];
        // Queued events keep the descriptor readable, so leaving them would make the next wait
        // return at once. IN_NONBLOCK ends this loop when the queue is empty. Draining comes
        // before the reread, so a later write raises a new event.
        while (::read(changes.get(), drained, sizeof drained) > 0) {
        }
    }
}

std::string Child::output() const {
    return read_file(out_path_);
}
std::string Child::errors() const {
    return read_file(err_path_);
}

void Child::signal(int signo) {
    if (pid_ > 0)
        ::kill(pid_, signo);
}

// The status is kept, so a second call returns the same value without waiting.
int Child::wait() {
    if (pid_ > 0) {
        status_ = reap(pid_);
        pid_ = -1;
    }
    return status_;
}

// An exit with status 3 gives 3; an end by SIGKILL, signal 9, gives 137.
int exit_code(Child &child) {
    const int status = child.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child must not have been waited for yet: with a pid of -1 waitid fails on every check and
// the full 30 seconds pass.
std::pair<double, int> timed_stop(Child &child) {
    const double signalled = real_seconds();
    child.signal(SIGTERM);
    const bool ended = eventually(
        [&] {
            siginfo_t exited{};
            // WNOWAIT leaves the child to be reaped by exit_code() below. With WNOHANG, waitid
            // also returns 0 while the child still runs, and only si_pid tells the two apart.
            return waitid(P_PID, id_t(child.pid()), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   exited.si_pid != 0;
        },
        std::chrono::seconds(30));
    const double seconds = real_seconds() - signalled;
    if (!ended)
        child.signal(SIGKILL);
    return {seconds, exit_code(child)};
}

// Each step runs only if the ones before it succeeded, so r carries the first failure to the end.
// BecomeMonitor is a blocking call: once the constructor returns, the daemon has accepted the rule
// and later calls are counted.
CallCounter::CallCounter(const std::string &destination) : destination_(destination) {
    const std::string address = environment("DBUS_SYSTEM_BUS_ADDRESS").value_or("");
    int r = sd_bus_new(&bus_);
    if (r >= 0)
        r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0)
        r = sd_bus_set_monitor(bus_, 1);
    if (r >= 0)
        r = sd_bus_start(bus_);
    sd_bus_error error{};
    if (r >= 0) {
        const std::string rule = "type='method_call',destination='" + destination + "'";
        r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, nullptr,
                               "asu", 1, rule.c_str(), 0u);
    }
    sd_bus_error_free(&error);
    if (r < 0) {
        sd_bus_flush_close_unref(bus_);
        // Set after the cleanup, which may itself change errno.
        errno = -r;
        fail("cannot monitor the calls to " + destination);
    }
}

CallCounter::~CallCounter() {
    sd_bus_flush_close_unref(bus_);
}

// Messages are processed only in here, so seen() stands still between calls. A count already
// reached returns true without touching the bus.
bool CallCounter::wait_for(int count, std::chrono::milliseconds timeout) {
    const auto deadline = real_now() + timeout;
    while (seen_ < count) {
        sd_bus_message *message = nullptr;
        const int r = sd_bus_process(bus_, &message);
        if (r < 0) {
            errno = -r;
            fail("sd_bus_process");
        }
        if (message) {
            const char *destination = sd_bus_message_get_destination(message);
            // The connection can also receive messages other than the wanted calls, such as
            // signals from the daemon, and a message may have no destination.
            if (sd_bus_message_is_method_call(message, nullptr, nullptr) && destination &&
                destination_ == destination)
                ++seen_;
            sd_bus_message_unref(message);
        }
        // A positive result means that progress was made and more may be queued, so it tries again
        // before it looks at the clock or sleeps.
        if (r > 0)
            continue;
        if (real_now() >= deadline)
            return false;
        pollfd readable{sd_bus_get_fd(bus_), POLLIN, 0};
        wait_for_event(&readable, 1, std::min(deadline, real_now() + 100ms));
    }
    return true;
}

int CallCounter::seen() const {
    return seen_;
}

std::string sim_program() {
    return TARVIK_SIM_PATH;
}

tarvik_sim::Fault socket_of_the_test(int32_t session, int &test_end) {
    return tarvik_sim::Fault::reply(
        [session, &test_end](sd_bus_message *reply) {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
                return -errno;
            // Appending an "h" duplicates the descriptor into the message, so this copy is closed
            // whether or not the append worked. The other end becomes the caller's to close.
            const int r = sd_bus_message_append(reply, "hi", ends[0], session);
            ::close(ends[0]);
            test_end = ends[1];
            return r;
        },
        1);
}

Collector::Collector(int32_t channel, int32_t data_format) : client(channel, data_format) {
    client.on_message([this](tarvik::Message message) {
        const auto *bytes = static_cast<const uint8_t *>(message.data());
        {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(bytes, bytes + message.size());
        }
        // Notified after the lock is released, so a woken waiter need not block on the mutex.
        arrived_.notify_all();
    });
}

// Messages that arrived before the call count too, since the predicate is checked before any
// sleep.
bool Collector::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

// Returns a copy made under the lock, so the caller can walk through it while more messages
// arrive.
std::vector<std::vector<uint8_t>> Collector::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::string last_error(tarvik_t *handle) {
    char text[512];
    EXPECT_GE(tarvik_get_last_error(handle, text, sizeof text), 0);
    return text;
}

tarvik_statistics statistics_of(tarvik_t *handle) {
    tarvik_statistics now{};
    now.size = sizeof now;
    // EXPECT and not ASSERT, which gtest allows only in functions returning void: a failure marks
    // the test and the function still returns.
    EXPECT_EQ(tarvik_get_statistics(handle, &now), 0);
    return now;
}

} // namespace harness
