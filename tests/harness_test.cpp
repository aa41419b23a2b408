// The harness's own checks: every other suite trusts the private bus, the log
// capture, the descriptor count and the children to be what they claim.
#include "harness.hpp"
#include "syslog_probe.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <system_error>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::BusTest;
using harness::Child;
using harness::PrivateBus;

// Asks the bus daemon for its id on a connection of its own, as the library
// connects: sd_bus_open_system(), which follows DBUS_SYSTEM_BUS_ADDRESS.
// Returns the id, or the negative errno of the step that failed.
struct BusId {
    int result = 0;
    std::string id;
};

BusId ask_bus_id() {
    sd_bus *raw = nullptr;
    int result = sd_bus_open_system(&raw);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, sd_bus_flush_close_unref);
    if (result < 0)
        return {result, {}};
    sd_bus_error error{};
    sd_bus_message *reply_raw = nullptr;
    result = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetId", &error, &reply_raw, "");
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> reply(reply_raw,
                                                                           sd_bus_message_unref);
    sd_bus_error_free(&error);
    if (result < 0)
        return {result, {}};
    const char *id = nullptr;
    result = sd_bus_message_read(reply.get(), "s", &id);
    if (result < 0)
        return {result, {}};
    return {0, id};
}

TEST_F(BusTest, AnswersAtTheAddressItExports) {
    EXPECT_EQ(bus->address(), "unix:path=" + bus->folder() + "/bus");
    EXPECT_EQ(harness::environment("DBUS_SYSTEM_BUS_ADDRESS"), bus->address());
    EXPECT_GT(bus->pid(), 0);
    const BusId answer = ask_bus_id();
    ASSERT_EQ(answer.result, 0);
    EXPECT_EQ(answer.id.size(), 32u);
}

TEST_F(BusTest, RestartsAtTheSameAddress) {
    const BusId first = ask_bus_id();
    ASSERT_EQ(first.result, 0);

    bus->stop();
    EXPECT_EQ(bus->pid(), -1);
    EXPECT_EQ(ask_bus_id().result, -ENOENT);
    bus->stop();

    bus->start();
    EXPECT_GT(bus->pid(), 0);
    EXPECT_EQ(harness::environment("DBUS_SYSTEM_BUS_ADDRESS"), bus->address());
    const BusId second = ask_bus_id();
    ASSERT_EQ(second.result, 0);
    EXPECT_NE(second.id, first.id) << "a new daemon has a new id";
}

TEST(PrivateBusTest, LeavesNoDescriptorFolderOrDaemonBehind) {
    const int before = harness::open_fd_count();
    std::string folder;
    pid_t pid = -1;
    {
        PrivateBus bus;
        folder = bus.folder();
        pid = bus.pid();
        bus.stop();
        bus.start();
        EXPECT_NE(bus.pid(), pid);
        pid = bus.pid();
        EXPECT_EQ(ask_bus_id().result, 0);
    }
    EXPECT_EQ(harness::open_fd_count(), before);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ask_bus_id().result, -ENOENT);
}

TEST(PrivateBusTest, WithoutABusTheSystemBusIsOutOfReach) {
    const auto address = harness::environment("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->find("/run/dbus"), std::string::npos) << *address;
    EXPECT_EQ(ask_bus_id().result, -ENOENT);
}

struct ProbeCase {
    const char *entry_point;
    void (*log)(int priority, const char *word);
    int priority;        // as passed, facility bits included
    int logged_priority; // as the capture records it
    const char *word;
    const char *text;
};

const ProbeCase probe_cases[] = {
    {"syslog", plain_probe_syslog, LOG_ERR, LOG_ERR, "alpha", "probe alpha 1"},
    {"vsyslog", plain_probe_vsyslog, LOG_DAEMON | LOG_WARNING, LOG_WARNING, "beta", "probe beta 2"},
    {"__syslog_chk", fortified_probe_syslog, LOG_USER | LOG_ERR, LOG_ERR, "gamma", "probe gamma 1"},
    {"__vsyslog_chk", fortified_probe_vsyslog, LOG_INFO, LOG_INFO, "delta", "probe delta 2"},
};

TEST(SyslogCaptureTest, RecordsWhatASharedLibraryLogsThroughEachEntryPoint) {
    for (const ProbeCase &probe : probe_cases) {
        SCOPED_TRACE(probe.entry_point);
        harness::logs::clear();
        ASSERT_TRUE(harness::logs::empty());
        probe.log(probe.priority, probe.word);

        const auto entries = harness::logs::all();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].priority, probe.logged_priority);
        EXPECT_EQ(entries[0].text, probe.text);
        EXPECT_FALSE(harness::logs::empty());
        const bool error = probe.logged_priority == LOG_ERR;
        EXPECT_EQ(harness::logs::errors(),
                  error ? std::vector<std::string>{probe.text} : std::vector<std::string>{});
        EXPECT_EQ(harness::logs::count(probe.text), error ? 1u : 0u);
        EXPECT_EQ(harness::logs::count("probe"), 0u) << "count() matches whole texts";
    }
}

TEST(SyslogCaptureTest, KeepsEveryMessageOfConcurrentThreads) {
    harness::logs::clear();
    constexpr int threads = 4;
    constexpr int messages = 250;
    std::vector<std::thread> loggers;
    loggers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        loggers.emplace_back([] {
            for (int m = 0; m < messages; ++m)
                plain_probe_syslog(LOG_ERR, "busy");
        });
    }
    for (auto &logger : loggers)
        logger.join();
    constexpr std::size_t logged = std::size_t{threads} * messages;
    EXPECT_EQ(harness::logs::all().size(), logged);
    EXPECT_EQ(harness::logs::count("probe busy 1"), logged);
}

TEST(OpenFdCountTest, FollowsASocketPair) {
    const int before = harness::open_fd_count();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(harness::open_fd_count(), before + 2);
    ::close(pair[0]);
    EXPECT_EQ(harness::open_fd_count(), before + 1);
    ::close(pair[1]);
    EXPECT_EQ(harness::open_fd_count(), before);
}

// Sets a variable for the life of a scope unless the test runs with one.
class ScopedDefaultEnv {
  public:
    ScopedDefaultEnv(const char *name, const char *value) : name_(name) {
        if (!harness::environment(name)) {
            harness::set_environment(name, value);
            set_ = true;
        }
    }
    ~ScopedDefaultEnv() {
        if (set_)
            harness::set_environment(name_, std::nullopt);
    }
    ScopedDefaultEnv(const ScopedDefaultEnv &) = delete;
    ScopedDefaultEnv &operator=(const ScopedDefaultEnv &) = delete;

  private:
    const char *name_;
    bool set_ = false;
};

TEST(ChildTest, RunsWithoutPreloadOrFaketime) {
    // Under the faketime suite both are set already; elsewhere they are set
    // here. A preload that cannot be loaded would show up on stderr.
    ScopedDefaultEnv preload("LD_PRELOAD", "libtarvik-harness-absent.so");
    ScopedDefaultEnv faketime("FAKETIME", "+0 x100");
    ScopedDefaultEnv kept("TARVIK_HARNESS_KEPT", "kept");
    Child child({"sh", "-c",
                 "echo \"${LD_PRELOAD-no preload} ${FAKETIME-no faketime} $TARVIK_HARNESS_KEPT\""});
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(child.output(), "no preload no faketime kept\n");
    EXPECT_EQ(child.errors(), "");
}

TEST(ChildTest, WaitsForOutputThatComesLater) {
    // The child runs on real time; the wait must too, or under faketime its
    // ten seconds would be over when "booting" wakes it.
    Child child(
        {"sh", "-c",
         "echo starting >&2; sleep 0.2; echo booting; sleep 0.2; echo ready; exec sleep 60"});
    ASSERT_TRUE(child.wait_for_output("ready", 10s)) << child.output() << child.errors();
    EXPECT_EQ(child.output(), "booting\nready\n");
    EXPECT_EQ(child.errors(), "starting\n");
    EXPECT_FALSE(child.wait_for_output("never", 50ms));
}

TEST(ChildTest, StopsWaitingWhenTheChildExits) {
    Child child({"sh", "-c", "echo other; exit 3"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.wait_for_output("ready", 60s));
    // Under faketime the clock runs a hundred times faster: a wait that ran
    // into its 60 s would show as hours, an early return as a second or so.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(child.wait(), status);
    EXPECT_TRUE(child.wait_for_output("other", 10s));
}

TEST(ChildTest, ReportsTheSignalThatEndedIt) {
    Child child({"sleep", "60"});
    child.signal(SIGTERM);
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ChildTest, IsKilledAndReapedWhenDestroyed) {
    const int before = harness::open_fd_count();
    pid_t pid = -1;
    {
        Child child({"sleep", "60"});
        pid = child.pid();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(harness::open_fd_count(), before);
}

TEST(ChildTest, RefusesAProgramThatDoesNotExist) {
    const int before = harness::open_fd_count();
    for (const char *program : {"/nonexistent/tarvik-program", "tarvik-program-not-on-path"}) {
        SCOPED_TRACE(program);
        try {
            Child child({program});
            ADD_FAILURE() << "started " << child.pid();
        } catch (const std::system_error &error) {
            EXPECT_EQ(error.code().value(), ENOENT) << error.what();
        }
    }
    EXPECT_EQ(harness::open_fd_count(), before);
}

// Run by TheKilledTest only: holds a private bus and a simulator, with their
// folder and files, until it is killed. Says what it holds on standard
// output, a "pid N" or "path P" a line, then "ready".
TEST(TheKilledTest, DISABLED_HoldsABusASimulatorAndTheirFiles) {
    PrivateBus bus;
    Child sim({harness::sim_program()});
    ASSERT_TRUE(sim.wait_for_output("ready")) << sim.errors();
    std::printf("pid %d\npid %d\n", int(bus.pid()), int(sim.pid()));
    const std::string own = "-" + std::to_string(::getpid()) + ".";
    for (const auto &entry : std::filesystem::directory_iterator("/tmp"))
        if (const std::string name = entry.path().filename();
            name.starts_with("tarvik-") && name.find(own) != std::string::npos)
            std::printf("path %s\n", entry.path().c_str());
    std::puts("ready");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

// The start of another test process, which makes a private bus and removes
// first what test processes that ended left.
void start_the_next_test() {
    Child next({"/proc/self/exe", "--gtest_filter=BusTest.AnswersAtTheAddressItExports"});
    const int status = next.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << next.output() << next.errors();
}

// A test that its runner kills, as ctest's timeout does, leaves no process
// running: each child gets SIGKILL when the test goes. Its folder and files
// stay, and the next test process to start removes them.
class TheKilledTest : public ::testing::TestWithParam<int> {};

// Makes the orphans of this process's descendants its own children, to be
// waited for, for as long as it lives. qemu-user knows no such request.
class Subreaper {
  public:
    Subreaper() : error_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : errno) {}
    ~Subreaper() {
        if (error_ == 0)
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    Subreaper(const Subreaper &) = delete;
    Subreaper &operator=(const Subreaper &) = delete;

    // 0, or why the request was refused; EINVAL where it is unknown.
    int error() const { return error_; }

  private:
    int error_;
};

TEST_P(TheKilledTest, LeavesNoProcessAndItsFilesGoAtTheNextStart) {
    // The killed test's children come to this process, to be waited for.
    const Subreaper subreaper;
    if (subreaper.error() == EINVAL)
        GTEST_SKIP() << "this system cannot make a process the subreaper of its descendants";
    ASSERT_EQ(subreaper.error(), 0) << tarvik_posix::error_text(subreaper.error());
    std::vector<pid_t> pids;
    std::vector<std::string> paths;
    {
        Child killed({"/proc/self/exe",
                      "--gtest_filter=TheKilledTest.DISABLED_HoldsABusASimulatorAndTheirFiles",
                      "--gtest_also_run_disabled_tests"});
        ASSERT_TRUE(killed.wait_for_output("ready\n", 20s)) << killed.output() << killed.errors();
        std::istringstream lines(killed.output());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("pid "))
                pids.push_back(std::stoi(line.substr(4)));
            else if (line.starts_with("path "))
                paths.push_back(line.substr(5));
        }
        killed.signal(GetParam());
        const int status = killed.wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
    }
    ASSERT_EQ(pids.size(), 2u);
    // The bus folder and the simulator's two output files.
    ASSERT_EQ(paths.size(), 3u);
    for (const pid_t pid : pids) {
        EXPECT_TRUE(harness::process::wait_for_exit(pid, 10s)) << "process " << pid << " runs on";
        ::kill(pid, SIGKILL);
        harness::process::reap(pid);
    }
    // Whichever test process starts next removes them, this one's or another
    // that runs beside it.
    start_the_next_test();
    for (const std::string &path : paths)
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(BySignal, TheKilledTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto &signal) {
                             return std::string(sigabbrev_np(signal.param));
                         });

// The same for a script that started a bus with private-bus.sh: the daemon
// goes with the shell, although it runs in a session of its own.
TEST_P(TheKilledTest, ScriptLeavesNoBusDaemon) {
    const Subreaper subreaper;
    if (subreaper.error() == EINVAL)
        GTEST_SKIP() << "this system cannot make a process the subreaper of its descendants";
    ASSERT_EQ(subreaper.error(), 0) << tarvik_posix::error_text(subreaper.error());
    const std::string folder = harness::process::make_scratch_folder("bus");
    pid_t daemon = -1;
    {
        const std::string started = "set -euo pipefail; source \"$0\"; start_private_bus \"$1\"; "
                                    "echo \"pid $private_bus_pid\"; wait \"$private_bus_pid\"";
        Child script({"bash", "-c", started, TARVIK_PRIVATE_BUS_SCRIPT, folder});
        ASSERT_TRUE(script.wait_for_output("\n", 20s)) << script.output() << script.errors();
        ASSERT_TRUE(script.output().starts_with("pid ")) << script.output();
        daemon = std::stoi(script.output().substr(4));
        script.signal(GetParam());
        const int status = script.wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
    }
    EXPECT_TRUE(harness::process::wait_for_exit(daemon, 10s))
        << "dbus-daemon " << daemon << " runs on";
    ::kill(daemon, SIGKILL);
    harness::process::reap(daemon);
    std::filesystem::remove_all(folder);
}

// The next start removes only what processes that ended left: the scratch of
// a process still running stays.
TEST(ScratchTest, ThatOfARunningProcessStays) {
    Child running({"sleep", "60"});
    const std::string path = "/tmp/tarvik-bus-" + std::to_string(running.pid()) + ".kept";
    ASSERT_TRUE(std::filesystem::create_directory(path));
    start_the_next_test();
    EXPECT_TRUE(std::filesystem::exists(path));
    running.signal(SIGKILL);
    running.wait();
    start_the_next_test();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SimProgramTest, NamesTheBuiltProvider) {
    const std::string path = harness::sim_program();
    EXPECT_EQ(std::filesystem::path(path).filename(), "tarvik-sim");
    EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
}

#ifdef TARVIK_UNDER_FAKETIME
TEST(FaketimeTest, TheTestClockRunsFasterThanRealTime) {
    const double real_start = harness::real_seconds();
    const double test_start = harness::library_seconds();
    Child child({"sleep", "0.1"});
    child.wait();
    const double real = harness::real_seconds() - real_start;
    const double test = harness::library_seconds() - test_start;
    EXPECT_GT(test, 10 * real) << "real " << real << " s, test " << test << " s";
}
#endif

} // namespace
