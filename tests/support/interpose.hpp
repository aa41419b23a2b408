// Calls that libtarvik makes, made to fail or held on demand, so that a test
// opens a failure path or a race window deterministically instead of waiting
// for the scheduler or the system to do so.
//
// The executable that links interpose.cpp defines the calls below; it is
// linked with -rdynamic, so its definitions come first for libtarvik, as the
// syslog capture's do. Each forwards to the next definition (libc's, or a
// sanitizer's interceptor) and acts only on calls made from libtarvik's own
// code, never on those of libsystemd, the provider or the test.
#pragma once

#include <chrono>

namespace interpose {

enum class Call {
    dup_descriptor, // fcntl(F_DUPFD_CLOEXEC): the copy of the scene socket
    make_eventfd,   // eventfd(): the wake-up descriptor
    start_thread,   // pthread_create(): the receiver thread
    wake_up,        // write() of the eight-byte wake-up value
    lock,           // pthread_mutex_lock(): the handle's lock
};

// The next such call fails: it returns its failure value with errno (for
// start_thread, the result) set to `error`, and has no other effect.
void fail_next(Call call, int error);

// The next such call waits until release(call), then proceeds. For
// start_thread the thread is created, and its routine waits before it runs.
// For lock only a call made on the thread that asks counts, so that a
// callback can hold its own receiver's next lock.
void hold_next(Call call);

// Until a held call has arrived and waits; false when none did in time.
bool wait_until_held(Call call, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Lets a held call go on, or disarms a hold that no call has met yet.
void release(Call call);

// Disarms every failure and releases every hold.
void reset();

} // namespace interpose
