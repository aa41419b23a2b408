/*
 * A C client in pull mode for an event loop: the handle's event descriptor
 * sits in the client's own poll() beside standard input, and the messages
 * are taken on the client's thread. Ends on end of input, Ctrl-C, or after
 * the given number of seconds.
 *   poll_client [CHANNEL [DATA_FORMAT [SECONDS]]]
 */
#define _POSIX_C_SOURCE 200809L
#include <tarvik.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signo) {
    (void)signo;
    stop_requested = 1;
}

static double now_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    const int32_t channel = argc > 1 ? atoi(argv[1]) : -1;
    const int32_t data_format = argc > 2 ? atoi(argv[2]) : 3;
    const double seconds = argc > 3 ? atof(argv[3]) : 0;
    unsigned long messages = 0, bytes = 0;
    int status = 0;
    tarvik_t *tarvik;

    openlog("poll_client", LOG_PERROR, LOG_USER);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    tarvik = tarvik_create(channel, data_format, NULL);
    if (!tarvik)
        return 1;
    tarvik_set_reconnect(tarvik, true);
    if (tarvik_set_queue(tarvik, 256, TARVIK_QUEUE_DROP_OLDEST) != 0 ||
        tarvik_subscribe(tarvik) != 0) {
        char reason[256];
        tarvik_get_last_error(tarvik, reason, sizeof reason);
        fprintf(stderr, "poll_client: cannot subscribe: %s\n", reason);
        tarvik_delete(tarvik);
        return 1;
    }
    {
        const double start = now_seconds();
        struct pollfd watched[2];
        watched[0].fd = tarvik_get_event_fd(tarvik);
        watched[0].events = POLLIN;
        watched[1].fd = STDIN_FILENO;
        watched[1].events = POLLIN;
        while (!stop_requested && (seconds <= 0 || now_seconds() - start < seconds)) {
            if (poll(watched, 2, 200) <= 0)
                continue;
            if (watched[1].revents & (POLLIN | POLLHUP)) {
                char line[64];
                if (read(STDIN_FILENO, line, sizeof line) <= 0)
                    break;
            }
            if (watched[0].revents & POLLIN) {
                void *batch[64];
                size_t sizes[64];
                int i, n = tarvik_receive_batch(tarvik, 0, batch, sizes, 64);
                if (n < 0) {
                    status = 1; /* the subscription ended */
                    break;
                }
                for (i = 0; i < n; ++i) {
                    bytes += sizes[i];
                    free(batch[i]);
                }
                messages += (unsigned long)n;
            }
        }
    }
    printf("%lu messages, %lu bytes\n", messages, bytes);
    tarvik_unsubscribe(tarvik);
    tarvik_delete(tarvik);
    return status;
}
