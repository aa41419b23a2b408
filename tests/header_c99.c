/*
 * The public header as a strict C99 client sees it. Each function is taken
 * through a pointer of the type a C client expects, so a changed prototype
 * fails to compile here before it ships.
 */
#include <tarvik.h>

/* Each member's type is written out by hand from what a C caller relies on, not derived from the
   header, so the two are compared when the table below is filled. The table is filled by position:
   a new function needs its member and its initialiser at the same place in both lists. Neighbours
   of one type, such as the connect and disconnect setters, could change places without the
   compiler noticing. */
struct tarvik_c99_entry_points {
    tarvik_t *(*create)(int32_t, int32_t, void *);
    int (*delete_handle)(tarvik_t *);
    int (*set_on_connect_callback)(tarvik_t *, event_callback);
    int (*set_on_disconnect_callback)(tarvik_t *, event_callback);
    int (*set_on_message_arrived_callback)(tarvik_t *, message_callback);
    int (*set_on_sized_message_arrived_callback)(tarvik_t *, sized_message_callback);
    int (*set_bounding_box_enabled)(tarvik_t *);
    int (*set_polygon_enabled)(tarvik_t *);
    int (*set_velocity_enabled)(tarvik_t *);
    int (*set_raw_enabled)(tarvik_t *);
    int (*set_reconnect)(tarvik_t *, bool);
    int (*set_image_transformation_enabled)(tarvik_t *, bool);
    int (*subscribe)(tarvik_t *);
    int (*unsubscribe)(tarvik_t *);
    int (*get_supported_channels)(tarvik_t *, const int32_t **);
    /* The const at both inner levels lets a caller read the names but not write through the table
       it is given, unlike the plain char *** of query_classifications. */
    int (*get_object_classifications)(tarvik_t *, const char *const **);
    const char *(*get_object_classification)(tarvik_t *, uint32_t);
    /* In C99 only (void) declares that there are no parameters; empty parentheses would leave the
       arguments unchecked. */
    endpoint (*plenvora)(void);
    endpoint (*quastel)(void);
    int (*subscribe_socket)(const endpoint *, int *, int *, int, int, int, int, int, int);
    int (*unsubscribe_socket)(const endpoint *, int);
    int (*query_channels)(const endpoint *, int32_t **, int32_t *);
    int (*query_classifications)(const endpoint *, char ***, int32_t *, int32_t);
    void *(*scene_socket_receive)(int, int, int);
    const char *(*version)(void);
};

const struct tarvik_c99_entry_points tarvik_c99_entry_points = {
    tarvik_create,
    tarvik_delete,
    tarvik_set_on_connect_callback,
    tarvik_set_on_disconnect_callback,
    tarvik_set_on_message_arrived_callback,
    tarvik_set_on_sized_message_arrived_callback,
    tarvik_set_bounding_box_enabled,
    tarvik_set_polygon_enabled,
    tarvik_set_velocity_enabled,
    tarvik_set_raw_enabled,
    tarvik_set_reconnect,
    tarvik_set_image_transformation_enabled,
    tarvik_subscribe,
    tarvik_unsubscribe,
    tarvik_get_supported_channels,
    tarvik_get_object_classifications,
    tarvik_get_object_classification,
    plenvora_endpoint,
    quastel_endpoint,
    subscribe_socket,
    unsubscribe_socket,
    get_supported_channels,
    get_object_classifications,
    scene_socket_receive,
    tarvik_version,
};
