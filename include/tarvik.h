/*
 * libtarvik: the client side of a radar scene stream.
 *
 * A client creates a handle, sets its callbacks and content options, and
 * subscribes. The library asks the provider service on the D-Bus system bus
 * for a Unix socket carrying one radar channel in one data format, and a
 * receiver thread of the handle's own cuts that byte stream into messages and
 * hands each one to the client's message callback.
 *
 * Conventions that hold for every function below:
 *  - Functions that take a handle check it for NULL first; a NULL handle is
 *    logged as "Tarvik must not be NULL." and fails (the exceptions are named).
 *  - Results are 0 for success or one of the negative TARVIK_ codes below;
 *    the capability getters return a count instead.
 *  - Every failure is logged with syslog(3) at LOG_ERR. The library never
 *    opens, closes or configures the log; a client that wants the messages on
 *    stderr calls openlog() with LOG_PERROR itself.
 *  - Every bus call opens a private connection to the system bus (the address
 *    in DBUS_SYSTEM_BUS_ADDRESS, or the default system bus) and closes it
 *    before it returns; it waits in a poll of the library's own until the
 *    service answers or the bus library's default method timeout (25 s) has
 *    passed. A signal that interrupts that poll does not end the call (it
 *    waits on), so a client's handlers run during the call; the calls made
 *    for a handle also end early on tarvik_interrupt() and tarvik_cancel().
 *    The receiver thread keeps the asynchronous signals blocked for its
 *    whole life: the client's signals go to the client's threads.
 *  - A failed call on a handle keeps its reason, one line that a person can
 *    act on, for tarvik_get_last_error(); failures on the receiver thread go
 *    to the failure callback (tarvik_set_on_failure_callback()).
 *  - The library keeps no global state: handles are independent of each
 *    other and may be used from different threads. The calls on one handle
 *    are made one at a time.
 *
 * Where this library guards against the field rather than doing the plainest
 * thing (each is told in full at its function):
 *  - The receiver paces its retries: only the loss of a stream that lasted a
 *    second is followed by the next attempt at once; failed attempts, streams
 *    that end within a second, and a bus that cannot be reached bring a pause
 *    of 50 ms, doubling up to 1 s (tarvik_set_reconnect()). Immediate retries
 *    would hold a core, load the bus daemon and fill the log.
 *  - The sized message callback hands over the buffer's size, so that a
 *    client of the header framing need not trust a size the payload claims.
 *  - Classification ids above 65535 are skipped: an id sizes the table.
 *  - A reply that cannot be read is TARVIK_ERROR, never the bus library's
 *    negative errno (-ENXIO would read as TARVIK_UNAUTHORIZED).
 *  - The scene descriptor is duplicated close-on-exec; when that fails the
 *    call fails and the session is released, not a negative descriptor
 *    handed on.
 *  - Misuse is refused with -1 and a log line rather than deadlocking or
 *    freeing what is in use: stop or delete from the handle's own callbacks,
 *    a second subscribe, a second concurrent unsubscribe, a service switch
 *    while subscribed.
 *  - The first subscription's 180-second window runs on the monotonic clock,
 *    can be set (tarvik_set_first_connection_timeout()) and interrupted.
 *  - A cancel stays (tarvik_cancel()): every later blocking call fails at
 *    once until tarvik_clear_cancel(), the getters too when they keep an
 *    answer, so that a caller need not interrupt again before each call,
 *    and a call that starts just after the cancel cannot slip through it.
 *  - The release of a session can be bounded (tarvik_set_release_timeout();
 *    by default it keeps the bus call's 25 s): against a service that never
 *    answers UnsubscribeSocket, a stop would otherwise wait out 25 s for
 *    every handle.
 *  - In pull mode the connects, losses, failures and the end come through
 *    the queue as events, in order with the messages
 *    (tarvik_receive_event()), so that an event loop needs no callback and no
 *    lock; the callbacks are called as before.
 *  - The queries also come in a form that returns the result code
 *    (tarvik_query_supported_channels(), tarvik_query_object_classifications()),
 *    since the getters' counts cannot tell a failure from an empty answer.
 *  - The statistics count the client's own stops apart from losses.
 *
 * Error names and result codes. The library tells the service's errors apart
 * by their D-Bus name alone:
 *
 *   com.ostrel.Plenvora1.Error.InvalidSession          -2 TARVIK_INVALID_SESSION
 *   com.ostrel.Plenvora1.Error.UnknownService          -3 TARVIK_UNAVAILABLE
 *   com.ostrel.Plenvora1.Error.Timeout                 -3 TARVIK_UNAVAILABLE
 *   org.freedesktop.systemd1.UnitMasked                -3 TARVIK_UNAVAILABLE
 *   com.ostrel.Plenvora1.Error.InvalidDataFormat       -4 TARVIK_INVALID_DATA_FORMAT
 *   com.ostrel.Plenvora1.Error.InvalidChannel          -5 TARVIK_INVALID_CHANNEL
 *   com.ostrel.Plenvora1.Error.Unauthorized            -6 TARVIK_UNAUTHORIZED
 *   com.ostrel.Plenvora1.Error.InvalidConfiguration    -7 TARVIK_INVALID_CONFIGURATION
 *   any other name, or none (no bus, the provider's
 *   name not on the bus, a refused policy, a reply of
 *   the wrong shape, the call's own failure)           -1 TARVIK_ERROR
 *
 * UnsubscribeSocket answered with "com.ostrel.Plenvora1.SessionNotFound" or
 * "org.freedesktop.systemd1.ShuttingDown" counts as released (0).
 *
 * Pacing of the attempts:
 *   first connection (tarvik_subscribe(), reconnect clear), while -3: one
 *     attempt a second, for 180 s by default (tarvik_set_first_connection_timeout());
 *   receiver, after a failed attempt (not -3), a stream that ended within
 *     1 s of its on_connect, or no bus: 50 ms, doubling to at most 1 s;
 *   receiver, after -3: 1 s;
 *   receiver, after a stream that lasted 1 s: none, and the doubling restarts.
 *
 * The bound of every wait:
 *   a bus call: the service's answer, or 25 s (the bus library's default
 *     method timeout); for a handle's calls from a client thread, or for the
 *     receiver's connection attempts, also until tarvik_interrupt() or
 *     tarvik_unsubscribe() respectively, which end it within 100 ms;
 *   the release of a held session (UnsubscribeSocket): the answer, or the
 *     release timeout (tarvik_set_release_timeout(); 25 s by default);
 *     neither a stop nor a cancel cuts it shorter, so that a service that
 *     answers gets every session back;
 *   tarvik_subscribe(): the first-connection window plus one bus call, or
 *     until tarvik_interrupt() or tarvik_cancel();
 *   tarvik_unsubscribe(): a running message callback, then at most the
 *     release of a held session (the release timeout against a silent
 *     service); a connection attempt in progress is abandoned at once;
 *   a pause of the receiver: until tarvik_unsubscribe() or tarvik_cancel();
 *   tarvik_receive(), tarvik_receive_batch(), tarvik_receive_event(): the
 *     timeout, the end of the subscription, or tarvik_cancel().
 *
 * A connection attempt that is abandoned can leave a session at the service
 * that the library never learned of: its reply, with the session's id, is
 * never read. The descriptor that the reply would have carried is closed with
 * the call's connection, so a service that ends a session when its client's
 * end of the stream closes loses nothing. The same holds at the descriptor
 * limit, when the reply's descriptor cannot be received (sd-bus reports
 * EXFULL): the id is in that lost reply, so the library cannot release the
 * session; the kernel closes the descriptor that did not fit.
 */
#ifndef TARVIK_H
#define TARVIK_H

/* A header for C99 as much as for C++: its includes and its typedefs are C's.
 * NOLINTBEGIN(modernize-deprecated-headers,modernize-use-using) */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* TARVIK_VERSION_MAJOR, TARVIK_VERSION_MINOR and TARVIK_VERSION_PATCH: the
 * version of the header a client was built with; tarvik_version() tells the
 * version of the library it runs with. */
#include "tarvik_version.h"

#ifdef __cplusplus
#define TARVIK_NOEXCEPT noexcept
extern "C" {
#else
#define TARVIK_NOEXCEPT
#endif

/* Result codes shared by the bus calls and the handle functions. */
enum {
    TARVIK_OK = 0,
    /* General failure: bad argument, no bus connection, malformed reply,
     * an error name the library does not know. */
    TARVIK_ERROR = -1,
    /* The service does not know the session ("...Error.InvalidSession").
     * tarvik_delete() also returns -2, meaning that a subscription runs. */
    TARVIK_INVALID_SESSION = -2,
    /* The service is not available for now; the only temporary failure. */
    TARVIK_UNAVAILABLE = -3,
    TARVIK_INVALID_DATA_FORMAT = -4,
    TARVIK_INVALID_CHANNEL = -5,
    TARVIK_UNAUTHORIZED = -6,
    TARVIK_INVALID_CONFIGURATION = -7
};

/* The subscriber handle; opaque. (Its tag is not "tarvik", which C++ code
 * knows as the namespace of tarvik.hpp.) */
typedef struct tarvik_handle tarvik_t;

/* Receives one scene message and the handle's user_data. See
 * tarvik_set_on_message_arrived_callback() for what the buffer holds and who
 * frees it. */
typedef void (*message_callback)(void *message, void *user_data);

/* Receives one scene message, its size in bytes and the handle's user_data.
 * See tarvik_set_on_sized_message_arrived_callback(). */
typedef void (*sized_message_callback)(void *message, size_t size, void *user_data);

/* Receives the handle's user_data. */
typedef void (*event_callback)(void *user_data);

/* Receives a failure's result code, its reason (one line; valid during the
 * call only) and the handle's user_data. See tarvik_set_on_failure_callback(). */
typedef void (*failure_callback)(int code, const char *reason, void *user_data);

/* Overflow policies of pull mode; see tarvik_set_queue(). */
enum {
    /* A full queue holds the receiver, and so the service, back. */
    TARVIK_QUEUE_BLOCK = 0,
    /* A full queue drops its oldest message, counted as dropped. */
    TARVIK_QUEUE_DROP_OLDEST = 1
};

/*
 * The stream's counters, since the last tarvik_subscribe(). The caller sets
 * `size` to sizeof(struct tarvik_statistics); the library fills the fields
 * that fit in it and sets `size` to what it filled, so the struct can grow at
 * its end.
 */
struct tarvik_statistics {
    size_t size;
    uint64_t messages;        /* handed to the message callback or put in the queue */
    uint64_t bytes;           /* their sizes, added up */
    uint64_t dropped;         /* of those, taken out of a full queue unread (DROP_OLDEST) */
    uint64_t connects;        /* streams connected (on_connect calls) */
    uint64_t losses;          /* streams that ended other than by the client's own stop */
    uint64_t failed_attempts; /* SubscribeSocket attempts that failed */
    int64_t last_message_ns;  /* CLOCK_MONOTONIC of the last message; 0: none yet */
    int64_t last_connect_ns;  /* CLOCK_MONOTONIC of the last connect; 0: none yet */
    uint32_t queued;          /* messages waiting in the queue now */
    int32_t connected;        /* 1 while a stream is connected */
    int32_t last_failure;     /* result code of the last failure on the receiver; 0: none */
    /* Since 0.4. Subscriptions ended by the client's own stop
     * (tarvik_unsubscribe() or tarvik_cancel() while the receiver ran): 0 or
     * 1. Counted before the receiver learns of the stop, so that an
     * on_disconnect that finds it set knows that no stream was lost. */
    uint64_t stops;
};

/* Since 0.4. The kinds of event of pull mode; see tarvik_receive_event(). */
enum {
    /* A message: `message` and `message_size`; the caller frees `message`. */
    TARVIK_EVENT_MESSAGE = 1,
    /* A stream connected (as on_connect). */
    TARVIK_EVENT_CONNECTED = 2,
    /* A stream ended other than by the client's own stop (as the failure
     * callback and on_disconnect of a loss): `code` and `reason`. */
    TARVIK_EVENT_LOST = 3,
    /* A connection attempt of the receiver failed (as the failure callback):
     * `code` and `reason`. */
    TARVIK_EVENT_FAILED = 4,
    /* The subscription ended for good; the last event of a subscription.
     * `code` is 0 when the client stopped it (tarvik_unsubscribe(),
     * tarvik_cancel()), otherwise the code of the loss or failure after
     * which the receiver gave up (reconnect clear), with its reason. */
    TARVIK_EVENT_STOPPED = 5
};

/*
 * Since 0.4. One event of pull mode. The caller sets `size` to
 * sizeof(struct tarvik_event); the library fills the fields that fit and sets
 * `size` to what it filled, so the struct can grow at its end.
 */
struct tarvik_event {
    size_t size;
    int32_t kind;        /* TARVIK_EVENT_... */
    int32_t code;        /* LOST, FAILED, STOPPED: a result code (see STOPPED); else 0 */
    void *message;       /* MESSAGE: the message, which the caller frees; else NULL */
    size_t message_size; /* MESSAGE: its size (as the sized message callback's); else 0 */
    /* LOST, FAILED, and STOPPED after a loss or failure: the reason, one line
     * owned by the handle, valid until the next tarvik_receive_event() or
     * tarvik_delete(); else NULL. */
    const char *reason;
    int64_t monotonic_ns; /* CLOCK_MONOTONIC when the library read the message or saw the event */
    int64_t realtime_ns;  /* CLOCK_REALTIME of the same instant */
};

/*
 * The service a bus call addresses. The holder of a record owns its three
 * strings and releases each with free(). The two constructors below return
 * fresh copies on every call. When memory runs out a field is NULL; the call
 * functions then fail with TARVIK_ERROR.
 */
typedef struct endpoint {
    char *destination; /* well-known bus name */
    char *object_path;
    char *interface;
} endpoint;

/* ------------------------------------------------------------------------ */
/* Handle and settings                                                      */
/* ------------------------------------------------------------------------ */

/*
 * Creates a handle for `channel` (negative: let the library choose the
 * service's only channel when first needed) and `data_format`, which is sent
 * with the subscription and also selects how the stream is framed (see
 * scene_socket_receive()). `user_data` is passed unchanged to every callback.
 *
 * The handle addresses the provider service "com.ostrel.Plenvora1", or the
 * image-transformation service "com.ostrel.Quastel1" when the environment
 * variable RADAR_USE_QUASTEL is set to anything but "0" (the empty string
 * included). The variable is read at every call.
 *
 * Returns the handle, or NULL after logging "Tarvik could not be created."
 * when memory runs out. Talks to no bus.
 */
tarvik_t *tarvik_create(int32_t channel, int32_t data_format, void *user_data) TARVIK_NOEXCEPT;

/*
 * Releases the handle and everything it keeps (the cached channel list and
 * classification table included: pointers obtained from the getters become
 * invalid).
 *
 * Returns 0; -1 for a NULL handle ("Tarvik already freed."); -2 while a
 * subscription runs ("Tarvik is still active and cannot be deleted."), in
 * which case nothing changes. Call tarvik_unsubscribe() first. When the
 * receiver has ended by itself and tarvik_unsubscribe() was not called,
 * tarvik_delete() joins the ended thread and closes its wake-up descriptor
 * before releasing the handle. Refused with -2 and a log line when called
 * from one of the handle's own callbacks.
 */
int tarvik_delete(tarvik_t *tarvik) TARVIK_NOEXCEPT;

/*
 * Setters. Each returns 0, or -1 for a NULL handle. None checks its value: a
 * NULL callback clears that slot.
 *
 * From a client thread the setters are called while the handle holds no
 * subscription. While one is held, all setters except
 * tarvik_set_image_transformation_enabled() may be called from within the
 * handle's own callbacks (on the receiver thread); they take no lock.
 */
int tarvik_set_on_connect_callback(tarvik_t *tarvik, event_callback callback) TARVIK_NOEXCEPT;
int tarvik_set_on_disconnect_callback(tarvik_t *tarvik, event_callback callback) TARVIK_NOEXCEPT;
int tarvik_set_on_message_arrived_callback(tarvik_t *tarvik,
                                           message_callback callback) TARVIK_NOEXCEPT;

/*
 * Since 0.2 (version node TARVIK_0.2). The message callback that also gets
 * the message's size: the payload's length (data formats 2 and below) or the
 * frame's length (3 and above), which is always the buffer's size, so the
 * client need not trust a size that the payload claims. The handle has two
 * message slots; while this one is set it is the one called, otherwise the
 * plain one. tarvik_subscribe() needs at least one of them. Same rules as
 * tarvik_set_on_message_arrived_callback(): it runs with the handle's lock
 * held, the client owns and frees the buffer, and the setter may be called
 * from the handle's own callbacks.
 */
int tarvik_set_on_sized_message_arrived_callback(tarvik_t *tarvik,
                                                 sized_message_callback callback) TARVIK_NOEXCEPT;

/*
 * Since 0.3. The failure callback: called on the receiver thread for every
 * failure there, with its result code and reason, before the loss or the
 * next attempt: a stream lost (TARVIK_ERROR, "the service closed the
 * stream", "the service sent a bad data length: 0", ...) and a connection
 * attempt that failed ("com.ostrel.Plenvora1.Error.Unauthorized: ...").
 * A stop by tarvik_unsubscribe() is no failure. Same rules as the other
 * callbacks; the reason is valid during the call only.
 */
int tarvik_set_on_failure_callback(tarvik_t *tarvik, failure_callback callback) TARVIK_NOEXCEPT;

/* Content options sent with every subscription attempt. They can only be
 * switched on; an option once on stays on for the life of the handle. */
int tarvik_set_bounding_box_enabled(tarvik_t *tarvik) TARVIK_NOEXCEPT;
int tarvik_set_polygon_enabled(tarvik_t *tarvik) TARVIK_NOEXCEPT;
int tarvik_set_velocity_enabled(tarvik_t *tarvik) TARVIK_NOEXCEPT;
int tarvik_set_raw_enabled(tarvik_t *tarvik) TARVIK_NOEXCEPT;

/*
 * Whether the subscription re-establishes itself after a lost stream or a
 * failed attempt. Off by default. With it set, the receiver connects again
 * at once after losing a stream that lasted at least a second from its
 * on_connect. After a failed attempt (except TARVIK_UNAVAILABLE), after a
 * stream that ended within a second, and while the bus cannot be reached, it
 * pauses first: 50 ms, doubling with each further failure in a row, at most
 * 1 s; a stream that lasts a second resets the pause. TARVIK_UNAVAILABLE is
 * followed by a one-second pause. Every pause ends at once when
 * tarvik_unsubscribe() is called. A service that comes back is thus
 * connected within about a second, with at most one attempt (and its log
 * line) a second meanwhile.
 */
int tarvik_set_reconnect(tarvik_t *tarvik, bool reconnect) TARVIK_NOEXCEPT;

/*
 * Switches the handle to the image-transformation service (true) or back to
 * the provider (false). The cached channel list, the classification table
 * and a channel the library chose stay as the previous service answered.
 * Returns -1 and keeps the current service when memory runs out, and while a
 * subscription is held, from any thread, its callbacks included ("Tarvik is
 * subscribed: the service cannot be switched."): the receiver reads the
 * service's names without a lock.
 */
int tarvik_set_image_transformation_enabled(tarvik_t *tarvik, bool enabled) TARVIK_NOEXCEPT;

/*
 * Since 0.4. The bus name of the service that the handle addresses now:
 * "com.ostrel.Plenvora1", or "com.ostrel.Quastel1" as RADAR_USE_QUASTEL at
 * tarvik_create() or tarvik_set_image_transformation_enabled() chose it. A
 * static string, valid for the life of the process (a later switch does not
 * change what an earlier call returned). NULL for a NULL handle. Talks to
 * no bus.
 */
const char *tarvik_get_service_name(tarvik_t *tarvik) TARVIK_NOEXCEPT;

/*
 * Since 0.3. How long tarvik_subscribe() (reconnect clear) keeps asking a
 * service that is not available (-3): 180000 ms by default; 0, or a negative
 * value, means one attempt only. Each attempt is followed by a one-second
 * pause, after which the call gives up once the time is up.
 */
int tarvik_set_first_connection_timeout(tarvik_t *tarvik, int milliseconds) TARVIK_NOEXCEPT;

/*
 * Since 0.4. The bound of the UnsubscribeSocket call that releases a session
 * when a stream ends (by a loss or by the client's stop) or when
 * tarvik_subscribe() gives back a connection it cannot use: by default the
 * bus call's own 25 s. A release that runs out is logged like every failed
 * release, "Failed to UnsubscribeSocket at com.ostrel.Plenvora1:
 * [org.freedesktop.DBus.Error.Timeout] no answer within 2000 ms", and
 * leaves nothing open in the client: the call's connection is closed and the
 * session is the service's to end (a service that ends a session when its
 * stream's client end closes loses nothing, since the socket is closed
 * before the release). 0 sends the release without waiting for its answer.
 * The exported unsubscribe_socket() keeps the bus call's bound.
 *
 * Each handle releases on its own receiver thread over a connection of its
 * own, so handles stopped at the same time from several threads do not wait
 * on one another: each tarvik_unsubscribe() waits at most its own bound.
 *
 * Callable at any time from any thread, also while subscribed (a tool sets a
 * short bound once its user asked it to stop); it takes no lock, and the
 * bound counts from the next release. Returns 0; -1 for a NULL handle or a
 * negative value ("Release timeout must not be negative.").
 */
int tarvik_set_release_timeout(tarvik_t *tarvik, int milliseconds) TARVIK_NOEXCEPT;

/*
 * Since 0.3. Pull mode: messages go into a queue of `capacity` messages
 * instead of to the message callbacks, for the client to take with
 * tarvik_receive() or tarvik_receive_batch() on a thread of its own;
 * tarvik_subscribe() then needs no message callback (connect, loss and
 * failure callbacks are called as before). `overflow` is TARVIK_QUEUE_BLOCK
 * or TARVIK_QUEUE_DROP_OLDEST. The queue's memory is bounded by `capacity`
 * messages; tarvik_unsubscribe() frees what is left in it. A capacity of 0
 * turns pull mode off.
 *
 * Since 0.4 the queue also holds the subscription's events in order with the
 * messages (tarvik_receive_event()): up to `capacity` of them (at least 16)
 * besides the messages, and room for the last one, STOPPED. A full queue
 * treats them as it treats messages: BLOCK holds the receiver back, DROP_OLDEST
 * drops the oldest event (never a message for an event, nor an event for a
 * message). tarvik_unsubscribe() frees the messages and keeps the events, so
 * that a client that stops its own subscription still reads STOPPED; the next
 * tarvik_subscribe() frees them.
 *
 * Returns 0; -1 for a NULL handle, a bad overflow, while a subscription is
 * held, or when the queue or its event descriptor cannot be made.
 */
int tarvik_set_queue(tarvik_t *tarvik, size_t capacity, int overflow) TARVIK_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Subscription                                                             */
/* ------------------------------------------------------------------------ */

/*
 * Threading contract.
 *
 * A subscribed handle has one receiver thread of its own; it runs all three
 * callbacks, never concurrently with each other.
 *  - on_connect: after every connection is made, before its first message.
 *  - on_message_arrived(message, user_data): once per message, in stream
 *    order. It runs with the handle's lock held, and from that call on the
 *    client owns `message`, a malloc() buffer that it releases with free(),
 *    on any thread, whenever it likes. The buffer holds the payload alone
 *    (data formats 2 and below) or the whole frame beginning with its own
 *    four-byte big-endian length (data formats 3 and above); no length is
 *    passed with it.
 *  - on_disconnect: once per connection whose stream ended without a message
 *    (the service closed it, a read failed, a bad frame, or the wake-up of
 *    tarvik_unsubscribe()). A stop noticed right after a delivery ends the
 *    connection without on_disconnect.
 * Callbacks may call the setters of their own handle (except the service
 * switch); a new reconnect choice counts from the next decision, so
 * on_disconnect can decide about the loss it reports. They must not call
 * tarvik_subscribe(), tarvik_unsubscribe() or tarvik_delete() of their own
 * handle: those calls refuse with a log line instead of deadlocking. Nor
 * may a callback stop or delete another handle whose callbacks may stop this
 * one: each waits with its own lock held for the other, and both hang; the
 * library cannot see that cycle. Callbacks must not throw.
 *
 * The receiver thread is named "tarvik-rx" and runs with the asynchronous
 * signals blocked.
 *
 * Each message is one malloc() buffer, received straight into it: in
 * callback mode of exactly its size; in pull mode one of at least its size
 * and less than twice it, taken from buffers that the consumer's receive
 * calls allocated (or, with tarvik_receive_into(), gave back), so that the
 * memory that the client frees on its own thread comes back on that thread
 * and the receiver calls no malloc() for a message in the steady state. With
 * glibc's default settings, large buffers come from the heap once its mmap
 * threshold has adapted to them; a client that fixes M_MMAP_THRESHOLD
 * (mallopt() or a tunable) below its message size pays an mmap and a page
 * fault per page for every message.
 *
 * While on_message_arrived runs, nothing is read: further messages wait in
 * the socket, and once its buffer is full the service is held back. A slow
 * callback slows the stream; it loses nothing.
 */

/*
 * Starts a subscription: chooses the channel when the handle has none (the
 * service must list exactly one), connects in the calling thread and starts
 * the receiver thread.
 *
 * While the service is not available (-3), it retries once a second for up
 * to 180 seconds on the monotonic clock (tarvik_set_first_connection_timeout()),
 * or, with reconnect set, returns 0 after one attempt and leaves the
 * connecting to the receiver (on_connect comes once it has connected). Any
 * other failure code is returned at once. tarvik_interrupt() ends the call
 * within 100 ms, pausing or in a bus call ("Subscription interrupted.", -1).
 *
 * Returns 0; -1 for a NULL handle, a handle already subscribed (also when its
 * receiver has ended by itself: call tarvik_unsubscribe() first), a missing
 * message callback without a queue ("Message arrived callback must not be
 * NULL."), a channel that cannot be chosen, an interrupt, or a failed eventfd
 * or thread start (then the socket is closed and the session released
 * again); or the connection's failure code, logged as "Error connecting to
 * scene socket: %d". tarvik_get_last_error() tells why. The counters of
 * tarvik_get_statistics() start again from zero.
 */
int tarvik_subscribe(tarvik_t *tarvik) TARVIK_NOEXCEPT;

/*
 * Ends the subscription: no message is delivered once it returns. It waits
 * for a running on_message_arrived to return, wakes the receiver, and joins
 * it; by then the scene socket is closed and the session released. A
 * receiver in a connection attempt abandons it at once; one releasing a
 * held session finishes that call first: against a service that does not
 * answer the release, up to the release timeout (tarvik_set_release_timeout();
 * 25 s by default). In pull mode, a receiver held back by a full queue gives
 * up its message, a consumer waiting in tarvik_receive() returns -1 at once
 * (in tarvik_receive_event(), it gets STOPPED), and the messages left in the
 * queue are freed; the events stay for tarvik_receive_event(). Call it also
 * when the receiver has ended by itself or after tarvik_cancel(), before
 * tarvik_delete().
 *
 * Returns 0; -1 for a NULL handle, for a handle without a subscription
 * ("eventfd write: Bad file descriptor"), when the join fails, or at once
 * while another thread is in tarvik_unsubscribe() for the same handle
 * ("Tarvik is already being unsubscribed by another thread.").
 */
int tarvik_unsubscribe(tarvik_t *tarvik) TARVIK_NOEXCEPT;

/*
 * Reads one scene message from `socket_fd` (framing by `data_format`), while
 * also watching `wakeup_fd` (-1: none), which ends the wait at once when it
 * is readable. Returns the message as a malloc() buffer that the caller frees
 * (see on_message_arrived above for its contents), or NULL: for a negative
 * socket, on the wake-up, when the peer closed, and after logging a failed
 * read or a bad length. Lengths of 0, of 1 to 3 in the prefix framing (shorter
 * than the length field) and of 2^31 or more are rejected before anything is
 * allocated ("Bad data length %u"). After NULL the stream may stand inside a
 * frame; the socket cannot be read on. Never blocks outside poll().
 */
void *scene_socket_receive(int socket_fd, int wakeup_fd, int data_format) TARVIK_NOEXCEPT;

/*
 * Since 0.3. Makes a tarvik_subscribe() in progress on this handle return -1
 * within 100 ms, whether it is pausing in the first-connection window or
 * waiting for the service in a bus call; it logs "Subscription interrupted.",
 * holds no session and leaves no thread running. A query in progress (the
 * getters and the tarvik_query_ functions) fails the same way. An interrupt
 * that comes while none of these runs is forgotten when the next one starts;
 * tarvik_cancel() is the one that stays.
 *
 * Callable from any thread and from a signal handler: it only writes to a
 * descriptor that tarvik_create() made. Returns 0, or -1 for a NULL handle
 * (not logged: a signal handler must not log).
 */
int tarvik_interrupt(tarvik_t *tarvik) TARVIK_NOEXCEPT;

/*
 * Since 0.4. Cancels the handle until tarvik_clear_cancel(): every blocking
 * call on it, tarvik_subscribe(), the queries (the getters and the
 * tarvik_query_ functions, a kept answer included), tarvik_receive(),
 * tarvik_receive_batch() and tarvik_receive_event(), returns -1 with the
 * reason "cancelled", within 100 ms when it is waiting (in the
 * first-connection window, for a service's answer, for a message) and at
 * once when it starts afterwards, whatever waits in the queue. A subscribe
 * in progress holds no session and leaves no thread running
 * ("Subscription cancelled." is logged); a query's failure is logged as
 * without the cancel; a receive's is not logged. A running subscription ends
 * as if stopped by the client: the receiver leaves its read, pause or
 * connection attempt, closes the stream, releases the session (within the
 * release timeout, tarvik_set_release_timeout()), counts the stop in the
 * statistics, puts STOPPED in the queue and ends; on_disconnect is called
 * as for tarvik_unsubscribe() when the receiver was reading. A receiver held
 * back by a full blocking queue learns of it at the consumer's next call or
 * at tarvik_unsubscribe(). tarvik_unsubscribe() is still called before
 * tarvik_delete(), and works as usual.
 *
 * Callable from any thread and from a signal handler, like
 * tarvik_interrupt(): it sets a lock-free flag and writes a descriptor that
 * tarvik_create() made. Returns 0, or -1 for a NULL handle (not logged).
 */
int tarvik_cancel(tarvik_t *tarvik) TARVIK_NOEXCEPT;

/*
 * Since 0.4. Ends a cancel: calls work again. Made while the handle holds no
 * subscription (after tarvik_unsubscribe()), and not at the same time as a
 * tarvik_cancel() of the handle from another thread or a signal handler.
 * Returns 0 (also when the handle was not cancelled); -1 for a NULL handle,
 * or while a subscription is held ("Tarvik is subscribed: unsubscribe before
 * clearing the cancel."), so that a cancelled subscription cannot be taken
 * up again half-ended.
 */
int tarvik_clear_cancel(tarvik_t *tarvik) TARVIK_NOEXCEPT;

/*
 * Since 0.3. Copies into `buffer` (at most `size` bytes, always terminated
 * when `size` is not 0) the reason of the calling thread's last failed call
 * on this handle, one line that a person can act on, such as
 *   "no system bus at unix:path=/run/dbus/system_bus_socket: No such file or directory"
 *   "com.ostrel.Plenvora1 is not on the bus (org.freedesktop.DBus.Error.ServiceUnknown)"
 *   "com.ostrel.Plenvora1.Error.InvalidChannel: channel 9 is not served"
 *   "interrupted"
 * (the bus error's name and message as the service sent them). Empty when
 * this thread's last call on the handle has not failed since the handle was
 * made. A success leaves the reason of an earlier failure in place.
 *
 * Returns the length of the whole reason (as snprintf() does, so a larger
 * buffer can be tried), or -1 for a NULL handle.
 */
int tarvik_get_last_error(tarvik_t *tarvik, char *buffer, size_t size) TARVIK_NOEXCEPT;

/*
 * Since 0.3. Takes the oldest message of pull mode; the client owns it from
 * then on and frees it with free(), as with the message callback. *size gets
 * its size (see tarvik_set_on_sized_message_arrived_callback()); `size` may
 * be NULL. Waits up to `timeout_ms` (0: not at all; negative: without end)
 * while the queue is empty and the subscription is held, reconnects
 * included. The events that wait before the message (since 0.4) are passed
 * over and freed.
 *
 * Returns 1 for a message, 0 when the timeout passed, and -1 once the
 * queue is empty and the subscription has ended (by tarvik_unsubscribe()
 * from another thread, which wakes a waiting call at once, or by itself), or
 * was never made, or no queue is set, or the handle is cancelled
 * (tarvik_cancel(), which also ends the subscription). Messages that came
 * before the end are all handed out first.
 *
 * Threads: any one client thread at a time per handle, concurrently with the
 * receiver and with tarvik_unsubscribe(), tarvik_interrupt(),
 * tarvik_cancel() and tarvik_get_statistics() from other threads; not from
 * the handle's callbacks.
 */
int tarvik_receive(tarvik_t *tarvik, int timeout_ms, void **message, size_t *size) TARVIK_NOEXCEPT;

/*
 * Since 0.3. As tarvik_receive(), but takes up to `max` waiting messages in
 * one call, oldest first, into messages[0..n-1] and (when not NULL)
 * sizes[0..n-1]; waits only while none waits. Since 0.5 a batch also ends
 * before a message that would take its messages beyond 128 KiB (its first
 * message always comes), so that what the client frees between two calls
 * stays with the process for the next messages instead of going back to the
 * kernel. Returns n, 0 on timeout, or -1 as tarvik_receive(); -1 at once for
 * a `max` below 1 ("A batch takes at least one message.").
 */
int tarvik_receive_batch(tarvik_t *tarvik, int timeout_ms, void **messages, size_t *sizes,
                         int max) TARVIK_NOEXCEPT;

/*
 * Since 0.4. Takes the oldest event of pull mode, messages included, in the
 * order in which the receiver met them: for each connection CONNECTED, its
 * MESSAGEs, then LOST when the stream was lost (not after the client's own
 * stop); FAILED for each failed connection attempt of the receiver; STOPPED
 * once, last. So the client's own stop (STOPPED with code 0, no LOST before
 * it) and a loss (LOST, then with reconnect clear STOPPED with the loss's
 * code) are told apart. `monotonic_ns` and `realtime_ns` say when the library
 * read the message (its last byte) or saw the event. With a queue set, no
 * callback is needed; those that are set are called as before.
 *
 * The caller sets event->size (at least the size of this struct in 0.4);
 * on 1 the library fills the event and event->size, and for MESSAGE the
 * caller owns event->message and frees it with free(). The reason of an
 * event taken earlier is freed by this call. Waits as tarvik_receive():
 * up to `timeout_ms` (0: not at all; negative: without end) while the queue
 * is empty and the subscription is held. The event descriptor
 * (tarvik_get_event_fd()) is readable while an event waits.
 *
 * Returns 1 with an event, 0 when the timeout passed, or -1 with the reason:
 * no queue is set, a NULL or too small event ("Event must not be NULL and
 * must carry its size."), the handle is cancelled, or the queue is empty and
 * the subscription has ended (its STOPPED already taken) or was never made;
 * *event then does not change. Threads as tarvik_receive(), of which it
 * takes the place: a client uses one of the three receive functions on a
 * handle, since each passes over or takes what the others would hand out.
 */
int tarvik_receive_event(tarvik_t *tarvik, int timeout_ms,
                         struct tarvik_event *event) TARVIK_NOEXCEPT;

/*
 * Since 0.4. As tarvik_receive_event(), but takes every event that waits, up
 * to `max`, in one call, and copies the messages among them into the
 * caller's `buffer` of `capacity` bytes, one after another, each at an offset
 * that is a multiple of 16: a consumer that takes whole batches (a binding,
 * an event loop) makes one call and frees nothing, and the library keeps its
 * own buffers for the next messages. The caller sets events[0].size (at
 * least the size of this struct in 0.4); the events lie that far apart in
 * `events`, and each one taken gets its size set. A MESSAGE's `message`
 * points into `buffer`, which the caller keeps owning. A batch ends after
 * `max` events, before a message that does not fit into what is left of the
 * buffer, and after an event with a reason (LOST, FAILED, STOPPED), which
 * the handle owns until the next receive call on it. Waits as
 * tarvik_receive_event() while the queue is empty.
 *
 * Returns the number of events taken (1 or more); 0 when the timeout passed,
 * or when the oldest event is a message larger than `capacity`: then
 * *needed (when `needed` is not NULL; otherwise set to 0 on every call) is
 * its size and nothing is taken; or -1 as tarvik_receive_event(), and for
 * a NULL `events`, a `max` below 1, a too small events[0].size, or a NULL
 * `buffer` with a capacity ("Events must not be NULL and must carry their
 * size, and the buffer its capacity."). Threads as tarvik_receive_event().
 */
int tarvik_receive_into(tarvik_t *tarvik, int timeout_ms, void *buffer, size_t capacity,
                        struct tarvik_event *events, int max, size_t *needed) TARVIK_NOEXCEPT;

/*
 * Since 0.3. A descriptor for the client's event loop (poll, epoll,
 * sd-event, GLib, asyncio): readable while messages (since 0.4: or events)
 * wait in the queue, and once the subscription has ended, so that the next
 * tarvik_receive() tells the end. Never read from it or close it: it is an
 * eventfd (close-on-exec) owned by the handle, made with the queue by
 * tarvik_set_queue() (the waits of the receive functions use it too) and
 * kept until tarvik_delete(). Returns it, or -1 for a NULL handle or
 * without a queue.
 */
int tarvik_get_event_fd(tarvik_t *tarvik) TARVIK_NOEXCEPT;

/*
 * Since 0.3. Copies the stream's counters (see struct tarvik_statistics).
 * Safe from any thread, the handle's callbacks included; takes no lock (a
 * refusal takes the one of its reason).
 * Returns 0, or -1 for a NULL handle or `statistics`, or a `size` too small
 * to hold the size field itself ("Statistics must not be NULL and must carry
 * their size.").
 */
int tarvik_get_statistics(tarvik_t *tarvik, struct tarvik_statistics *statistics) TARVIK_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Endpoints                                                                */
/* ------------------------------------------------------------------------ */

/* "com.ostrel.Plenvora1", "/com/ostrel/Plenvora1", "com.ostrel.Plenvora1.Scene" */
endpoint plenvora_endpoint(void) TARVIK_NOEXCEPT;
/* "com.ostrel.Quastel1", "/com/ostrel/Quastel1", "com.ostrel.Plenvora1.Scene" */
endpoint quastel_endpoint(void) TARVIK_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Socket subscription calls                                                */
/* ------------------------------------------------------------------------ */

/*
 * Asks the service for a scene socket: method SubscribeSocket with
 * `data_format`, `channel` and the options BOUNDINGBOX_ENABLED,
 * POLYGON_ENABLED, VELOCITY_ENABLED and RAW_ENABLED (each true when its
 * argument is non-zero; all four always sent).
 *
 * On 0, *socket_fd holds a new descriptor that the caller owns and closes,
 * and *session_id the session to release with unsubscribe_socket(). The
 * descriptor is close-on-exec, so child processes of the client do not
 * inherit the stream.
 *
 * Returns 0, TARVIK_ERROR (no bus, message not built, reply without a
 * descriptor and an int32, descriptor not duplicated; in the last case the
 * session is released again, once the call's own connection and the reply's
 * descriptor are closed, so that it succeeds at the descriptor limit too) or
 * the code of the service's error name. On failure neither output changes.
 * Any session id, -1 included, is the service's to name. A failed call is logged as
 * "Failed to SubscribeSocket at com.ostrel.Plenvora1: [name] message".
 */
int subscribe_socket(const endpoint *service, int *socket_fd, int *session_id, int data_format,
                     int channel, int bounding_box_enabled, int polygon_enabled,
                     int velocity_enabled, int raw_enabled) TARVIK_NOEXCEPT;

/*
 * Releases a session: method UnsubscribeSocket. Returns 0, also when the
 * service no longer knows the session ("com.ostrel.Plenvora1.SessionNotFound")
 * or the system is shutting down; otherwise TARVIK_ERROR or the code of the
 * service's error name, logged as "Failed to UnsubscribeSocket at ...".
 */
int unsubscribe_socket(const endpoint *service, int session_id) TARVIK_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Capability queries                                                       */
/* ------------------------------------------------------------------------ */

/*
 * Asks the service for its channels (method GetSupportedChannels). On 0,
 * *channels is a new heap array of *count channel numbers in the service's
 * order (possibly an array of no elements) that the caller releases with
 * free(). Returns 0, TARVIK_ERROR (also when the reply is not an int32
 * array), or the code of the service's error name. On failure the outputs do
 * not change.
 */
int get_supported_channels(const endpoint *service, int32_t **channels,
                           int32_t *count) TARVIK_NOEXCEPT;

/*
 * Asks the service for the classification table of `channel` (method
 * GetObjectClassifications). The table is indexed by class id and has
 * largest id + 1 entries; an entry is NULL where the service named no class.
 * Negative ids are skipped; of a repeated id the last name counts. Ids above
 * 65535 are skipped too, since an id sizes the table; the first of them in a
 * reply is logged as "Classification id %d out of range".
 *
 * Sets *count to 0 once the service has answered without an error. Returns a non-negative
 * value on success: then *table is a new heap table of *count strings that
 * the caller releases (each entry, then the table) with free(), unless
 * *count is 0 (no id above 0 in the answer, logged as
 * "Failed to get classifications"; *table untouched). Returns TARVIK_ERROR,
 * or the code of the service's error name. When an entry fails to read after
 * the table was sized, TARVIK_ERROR with the entries read before it left in
 * *table and *count.
 */
int get_object_classifications(const endpoint *service, char ***table, int32_t *count,
                               int32_t channel) TARVIK_NOEXCEPT;

/*
 * The service's channel list, asked once and kept on the handle. Sets
 * *channels to the handle's own array (read only; valid until
 * tarvik_delete(), except that an empty list is replaced by the next call) and
 * returns the number of channels; 0 is a valid answer, and the next call
 * asks the service again. Returns -1 for a NULL handle or a failed query
 * ("Error getting supported channels: %d"); *channels then does not change.
 */
int tarvik_get_supported_channels(tarvik_t *tarvik, const int32_t **channels) TARVIK_NOEXCEPT;

/*
 * The classification table of the handle's channel, asked once and kept on
 * the handle; a negative channel is first replaced by the service's only
 * channel. Sets *table to the handle's own table (read only, valid until
 * tarvik_delete()) and returns its number of entries. Returns 0, with
 * *table set to NULL, when the service named no id above 0 (the next call
 * asks again); 0 with *table unchanged for a NULL handle or a failed query
 * ("Error getting object classifications: %d"); -1 when the channel cannot be
 * chosen.
 */
int tarvik_get_object_classifications(tarvik_t *tarvik, const char *const **table) TARVIK_NOEXCEPT;

/*
 * Since 0.4. The channel list as tarvik_get_supported_channels() keeps it,
 * with the result code instead of a count: asks the service once, fills the
 * same cache and hands out the same array. On 0, *channels (when `channels`
 * is not NULL) points at the handle's array and *count (when not NULL)
 * holds its length, which may be 0: a service that lists no channel is no
 * failure, and the next call asks again. Returns 0 or the failure's code:
 * TARVIK_ERROR (no bus, the service not on the bus, a malformed reply,
 * interrupted, cancelled) or the code of the service's error name, with the
 * reason for tarvik_get_last_error(); the outputs then do not change.
 * Logged as the getter logs.
 */
int tarvik_query_supported_channels(tarvik_t *tarvik, const int32_t **channels,
                                    int *count) TARVIK_NOEXCEPT;

/*
 * Since 0.4. The classification table as tarvik_get_object_classifications()
 * keeps it, with the result code instead of a count: on 0, *table is the
 * handle's table (NULL when the service named no id above 0; the next call
 * asks again) and *count its number of entries; either output may be NULL.
 * A negative channel is first replaced by the service's only channel: when
 * that fails, the channel query's code, or TARVIK_ERROR with the reason
 * "cannot choose a channel: com.ostrel.Plenvora1 lists 2 channels (1, 2);
 * name one". Otherwise 0 or the failure's code as for
 * tarvik_query_supported_channels(). A reply whose entries fail to read part
 * way gives TARVIK_ERROR and keeps the entries read before, which later calls
 * hand out, as the getter does.
 */
int tarvik_query_object_classifications(tarvik_t *tarvik, const char *const **table,
                                        int *count) TARVIK_NOEXCEPT;

/*
 * The name of class `id` in the table that tarvik_get_object_classifications()
 * keeps, or NULL: no table yet, an id without a name, or an id beyond the
 * table. Never asks the service. The string belongs to the handle.
 */
const char *tarvik_get_object_classification(tarvik_t *tarvik, uint32_t id) TARVIK_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Version                                                                  */
/* ------------------------------------------------------------------------ */

/* Since 0.2 (version node TARVIK_0.2). The library's version as
 * "MAJOR.MINOR.PATCH", a static string. Takes no handle and never fails. */
const char *tarvik_version(void) TARVIK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/* NOLINTEND(modernize-deprecated-headers,modernize-use-using) */
#endif
