/*
 * The C side of bench/python/cost.py, loaded into the Python process with
 * ctypes: one subscription in callback mode whose callback counts and frees
 * each message, as rate_client.c does, and which the benchmark holds back
 * while the package takes its turn. A held callback keeps the receiver from
 * reading, so the service's writer for this session waits on a full socket
 * and costs the other session nothing.
 *
 * The callback runs on the library's receiver thread; paced_client_run()
 * and paced_client_hold() run on the benchmark's thread.
 */
#define _POSIX_C_SOURCE 200809L

#include <tarvik.h>

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>

typedef struct paced_client {
    tarvik_t *tarvik;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    atomic_bool held;
    int ending;
    atomic_ulong delivered;
} paced_client;

static void on_message(void *message, size_t size, void *user_data) {
    (void)size;
    paced_client *client = user_data;
    free(message);
    atomic_fetch_add_explicit(&client->delivered, 1, memory_order_relaxed);
    if (!atomic_load_explicit(&client->held, memory_order_acquire))
        return;
    pthread_mutex_lock(&client->lock);
    while (atomic_load(&client->held) && !client->ending)
        pthread_cond_wait(&client->changed, &client->lock);
    pthread_mutex_unlock(&client->lock);
}

static void set_held(paced_client *client, int held, int ending) {
    pthread_mutex_lock(&client->lock);
    atomic_store(&client->held, held);
    client->ending = ending;
    pthread_cond_broadcast(&client->changed);
    pthread_mutex_unlock(&client->lock);
}

/* A subscribed client, held; NULL with *result set when it cannot be made. */
paced_client *paced_client_start(int32_t channel, int32_t data_format, int *result) {
    paced_client *client = calloc(1, sizeof *client);
    if (!client) {
        *result = -1;
        return NULL;
    }
    pthread_mutex_init(&client->lock, NULL);
    pthread_cond_init(&client->changed, NULL);
    atomic_store(&client->held, 1);
    client->tarvik = tarvik_create(channel, data_format, client);
    if (!client->tarvik ||
        tarvik_set_on_sized_message_arrived_callback(client->tarvik, on_message) != 0) {
        *result = -1;
    } else {
        *result = tarvik_subscribe(client->tarvik);
        if (*result == 0)
            return client;
    }
    tarvik_delete(client->tarvik);
    pthread_cond_destroy(&client->changed);
    pthread_mutex_destroy(&client->lock);
    free(client);
    return NULL;
}

/* Lets the callback run; the count of messages delivered so far. */
unsigned long paced_client_run(paced_client *client) {
    set_held(client, 0, 0);
    return atomic_load(&client->delivered);
}

/* Holds the next callback back; the count of messages delivered so far. */
unsigned long paced_client_hold(paced_client *client) {
    set_held(client, 1, 0);
    return atomic_load(&client->delivered);
}

/* The count of messages delivered so far. */
unsigned long paced_client_delivered(paced_client *client) {
    return atomic_load(&client->delivered);
}

void paced_client_stop(paced_client *client) {
    set_held(client, 0, 1);
    tarvik_unsubscribe(client->tarvik);
    tarvik_delete(client->tarvik);
    pthread_cond_destroy(&client->changed);
    pthread_mutex_destroy(&client->lock);
    free(client);
}
