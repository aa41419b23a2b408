// SIGINT and SIGTERM as a descriptor, the way every tarvik program stops:
// the signals are blocked before the program starts a thread, so that every
// thread inherits the mask, no handler runs in the middle of a library call,
// and the one place that cares learns of them by reading a signalfd, which a
// poll() can watch beside its other descriptors.
//
//   const tarvik_posix::StopSignals stop; // before the first thread
//   ... start threads, poll stop.fd() ...
//   const int signal_number = tarvik_posix::read_stop_signal(stop.fd());
#pragma once

namespace tarvik_posix {

class StopSignals {
  public:
    // Blocks SIGINT and SIGTERM in the calling thread and opens a
    // close-on-exec signalfd for them. Throws std::system_error, whose
    // what() says which step failed and why.
    StopSignals();
    // Closes the descriptor. The signals stay blocked: the program is about
    // to end, and a late Ctrl-C must not kill it in the middle of its
    // clean-up.
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Takes one signal from the signalfd `fd`, waiting for one unless the
// descriptor is non-blocking, and returns its number; -1 with errno set when
// the read fails (EINTR is retried).
int read_stop_signal(int fd);

} // namespace tarvik_posix
