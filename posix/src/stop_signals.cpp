/*
 * Turns SIGINT and SIGTERM into data read from a descriptor: the constructor blocks them and opens
 * the signalfd, and read_stop_signal() takes them from it one at a time.
 */
#include <tarvik_posix/stop_signals.hpp>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace tarvik_posix {
namespace {

sigset_t stop_set() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

} // namespace

StopSignals::StopSignals() {
    const sigset_t signals = stop_set();
    if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot block SIGINT and SIGTERM");
    // Blocking comes first, so that a signal arriving between the two steps stays pending and can
    // be read here instead of taking its default action.
    fd_ = signalfd(-1, &signals, SFD_CLOEXEC);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create a signalfd");
}

StopSignals::~StopSignals() {
    close(fd_);
}

int read_stop_signal(int fd) {
    signalfd_siginfo info{};
    ssize_t got;
    while ((got = read(fd, &info, sizeof info)) < 0 && errno == EINTR) {
    }
    if (got < 0)
        return -1;
    // read() sets no errno for a short count, so one is set for the caller.
    if (got != sizeof info) {
        errno = EIO;
        return -1;
    }
    return int(info.ssi_signo);
}

} // namespace tarvik_posix
