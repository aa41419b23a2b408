/*
 * A shared library that logs the way libtarvik does, built once plainly
 * (calls syslog and vsyslog) and once with _FORTIFY_SOURCE (calls
 * __syslog_chk and __vsyslog_chk), so that the harness's self-test sees each
 * of the four entry points replaced across a library boundary.
 */
#include "syslog_probe.h"

#include <stdarg.h>
#include <syslog.h>

#define PROBE_CONCAT2(a, b) a##b
#define PROBE_CONCAT(a, b) PROBE_CONCAT2(a, b)
#define PROBE(name) PROBE_CONCAT(SYSLOG_PROBE_PREFIX, name)

void PROBE(syslog)(int priority, const char *word) {
    syslog(priority, "probe %s %d", word, 1);
}

static void forward(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void forward(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void PROBE(vsyslog)(int priority, const char *word) {
    forward(priority, "probe %s %d", word, 2);
}
