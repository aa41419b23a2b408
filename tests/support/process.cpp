// Processes and waits on real time.
//
// Waits read the kernel's monotonic clock and poll by system call rather than
// through libc: libfaketime replaces clock_gettime() and poll() and runs them a
// hundred times faster, while the daemon and the children we wait for keep to
// real time.
#include "process.hpp"

#include "environment.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace harness {
namespace process {

// By system call: glibc 2.36's <sys/pidfd.h> declares pidfd_open() without C
// linkage.
Fd open_process(pid_t pid) {
    // On a kernel without the call (ENOSYS) the result holds no descriptor, and wait_for_exit()
    // falls back to checking at intervals.
    Fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (process.get() < 0 && errno != ENOSYS)
        fail("pidfd_open");
    return process;
}

// Leaves the child unreaped (WNOWAIT), so reap() still gets its status. While the child runs,
// waitid() succeeds with si_pid 0, which is why the pid is compared. Works for children of this
// process only.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Reads errno, so nothing that may change it can come between the failed call and this one.
void fail(const std::string &what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::chrono::nanoseconds real_now() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The deadline is a point on the clock of real_now(), not a duration. The time left is worked out
// anew in each round, so interruptions by signals do not lengthen the wait.
bool wait_for_event(pollfd *fds, nfds_t count, std::chrono::nanoseconds deadline) {
    for (;;) {
        auto left = std::max(deadline - real_now(), std::chrono::nanoseconds(0));
        // Splits the nanoseconds for the kernel: 1.5 s left becomes 1 second and 500'000'000
        // nanoseconds.
        timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                         static_cast<long>(left.count() % 1'000'000'000)};
        long ready = syscall(SYS_ppoll, fds, count, &timeout, nullptr, 0);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            fail("ppoll");
        // Gives up only after a poll with no time left, so a deadline already past still gets one
        // look at the descriptors.
        if (ready == 0 && left.count() == 0)
            return false;
    }
}

// Does not reap: the caller still has to call reap(), also after a true result.
bool wait_for_exit(pid_t pid, std::chrono::nanoseconds timeout) {
    const auto deadline = real_now() + timeout;
    Fd process = open_process(pid);
    if (process.get() >= 0) {
        // A process descriptor becomes readable when the process ends.
        pollfd event{process.get(), POLLIN, 0};
        return wait_for_event(&event, 1, deadline);
    }
    while (!has_exited(pid)) {
        if (real_now() >= deadline)
            return false;
        // A negative descriptor is ignored by ppoll(), so this is a plain sleep on real time, cut
        // short at the deadline.
        pollfd none{-1, 0, 0};
        wait_for_event(&none, 1, std::min(deadline, real_now() + exit_check_interval));
    }
    return true;
}

// Blocks until the child ends and returns the raw wait status, to be read with WIFEXITED and the
// like. Afterwards the pid may belong to another process and must not be signalled.
int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            fail("waitpid");
    }
    return status;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

constexpr const char *scratch_root = "/tmp";
// scratch_template() refuses other kinds, because the sweep recognises only these and would leave
// the rest behind.
constexpr std::string_view scratch_kinds[] = {"bus", "broker", "nats", "child", "pybus", "metrics"};

std::string scratch_template(const std::string &kind) {
    if (std::find(std::begin(scratch_kinds), std::end(scratch_kinds), kind) ==
        std::end(scratch_kinds))
        throw std::invalid_argument("no scratch folders of the kind '" + kind + "'");
    // Process 4711 gets /tmp/tarvik-bus-4711.XXXXXX for "bus"; scratch_owner() reads the pid back
    // out of such a name, so the two must change together.
    return std::string(scratch_root) + "/tarvik-" + kind + "-" + std::to_string(::getpid()) +
           ".XXXXXX";
}

// The process that made the scratch entry `name`, or 0 when it is none.
pid_t scratch_owner(std::string_view name) {
    constexpr std::string_view prefix = "tarvik-";
    const std::size_t dot = name.find('.');
    if (!name.starts_with(prefix) || dot == std::string_view::npos)
        return 0;
    // For "tarvik-bus-4711.aB3xYz" the head is "bus-4711", which splits at its last dash into the
    // kind "bus" and the digits "4711". Searching for the first dot lets names with a further
    // suffix pass too.
    const std::string_view head = name.substr(prefix.size(), dot - prefix.size());
    const std::size_t dash = head.rfind('-');
    if (dash == std::string_view::npos ||
        std::find(std::begin(scratch_kinds), std::end(scratch_kinds), head.substr(0, dash)) ==
            std::end(scratch_kinds))
        return 0;
    const std::string_view digits = head.substr(dash + 1);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Digits followed by anything else, or too large for a pid, count as no owner.
    return error == std::errc() && end == digits.data() + digits.size() ? pid : 0;
}

// A process that we may not signal is running all the same.
bool running(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

void remove_leftovers() {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(scratch_root, error)) {
        const pid_t owner = scratch_owner(entry.path().filename().string());
        // Zero stands for a name that is not ours. An entry whose pid has been reused by a live
        // process stays until a later sweep finds that pid gone.
        if (owner > 0 && owner != ::getpid() && !running(owner)) {
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

void remove_leftovers_once() {
    static std::once_flag swept;
    std::call_once(swept, remove_leftovers);
}

} // namespace

// mkdtemp() replaces the X's in place and opens the folder to this user only. The caller removes
// it; if it dies first, the sweep of a later process does.
std::string make_scratch_folder(const std::string &kind) {
    remove_leftovers_once();
    std::string path = scratch_template(kind);
    if (!::mkdtemp(path.data()))
        fail("mkdtemp " + path);
    return path;
}

Fd make_scratch_file(const std::string &kind, const std::string &suffix, std::string &path) {
    remove_leftovers_once();
    std::string name = scratch_template(kind) + "." + suffix;
    // The length counts the dot as well: the suffix "log" gives 4.
    Fd file(::mkostemps(name.data(), int(suffix.size() + 1), O_CLOEXEC));
    if (file.get() < 0)
        fail("mkostemps " + name);
    path = name;
    return file;
}

std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    const std::string dirs = harness::environment("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    // An empty entry is skipped: "/a::/b" tries /a and /b only. The last entry has no colon after
    // it, so its end is the length of the string.
    for (std::size_t begin = 0; begin <= dirs.size();) {
        std::size_t end = std::min(dirs.find(':', begin), dirs.size());
        std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
        if (end > begin && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return {};
}

// Returns once the program runs, or throws with the errno of what failed. A negative keep_fd means
// none; otherwise it stays open in the child under the same number, which must lie above 2 or the
// standard streams would replace it.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd, int keep_fd) {
    if (argv.empty())
        throw std::invalid_argument("a child needs a program");
    const std::string program = find_program(argv[0]);
    if (program.empty()) {
        errno = ENOENT;
        fail("cannot run " + argv[0]);
    }
    // Both arrays are built before fork(), since the child may not allocate memory.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    for (char **entry = environ; *entry; ++entry) {
        // Drops the preloaded libfaketime and its setting, so that children run on real time.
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
        // The death signal covers only a parent that dies after prctl(). If it died before, the
        // child already has another parent and must leave by itself.
        if (::getppid() != parent)
            ::_exit(127);
        // A blocked signal or an ignored SIGPIPE would outlast execve(), so both are put back to
        // their defaults.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr); // NOLINT(concurrency-mt-unsafe): one thread
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &default_action, nullptr);
        // Lifted above 2 first: when the test runs with stdin closed, one of
        // them may itself be 0, 1 or 2.
        const int in = ::fcntl(input.get(), F_DUPFD_CLOEXEC, 3);
        const int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
        const int err = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
        // dup2() clears close-on-exec on 0 to 2, while the lifted copies keep it and vanish at
        // execve().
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
    // With the parent's own copy of the writing end open, the read below would never see the end
    // of the pipe.
    status_out.reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(status_in.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    // Bytes arrive only when the child failed before its program ran. It is reaped first, then
    // errno is set, as the reaping could change it.
    if (got > 0) {
        reap(pid);
        errno = error;
        fail("cannot run " + program);
    }
    return pid;
}

} // namespace process

int open_fd_count() {
    DIR *fds = ::opendir("/proc/self/fd");
    if (!fds)
        process::fail("/proc/self/fd");
    int count = 0;
    while (const dirent *entry = ::readdir(fds)) { // NOLINT(concurrency-mt-unsafe): our own stream
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(fds);
    // Leaves out the descriptor that opendir() itself holds: with 0, 1 and 2 open the listing
    // shows four, and the result is 3.
    return count - 1;
}

} // namespace harness
