// What a reconnecting subscription costs while its stream cannot be had, run
// as a whole process on real time: for each condition, once the stream has
// been lost, the attempts and log lines a second, the receiver thread's and
// the bus daemon's share of a core, and how long a provider that comes back
// takes to be connected.
//
//   tarvik_bench_retry_pacing [SECONDS]   (steady-state window, default 10)
//
// The executable's own syslog() replaces libc's for libtarvik (it is linked
// with -rdynamic), so that the log lines are counted and the machine's log
// stays untouched; so does its sd_bus_open_system(), which counts the attempts
// that fail before anything reaches a bus.
#undef _FORTIFY_SOURCE

#include "bench_support.hpp"
#include "private_bus.hpp"

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

// Running totals for the whole process that are never reset. measure() therefore takes a reading
// before and after its window and reports the difference. They are atomic because other threads
// may log or try to connect while the main thread reads them.
std::atomic<long> log_lines{0};
std::atomic<long> failed_opens{0};

} // namespace

// Puts these functions in the executable's dynamic symbol table even if the build hides symbols by
// default. The loader searches the executable before the shared libraries, so libtarvik's calls
// end up here.
#define EXPORTED __attribute__((visibility("default")))

extern "C" {

EXPORTED void syslog(int, const char *, ...) {
    ++log_lines;
}
EXPORTED void vsyslog(int, const char *, va_list) {
    ++log_lines;
}
// glibc's headers turn syslog() and vsyslog() into these checked variants in code built with
// _FORTIFY_SOURCE, so a fortified library would slip past the two plain replacements above.
EXPORTED void __syslog_chk(int, int, const char *, ...) {
    ++log_lines;
}
EXPORTED void __vsyslog_chk(int, int, const char *, va_list) {
    ++log_lines;
}

EXPORTED int sd_bus_open_system(sd_bus **bus) {
    using Open = int (*)(sd_bus **);
    // RTLD_NEXT looks for the symbol after the executable in the search order. A plain lookup
    // would find this function again and recurse. The static is initialised once, even when
    // several threads make the first call together.
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "sd_bus_open_system"));
    const int r = real(bus);
    if (r < 0)
        ++failed_opens;
    return r;
}

} // extern "C"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The receiver thread, found by its name.
std::string receiver_stat() {
    // Each thread has a directory here whose comm file holds its name and a newline, which
    // getline() removes. The first match is returned, which is enough because measure() has one
    // handle at a time. An empty string means no such thread was running.
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "tarvik-rx")
            return (task.path() / "stat").string();
    }
    return {};
}

struct Events {
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

void count_connect(void *events) {
    ++static_cast<Events *>(events)->connects;
}
void count_disconnect(void *events) {
    ++static_cast<Events *>(events)->disconnects;
}
// The callback owns the message it is given, so it has to free it even though nothing here reads
// it.
void drop(void *message, size_t, void *) {
    std::free(message);
}

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    // The predicate is tested before the deadline, so it runs at least once, and a true result
    // counts even if it comes late. Polling every millisecond also limits how finely measure() can
    // time a reconnection.
    const auto deadline = Clock::now() + timeout;
    while (!predicate()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct World {
    // Declared before the provider so that it is destroyed after it: a provider never outlives the
    // bus it was started on. The provider starts out null, and conditions may reset either
    // pointer.
    std::unique_ptr<harness::PrivateBus> bus = std::make_unique<harness::PrivateBus>();
    std::unique_ptr<tarvik_sim::Provider> provider;
};

tarvik_sim::Config serving() {
    tarvik_sim::Config config;
    // With a frame limit of 0 and keep_open the stream stays up without carrying frames, so the
    // figures show the cost of reconnecting and not of delivery. The closing plan in main() pairs
    // the same limit with StreamEnd::close.
    config.stream.frame_limit = 0;
    config.stream.end = tarvik_sim::StreamEnd::keep_open;
    return config;
}

struct Condition {
    // measure() calls begin once, attempts at both ends of the window, and end once. Only the
    // difference of the two attempts readings is used, so the count may start from any base.
    const char *label;
    // Ends the established stream and brings the condition about.
    std::function<void(World &)> begin;
    // Attempts made so far under the condition.
    std::function<long(World &)> attempts;
    // Makes a working provider available again.
    std::function<void(World &)> end;
};

int dev_null_reply(sd_bus_message *reply) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // The "h" type makes sd-bus duplicate the descriptor into the message, so the local one must
    // be closed here whether or not the append worked. The result, negative on failure, is passed
    // on as it is.
    const int r = sd_bus_message_append(reply, "hi", fd, 1);
    ::close(fd);
    return r;
}

// Prints the condition's row; false when the first connection never came.
bool measure(const Condition &condition, double window) {
    // Every condition gets its own bus and provider, so no fault or stream plan carries over into
    // the next row.
    World world;
    world.provider = std::make_unique<tarvik_sim::Provider>(serving());
    Events events;
    tarvik_t *handle = tarvik_create(1, 3, &events);
    tarvik_set_on_sized_message_arrived_callback(handle, drop);
    tarvik_set_on_connect_callback(handle, count_connect);
    tarvik_set_on_disconnect_callback(handle, count_disconnect);
    tarvik_set_reconnect(handle, true);
    // The callbacks are in place before subscribing, so the first connection cannot be missed.
    // Each condition starts from the loss of a working stream, and without one there is nothing to
    // measure.
    if (tarvik_subscribe(handle) != 0 || !wait_until([&] { return events.connects == 1; })) {
        std::fprintf(stderr, "%s: no first connection\n", condition.label);
        tarvik_delete(handle);
        return false;
    }
    std::this_thread::sleep_for(1100ms); // established
    condition.begin(world);
    // Read only after begin(), which may have stopped the daemon. Then there is no pid to look up
    // and the path stays empty.
    const std::string daemon_stat =
        world.bus ? "/proc/" + std::to_string(world.bus->pid()) + "/stat" : std::string();
    std::this_thread::sleep_for(3s); // past the pauses' growth
    // The path is looked up once and read at both ends of the window, so both CPU readings belong
    // to the same thread.
    const std::string receiver = receiver_stat();
    const long attempts_before = condition.attempts(world);
    const long lines_before = log_lines;
    const auto client_before = bench::cpu_seconds(receiver);
    const auto daemon_before = bench::cpu_seconds(daemon_stat);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    // The sleep can overrun, so rates are divided by the time that really passed: 25 attempts in
    // 10.0 s give 2.50 a second.
    const double elapsed = seconds_since(start);
    const double attempts = double(condition.attempts(world) - attempts_before) / elapsed;
    const double lines = double(log_lines - lines_before) / elapsed;
    const auto client_after = bench::cpu_seconds(receiver);
    const auto daemon_after = bench::cpu_seconds(daemon_stat);

    // Taken before end(), because the receiver may reconnect while end() is still running. It is
    // compared with this count and not with 1, since a condition may itself let connections
    // succeed for a moment.
    const int connects = events.connects;
    condition.end(world);
    // The clock starts once end() has returned, so the time needed to start a bus or provider is
    // not charged to the library.
    const Clock::time_point back = Clock::now();
    const bool reconnected = wait_until([&] { return events.connects > connects; }, 5s);
    const double reconnect_seconds = seconds_since(back);
    // The callbacks write to events, so the handle has to be gone before that local goes out of
    // scope.
    tarvik_unsubscribe(handle);
    tarvik_delete(handle);

    char client[32] = "n/a";
    // Both readings are needed for a share; otherwise "n/a" stays. For example, 0.05 s of CPU time
    // in a 10 s window is printed as 0.50 %.
    if (client_before && client_after)
        std::snprintf(client, sizeof client, "%.2f %%",
                      100 * (*client_after - *client_before) / elapsed);
    char daemon_cpu[32] = "n/a";
    if (daemon_before && daemon_after)
        std::snprintf(daemon_cpu, sizeof daemon_cpu, "%.2f %%",
                      100 * (*daemon_after - *daemon_before) / elapsed);
    char reconnect[32] = "not within 5 s";
    if (reconnected)
        std::snprintf(reconnect, sizeof reconnect, "%.3f s", reconnect_seconds);
    std::printf("| %s | %.2f | %.2f | %s | %s | %s |\n", condition.label, attempts, lines, client,
                daemon_cpu, reconnect);
    // A row takes well over ten seconds at the default window, so each is flushed as soon as it is
    // ready, even into a pipe.
    std::fflush(stdout);
    return true;
}

long subscribe_calls(World &world) {
    return world.provider ? world.provider->calls(tarvik_sim::Method::subscribe_socket) : 0;
}

} // namespace

int main(int argc, char **argv) {
    const double window = argc > 1 ? std::atof(argv[1]) : 10.0;
    // Captured by reference by the first condition's functions, so it has to live as long as the
    // array.
    long gone_lines = 0;
    const Condition conditions[] = {
        {"name without owner (ServiceUnknown, -1)",
         [&](World &world) {
             // With the provider gone nobody can count calls, so log lines stand for attempts
             // here, and both columns come from the same counter. The base cancels out in
             // measure()'s subtraction.
             gone_lines = log_lines;
             world.provider.reset();
         },
         [&](World &) { return long(log_lines - gone_lines); },
         [](World &world) { world.provider = std::make_unique<tarvik_sim::Provider>(serving()); }},
        {"no bus daemon (-1, no log line)",
         [](World &world) {
             // The provider goes before its bus, and end() brings them back in the opposite order.
             world.provider.reset();
             world.bus.reset();
         },
         [](World &) { return long(failed_opens); },
         [](World &world) {
             world.bus = std::make_unique<harness::PrivateBus>();
             world.provider = std::make_unique<tarvik_sim::Provider>(serving());
         }},
        {"every attempt refused (Unauthorized, -6)",
         [](World &world) {
             // The fault is set before the streams are closed. The other way round, a quick
             // reconnection could still succeed before the fault applied. The other conditions
             // that keep the provider running follow the same order.
             world.provider->set_fault(
                 tarvik_sim::Method::subscribe_socket,
                 tarvik_sim::Fault::error("com.ostrel.Plenvora1.Error.Unauthorized"));
             world.provider->close_streams();
         },
         subscribe_calls,
         [](World &world) { world.provider->clear_fault(tarvik_sim::Method::subscribe_socket); }},
        {"every stream closed at once",
         [](World &world) {
             tarvik_sim::StreamPlan closing;
             closing.frame_limit = 0;
             closing.end = tarvik_sim::StreamEnd::close;
             world.provider->set_stream(closing);
             world.provider->close_streams();
         },
         subscribe_calls, [](World &world) { world.provider->set_stream(serving().stream); }},
        {"/dev/null handed out as the stream",
         [](World &world) {
             world.provider->set_fault(tarvik_sim::Method::subscribe_socket,
                                       tarvik_sim::Fault::reply(dev_null_reply));
             world.provider->close_streams();
         },
         subscribe_calls,
         [](World &world) { world.provider->clear_fault(tarvik_sim::Method::subscribe_socket); }},
        {"service not available (UnknownService, -3)",
         [](World &world) {
             world.provider->set_fault(
                 tarvik_sim::Method::subscribe_socket,
                 tarvik_sim::Fault::error("com.ostrel.Plenvora1.Error.UnknownService"));
             world.provider->close_streams();
         },
         subscribe_calls,
         [](World &world) { world.provider->clear_fault(tarvik_sim::Method::subscribe_socket); }},
    };
    std::printf("libtarvik %s, %.0f s steady-state window after 3 s\n\n", tarvik_version(), window);
    std::printf("| condition after the loss | attempts/s | log lines/s | receiver CPU | bus daemon "
                "CPU | reconnected after the provider is back |\n|---|---|---|---|---|---|\n");
    for (const Condition &condition : conditions) {
        // The first condition that cannot connect ends the run with status 1; rows already printed
        // remain.
        if (!measure(condition, window))
            return 1;
    }
    return 0;
}
