// Processes and waits on real time, for the private bus and the harness's
// children: they keep to the real clock also when the test runs under
// libfaketime. No test framework, so that benchmarks and fuzzers use it too.
#pragma once

#include <tarvik_posix/descriptor.hpp>

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {
namespace process {

using Fd = tarvik_posix::Descriptor;

// Throws std::system_error of errno with `what`.
[[noreturn]] void fail(const std::string &what);

// CLOCK_MONOTONIC as the kernel keeps it, past any preload.
std::chrono::nanoseconds real_now();

// Waits until one of `fds` has an event or `deadline` (of real_now()) passes;
// false when the deadline came first.
bool wait_for_event(pollfd *fds, nfds_t count, std::chrono::nanoseconds deadline);

// A descriptor that polls readable once the process has ended, or none where
// the system call is unknown (valgrind 3.19 does not implement it).
Fd open_process(pid_t pid);

// Whether the process has ended, without reaping it.
bool has_exited(pid_t pid);

// How long a wait without a process descriptor goes before it looks again.
constexpr std::chrono::milliseconds exit_check_interval{10};

// Waits for the process to end without reaping it; false on timeout.
bool wait_for_exit(pid_t pid, std::chrono::nanoseconds timeout);

int reap(pid_t pid); // its wait status; retries on EINTR

std::string read_file(const std::string &path); // "" when it cannot be read

// Scratch folders and files of a test process, named after it:
// /tmp/tarvik-KIND-PID.XXXXXX (a file: with ".SUFFIX" after it), KIND one of
// bus, broker, nats, child, pybus (the Python fixtures') and metrics (the
// Prometheus tests'). A test that its runner kills (a timeout's SIGKILL or
// SIGTERM) cannot remove its own, so the first scratch folder or file of a
// process removes those of every process that has ended; those of a process
// still running stay. Both throw std::system_error.
std::string make_scratch_folder(const std::string &kind);
Fd make_scratch_file(const std::string &kind, const std::string &suffix, std::string &path);

// The path of `name` by PATH, or "" when it is not found there.
std::string find_program(const std::string &name);

// Starts `argv` with stdin from /dev/null, stdout and stderr on the given
// descriptors, and `keep_fd` (if not -1) inherited under its own number,
// without the test's LD_PRELOAD and FAKETIME, and killed when this process
// ends. Every other descriptor stays as the test left it: a test that checks
// the close-on-exec flag of the library's descriptors needs children that
// inherit whatever is inheritable. Throws std::system_error when the program
// cannot be run.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd, int keep_fd = -1);

} // namespace process

// Descriptors open in this process, from /proc/self/fd.
int open_fd_count();

} // namespace harness
