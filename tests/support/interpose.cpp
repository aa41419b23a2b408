// Definitions of the interposed calls; see interpose.hpp.
#include "interpose.hpp"

#include <tarvik.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#define TARVIK_INTERPOSE_EXPORT __attribute__((visibility("default")))

namespace {

using FcntlFunction = int (*)(int, int, ...);
using EventfdFunction = int (*)(unsigned int, int);
using ThreadStart = void *(*)(void *);
using CreateFunction = int (*)(pthread_t *, const pthread_attr_t *, ThreadStart, void *);
using WriteFunction = ssize_t (*)(int, const void *, size_t);
using LockFunction = int (*)(pthread_mutex_t *);

// The definition that this one stands in front of: libc's, or a sanitizer's
// interceptor. Looked up on first use, which may come before main(); the
// lookup itself takes none of the locks interposed here.
template <typename Function>
Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

constexpr std::size_t call_count = 5;

struct Switch {
    std::atomic<bool> armed{false};
    int error = 0;     // fail_next: errno or result; 0 for a hold
    bool held = false; // a call waits in the hold
    bool released = false;
    pthread_t thread{}; // lock: the thread whose call counts
};

// Objects at namespace scope, not function-local statics: their first use
// can come from inside an interposed pthread_mutex_lock, where the guard of a
// static's initialisation would lock again. The switches' own lock is never
// taken by libtarvik, so the interposed lock passes it straight on.
struct Switches {
    std::mutex mutex;
    std::condition_variable changed;
    std::array<Switch, call_count> entries;
};
Switches switches_instance;

Switches &switches() {
    return switches_instance;
}

Switch &entry(interpose::Call call) {
    return switches().entries[static_cast<std::size_t>(call)];
}

const void *libtarvik_base() {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void *>(&tarvik_create), &info) ? info.dli_fbase : nullptr;
}

bool from_libtarvik(const void *return_address) {
    Dl_info info{};
    return dladdr(return_address, &info) && info.dli_fbase == libtarvik_base();
}

// Whether this call is met by an armed switch. Returns the error to fail
// with, 0 to go on (after waiting out a hold), or -1 when nothing is armed.
int meet(interpose::Call call, const void *return_address) {
    Switch &s = entry(call);
    if (!s.armed.load(std::memory_order_acquire) || !from_libtarvik(return_address))
        return -1;
    std::unique_lock guard(switches().mutex);
    if (!s.armed || (call == interpose::Call::lock && !pthread_equal(s.thread, pthread_self())))
        return -1;
    s.armed = false;
    if (s.error != 0)
        return s.error;
    s.held = true;
    switches().changed.notify_all();
    switches().changed.wait(guard, [&] { return s.released; });
    s.held = false;
    return 0;
}

struct HeldStart {
    ThreadStart routine;
    void *argument;
};

void *start_when_released(void *argument) {
    const HeldStart start = *static_cast<HeldStart *>(argument);
    delete static_cast<HeldStart *>(argument);
    Switch &s = entry(interpose::Call::start_thread);
    {
        std::unique_lock guard(switches().mutex);
        s.held = true;
        switches().changed.notify_all();
        switches().changed.wait(guard, [&] { return s.released; });
        s.held = false;
    }
    return start.routine(start.argument);
}

int fcntl_with(FcntlFunction function, const void *caller, int fd, int command, void *argument) {
    if (command == F_DUPFD_CLOEXEC) {
        const int error = meet(interpose::Call::dup_descriptor, caller);
        if (error > 0) {
            errno = error;
            return -1;
        }
    }
    return function(fd, command, argument);
}

} // namespace

extern "C" {

TARVIK_INTERPOSE_EXPORT int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    static const auto function = next<FcntlFunction>("fcntl");
    return fcntl_with(function, __builtin_return_address(0), fd, command, argument);
}

TARVIK_INTERPOSE_EXPORT int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    static const auto function = next<FcntlFunction>("fcntl64");
    return fcntl_with(function, __builtin_return_address(0), fd, command, argument);
}

TARVIK_INTERPOSE_EXPORT int eventfd(unsigned int initial, int flags) noexcept {
    static const auto function = next<EventfdFunction>("eventfd");
    const int error = meet(interpose::Call::make_eventfd, __builtin_return_address(0));
    if (error > 0) {
        errno = error;
        return -1;
    }
    return function(initial, flags);
}

TARVIK_INTERPOSE_EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                           ThreadStart routine, void *argument) noexcept {
    static const auto function = next<CreateFunction>("pthread_create");
    Switch &s = entry(interpose::Call::start_thread);
    if (s.armed.load(std::memory_order_acquire) && from_libtarvik(__builtin_return_address(0))) {
        std::unique_lock guard(switches().mutex);
        if (s.armed) {
            s.armed = false;
            if (s.error != 0)
                return s.error;
            guard.unlock();
            auto *held = new (std::nothrow) HeldStart{routine, argument};
            if (!held)
                return EAGAIN;
            const int r = function(thread, attributes, start_when_released, held);
            if (r != 0)
                delete held;
            return r;
        }
    }
    return function(thread, attributes, routine, argument);
}

TARVIK_INTERPOSE_EXPORT ssize_t write(int fd, const void *buffer, size_t count) {
    static const auto function = next<WriteFunction>("write");
    if (count == sizeof(uint64_t)) {
        const int error = meet(interpose::Call::wake_up, __builtin_return_address(0));
        if (error > 0) {
            errno = error;
            return -1;
        }
    }
    return function(fd, buffer, count);
}

TARVIK_INTERPOSE_EXPORT int pthread_mutex_lock(pthread_mutex_t *mutex) noexcept {
    // Not a static: guarding its initialisation may itself lock.
    static std::atomic<LockFunction> resolved{nullptr};
    LockFunction function = resolved.load(std::memory_order_acquire);
    if (!function) {
        function = next<LockFunction>("pthread_mutex_lock");
        resolved.store(function, std::memory_order_release);
    }
    if (entry(interpose::Call::lock).armed.load(std::memory_order_acquire))
        meet(interpose::Call::lock, __builtin_return_address(0));
    return function(mutex);
}

} // extern "C"

namespace interpose {

void fail_next(Call call, int error) {
    std::lock_guard guard(switches().mutex);
    Switch &s = entry(call);
    s.error = error;
    s.released = false;
    s.armed = true;
}

void hold_next(Call call) {
    std::lock_guard guard(switches().mutex);
    Switch &s = entry(call);
    s.error = 0;
    s.released = false;
    s.thread = pthread_self();
    s.armed = true;
}

bool wait_until_held(Call call, std::chrono::milliseconds timeout) {
    std::unique_lock guard(switches().mutex);
    return switches().changed.wait_for(guard, timeout, [&] { return entry(call).held; });
}

void release(Call call) {
    {
        std::lock_guard guard(switches().mutex);
        Switch &s = entry(call);
        s.armed = false;
        s.released = true;
    }
    switches().changed.notify_all();
}

void reset() {
    for (std::size_t i = 0; i < call_count; ++i)
        release(static_cast<Call>(i));
}

} // namespace interpose
