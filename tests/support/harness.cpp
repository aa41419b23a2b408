// The private bus, the descriptor count and the child processes.
//
// Waits read the kernel's monotonic clock and poll by system call rather than
// through libc: libfaketime replaces clock_gettime() and poll() and runs them a
// hundred times faster, while the daemon and the children we wait for keep to
// real time.
#include "harness.hpp"

#include <tarvik_sim/unique_fd.hpp>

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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace harness {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

using Fd = tarvik_sim::UniqueFd;

std::chrono::nanoseconds real_now() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Waits until one of `fds` has an event or `deadline` (of real_now()) passes;
// false when the deadline came first.
bool wait_for_event(pollfd *fds, nfds_t count, std::chrono::nanoseconds deadline) {
    for (;;) {
        auto left = std::max(deadline - real_now(), std::chrono::nanoseconds(0));
        timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                         static_cast<long>(left.count() % 1'000'000'000)};
        long ready = syscall(SYS_ppoll, fds, count, &timeout, nullptr, 0);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            fail("ppoll");
        if (ready == 0 && left.count() == 0)
            return false;
    }
}

// A descriptor that polls readable once the process has ended, or none where
// the system call is unknown (valgrind 3.19 does not implement it). By system
// call: glibc 2.36's <sys/pidfd.h> declares pidfd_open() without C linkage.
Fd open_process(pid_t pid) {
    Fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (process.get() < 0 && errno != ENOSYS)
        fail("pidfd_open");
    return process;
}

// Whether the process has ended, without reaping it.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// How long a wait without a process descriptor goes before it looks again.
constexpr auto exit_check_interval = 10ms;

// Waits for the process to end without reaping it; false on timeout.
bool wait_for_exit(pid_t pid, std::chrono::nanoseconds timeout) {
    const auto deadline = real_now() + timeout;
    Fd process = open_process(pid);
    if (process.get() >= 0) {
        pollfd event{process.get(), POLLIN, 0};
        return wait_for_event(&event, 1, deadline);
    }
    while (!has_exited(pid)) {
        if (real_now() >= deadline)
            return false;
        pollfd none{-1, 0, 0};
        wait_for_event(&none, 1, std::min(deadline, real_now() + exit_check_interval));
    }
    return true;
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            fail("waitpid");
    }
    return status;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The path of `name` by PATH, or "" when it is not found there.
std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t begin = 0; begin <= dirs.size();) {
        std::size_t end = std::min(dirs.find(':', begin), dirs.size());
        std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
        if (end > begin && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return {};
}

// Starts `argv` with stdin from /dev/null, stdout and stderr on the given
// descriptors, and `keep_fd` (if not -1) inherited under its own number. Every
// other descriptor stays as the test left it: a test that checks the
// close-on-exec flag of the library's descriptors needs children that inherit
// whatever is inheritable.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd, int keep_fd = -1) {
    if (argv.empty())
        throw std::invalid_argument("a child needs a program");
    const std::string program = find_program(argv[0]);
    if (program.empty()) {
        errno = ENOENT;
        fail("cannot run " + argv[0]);
    }
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    for (char **entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0 &&
            std::strncmp(*entry, "FAKETIME=", 9) != 0)
            env.push_back(*entry);
    }
    env.push_back(nullptr);

    Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (input.get() < 0)
        fail("/dev/null");
    // Carries errno from a failed execve(); closes unread when execve works.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) < 0)
        fail("pipe2");
    Fd status_in(status_pipe[0]);
    Fd status_out(status_pipe[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve().
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &default_action, nullptr);
        // Lifted above 2 first: when the test runs with stdin closed, one of
        // them may itself be 0, 1 or 2.
        const int in = ::fcntl(input.get(), F_DUPFD_CLOEXEC, 3);
        const int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
        const int err = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || (keep_fd >= 0 && ::fcntl(keep_fd, F_SETFD, 0) < 0)) {
            int error = errno;
            (void)!::write(status_out.get(), &error, sizeof error);
            ::_exit(127);
        }
        ::execve(program.c_str(), args.data(), env.data());
        int error = errno;
        (void)!::write(status_out.get(), &error, sizeof error);
        ::_exit(127);
    }
    status_out.reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(status_in.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        reap(pid);
        errno = error;
        fail("cannot run " + program);
    }
    return pid;
}

// A test that forgets its PrivateBus must fail to connect, not reach the
// machine's bus through the default address.
[[maybe_unused]] const bool machine_bus_hidden =
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarvik-test-bus", 1) == 0;

} // namespace

PrivateBus::PrivateBus() {
    if (const char *external = std::getenv("TARVIK_TEST_BUS_ADDRESS"); external && *external) {
        address_ = external;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        return;
    }
    char folder[] = "/tmp/tarvik-bus-XXXXXX";
    if (!::mkdtemp(folder))
        fail("mkdtemp");
    folder_ = folder;
    socket_path_ = folder_ + "/bus";
    address_ = "unix:path=" + socket_path_;
    std::ofstream config(folder_ + "/bus.conf");
    config << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)"
           << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow send_type="method_call"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow send_type="signal"/>
    <allow receive_type="*"/>
  </policy>
</busconfig>
)";
    config.close();
    if (!config) {
        std::filesystem::remove_all(folder_);
        throw std::runtime_error("cannot write " + folder_ + "/bus.conf");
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
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool PrivateBus::external() const {
    return folder_.empty();
}

void PrivateBus::start() {
    if (external()) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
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
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

void PrivateBus::stop() {
    if (external())
        throw std::logic_error("the bus at TARVIK_TEST_BUS_ADDRESS is not ours to stop");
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

void BusTest::SetUp() {
    bus = std::make_unique<PrivateBus>();
    logs::clear();
}

void BusTest::TearDown() {
    bus.reset();
}

double library_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double real_seconds() {
    return std::chrono::duration<double>(real_now()).count();
}

int open_fd_count() {
    DIR *fds = ::opendir("/proc/self/fd");
    if (!fds)
        fail("/proc/self/fd");
    int count = 0;
    while (const dirent *entry = ::readdir(fds)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(fds);
    return count - 1;
}

Child::Child(std::vector<std::string> argv) {
    char out_path[] = "/tmp/tarvik-child-XXXXXX.out";
    char err_path[] = "/tmp/tarvik-child-XXXXXX.err";
    Fd out(::mkostemps(out_path, 4, O_CLOEXEC));
    if (out.get() < 0)
        fail("mkostemps");
    out_path_ = out_path;
    Fd err(::mkostemps(err_path, 4, O_CLOEXEC));
    if (err.get() < 0) {
        ::unlink(out_path);
        fail("mkostemps");
    }
    err_path_ = err_path;
    try {
        pid_ = spawn(argv, out.get(), err.get());
    } catch (...) {
        ::unlink(out_path);
        ::unlink(err_path);
        throw;
    }
}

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
    const auto deadline = real_now() + timeout;
    // Watch before the first read, so that no write falls between a read and
    // the wait that follows it.
    Fd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (changes.get() < 0 || ::inotify_add_watch(changes.get(), out_path_.c_str(), IN_MODIFY) < 0)
        fail("inotify");
    Fd process;
    if (pid_ > 0)
        process = open_process(pid_);
    bool exited = pid_ <= 0;
    for (;;) {
        if (output().find(text) != std::string::npos)
            return true;
        if (exited)
            return false;
        pollfd events[2] = {{changes.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
        const bool watched = process.get() >= 0;
        const auto until =
            watched ? deadline : std::min(deadline, real_now() + exit_check_interval);
        if (!wait_for_event(events, 2, until) && real_now() >= deadline)
            return output().find(text) != std::string::npos;
        exited = watched ? events[1].revents != 0 : has_exited(pid_);
        char drained[4096];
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

int Child::wait() {
    if (pid_ > 0) {
        status_ = reap(pid_);
        pid_ = -1;
    }
    return status_;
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
            const int r = sd_bus_message_append(reply, "hi", ends[0], session);
            ::close(ends[0]);
            test_end = ends[1];
            return r;
        },
        1);
}

} // namespace harness
