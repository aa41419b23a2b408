// tarvik-with-hosts HOSTS PROGRAM [ARGUMENT...]
//
// Runs PROGRAM with the file HOSTS in place of /etc/hosts, so that a test
// decides which addresses a name such as "localhost" has, while the C
// library's own resolver reads it as it reads the machine's. PROGRAM gets a
// mount namespace of its own, inside a user namespace that maps the caller's
// user and group to themselves: it runs as the caller (a bus daemon sees the
// same user), and the machine's mounts stay as they are.
//
// Exits with 125 and a line on stderr when the namespaces or the mount
// cannot be made, 127 when PROGRAM cannot be run; becomes PROGRAM otherwise.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr int cannot_isolate = 125;
constexpr int cannot_run = 127;

[[noreturn]] void fail(int status, const std::string &what) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): a program of one thread
    std::fprintf(stderr, "tarvik-with-hosts: %s: %s\n", what.c_str(), std::strerror(errno));
    std::_Exit(status);
}

void write_file(const char *path, const std::string &text) {
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0)
        fail(cannot_isolate, path);
    const bool written = write(file, text.data(), text.size()) == ssize_t(text.size());
    const int error = errno;
    close(file);
    errno = error;
    if (!written)
        fail(cannot_isolate, path);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fputs("usage: tarvik-with-hosts HOSTS PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0)
        fail(cannot_isolate, "cannot make a user and mount namespace");
    // A process without privileges may map only its own user and group, and
    // its group only once it gave up setgroups().
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", uid + " " + uid + " 1");
    write_file("/proc/self/gid_map", gid + " " + gid + " 1");
    // Private first, so that the mount below reaches no other namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        fail(cannot_isolate, "cannot make the mounts private");
    if (mount(argv[1], "/etc/hosts", nullptr, MS_BIND, nullptr) < 0)
        fail(cannot_isolate, std::string("cannot mount ") + argv[1] + " on /etc/hosts");
    execvp(argv[2], argv + 2);
    fail(cannot_run, std::string("cannot run ") + argv[2]);
}
