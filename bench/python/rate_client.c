/*
 * The C side of the comparison with the Python package: one subscription
 * whose message callback counts and frees each message, as the package's
 * consumer loop counts each message it takes.
 *
 *   tarvik_bench_rate_client SECONDS DATA_FORMAT
 *
 * Counts from the first message on for SECONDS and prints
 * "MESSAGES ELAPSED_SECONDS" on stdout.
 */
#define _POSIX_C_SOURCE 200809L

#include <tarvik.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static atomic_ulong delivered;

static void on_message(void *message, size_t size, void *user_data) {
    (void)size;
    (void)user_data;
    free(message);
    atomic_fetch_add_explicit(&delivered, 1, memory_order_relaxed);
}

static double now_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void pause_seconds(double seconds) {
    struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SECONDS DATA_FORMAT\n", argv[0]);
        return 2;
    }
    const double seconds = atof(argv[1]);
    tarvik_t *tarvik = tarvik_create(-1, atoi(argv[2]), NULL);
    if (!tarvik || tarvik_set_on_sized_message_arrived_callback(tarvik, on_message) != 0)
        return 1;
    const int subscribed = tarvik_subscribe(tarvik);
    if (subscribed != 0) {
        fprintf(stderr, "subscription failed: %d\n", subscribed);
        tarvik_delete(tarvik);
        return 1;
    }
    const double give_up = now_seconds() + 10;
    while (atomic_load(&delivered) == 0 && now_seconds() < give_up)
        pause_seconds(0.001);
    const unsigned long first = atomic_load(&delivered);
    const double start = now_seconds();
    pause_seconds(seconds);
    const unsigned long last = atomic_load(&delivered);
    const double elapsed = now_seconds() - start;
    tarvik_unsubscribe(tarvik);
    tarvik_delete(tarvik);
    if (first == 0) {
        fprintf(stderr, "no message within 10 s\n");
        return 1;
    }
    printf("%lu %.6f\n", last - first, elapsed);
    return 0;
}
