/* A minimal client: subscribes to one channel, counts messages once a second
 * until Ctrl-C (or the given number of seconds), then stops cleanly. */
#define _POSIX_C_SOURCE 200809L
#include <tarvik.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>

static pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned long messages;
static volatile sig_atomic_t stop;

static void on_message(void *message, void *user_data) {
    (void)user_data;
    free(message); /* every delivered buffer belongs to the client */
    pthread_mutex_lock(&count_lock);
    ++messages;
    pthread_mutex_unlock(&count_lock);
}

static void on_connect(void *user_data) {
    fprintf(stderr, "%s: connected\n", (char *)user_data);
}
static void on_disconnect(void *user_data) {
    fprintf(stderr, "%s: stream lost\n", (char *)user_data);
}
static void on_signal(int signo) {
    (void)signo;
    stop = 1;
}

int main(int argc, char **argv) {
    int channel = argc > 1 ? atoi(argv[1]) : -1;
    int data_format = argc > 2 ? atoi(argv[2]) : 3;
    int seconds = argc > 3 ? atoi(argv[3]) : 0;
    openlog("minimal_client", LOG_PERROR, LOG_USER); /* library errors on stderr too */

    struct sigaction action = {.sa_handler = on_signal};
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    tarvik_t *tarvik = tarvik_create(channel, data_format, argv[0]);
    if (!tarvik)
        return 1;
    tarvik_set_on_message_arrived_callback(tarvik, on_message);
    tarvik_set_on_connect_callback(tarvik, on_connect);
    tarvik_set_on_disconnect_callback(tarvik, on_disconnect);
    tarvik_set_reconnect(tarvik, true);

    int result = tarvik_subscribe(tarvik);
    if (result != 0) {
        fprintf(stderr, "subscribe failed: %d\n", result);
        tarvik_delete(tarvik);
        return 1;
    }
    unsigned long last = 0;
    for (int elapsed = 0; !stop && (seconds == 0 || elapsed < seconds); ++elapsed) {
        /* nanosleep: glibc's manual marks sleep MT-Unsafe, and the library
         * runs a thread of its own. */
        nanosleep(&(struct timespec){.tv_sec = 1}, NULL);
        pthread_mutex_lock(&count_lock);
        unsigned long now = messages;
        pthread_mutex_unlock(&count_lock);
        printf("%lu messages, %lu/s\n", now, now - last);
        fflush(stdout);
        last = now;
    }
    tarvik_unsubscribe(tarvik);
    tarvik_delete(tarvik);
    return 0;
}
