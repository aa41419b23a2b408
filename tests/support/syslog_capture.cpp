// The test executable's own syslog(). The executable is linked with -rdynamic,
// so these definitions come first in the dynamic linker's search and replace
// libc's for every shared library of the process, libtarvik included. Code
// built with _FORTIFY_SOURCE calls the __*_chk entry points instead, so those
// are replaced as well. Nothing reaches the machine's log.
//
// This file defines the functions that the fortified header would otherwise
// define inline.
#undef _FORTIFY_SOURCE

#include "syslog_capture.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>

#define TARVIK_CAPTURE_EXPORT __attribute__((visibility("default")))

extern "C" {
void __syslog_chk(int priority, int flag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void __vsyslog_chk(int priority, int flag, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
}

namespace {

struct Capture {
    std::mutex mutex;
    std::vector<harness::LogEntry> entries;
};

// Never destroyed: a receiver thread of the library may still log while the
// process runs its exit handlers.
Capture &capture() {
    static Capture *const instance = new Capture;
    return *instance;
}

// Runs on whichever thread logs, the library's receiver threads included.
// noexcept: an allocation failure ends the test run rather than unwinding
// through the library's C frames.
void record(int priority, const char *format, va_list args) noexcept {
    const int saved_errno = errno; // for %m
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0u, '\0');
    errno = saved_errno;
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    {
        std::lock_guard lock(capture().mutex);
        capture().entries.push_back({LOG_PRI(priority), std::move(text)});
    }
    // A real syslog() that cannot reach the log socket leaves errno changed;
    // so does this one, so that a caller relying on errno surviving a log
    // call fails its test here rather than on a device.
    errno = ENOTCONN;
}

} // namespace

extern "C" {

TARVIK_CAPTURE_EXPORT void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

TARVIK_CAPTURE_EXPORT void vsyslog(int priority, const char *format, va_list args) {
    record(priority, format, args);
}

TARVIK_CAPTURE_EXPORT void __syslog_chk(int priority, int, const char *format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

TARVIK_CAPTURE_EXPORT void __vsyslog_chk(int priority, int, const char *format, va_list args) {
    record(priority, format, args);
}

} // extern "C"

namespace harness::logs {

void clear() {
    std::lock_guard lock(capture().mutex);
    capture().entries.clear();
}

std::vector<LogEntry> all() {
    std::lock_guard lock(capture().mutex);
    return capture().entries;
}

std::vector<std::string> errors() {
    std::vector<std::string> texts;
    for (auto &entry : all()) {
        if (entry.priority == LOG_ERR)
            texts.push_back(std::move(entry.text));
    }
    return texts;
}

std::size_t count(std::string_view text) {
    std::size_t matches = 0;
    for (const auto &entry : all()) {
        if (entry.priority == LOG_ERR && entry.text == text)
            ++matches;
    }
    return matches;
}

bool empty() {
    std::lock_guard lock(capture().mutex);
    return capture().entries.empty();
}

} // namespace harness::logs
