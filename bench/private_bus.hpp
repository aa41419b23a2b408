// A dbus-daemon of type "system" of the benchmark's own, so that the
// end-to-end runs never touch the machine's bus.
#pragma once

#include <string>
#include <sys/types.h>

namespace bench {

// Starts the daemon in a fresh folder under /tmp (unix:path address,
// EXTERNAL auth, a policy that allows everything) and exports its address as
// DBUS_SYSTEM_BUS_ADDRESS for this process. Throws std::runtime_error when it
// does not print its address within 10 s. Destruction sends SIGTERM to the
// daemon, reaps it and removes the folder.
class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    const std::string &address() const { return address_; }
    pid_t pid() const { return pid_; }

  private:
    void stop();

    std::string folder_;
    std::string config_path_;
    std::string socket_path_;
    std::string address_;
    pid_t pid_ = -1;
};

} // namespace bench
