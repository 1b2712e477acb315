/* kel_api: the C client library of a keldaran cluster.
 *
 * A program opens a handle (kel_open, kel_open_tcp), connects it to any node
 * of the cluster (kel_connect, kel_multi_connect) and then stores, reads and
 * removes entries by alias; every request goes straight to the node that owns
 * the entry. A handle may be used from several threads at once, but must not
 * be closed while another thread still uses it.
 *
 * Every function tests its pointer and size arguments first and answers 24
 * (invalid argument) without doing any work; argument errors therefore come
 * before handle errors (a null alias with a closed handle gives 24). A handle
 * that is null, closed or not made by kel_open answers 28.
 *
 * Contents handed out by pointer (kel_get_buffer, kel_get_remove,
 * kel_get_buffer_update, kel_compare_and_swap, kel_copy_alloc_buffer, the node
 * documents and batch results) belong to the handle until kel_free_buffer (or
 * kel_free_operations) gives them back, or until kel_close.
 *
 * Times are seconds since 1970-01-01 00:00:00 UTC; an expiry of 0 means the
 * entry never expires.
 */
#ifndef KEL_API_H
#define KEL_API_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#if defined(__GNUC__)
#define KEL_API __attribute__((visibility("default")))
#else
#define KEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a call: 0 success, 1 to 33 failures, -1 never set. */
typedef int32_t kel_error_t;

enum {
    kel_e_uninitialized = -1,
    kel_e_success = 0,
    kel_e_system = 1,
    kel_e_internal = 2,
    kel_e_out_of_memory = 3,
    kel_e_protocol_mismatch = 4,
    kel_e_unresolved_host = 5,
    kel_e_invalid_option = 6,
    kel_e_alias_too_long = 7,
    kel_e_not_found = 8,
    kel_e_already_exists = 9,
    kel_e_timeout = 10,
    kel_e_buffer_too_small = 11,
    kel_e_invalid_command = 12,
    kel_e_connection_refused = 14,
    kel_e_connection_reset = 15,
    kel_e_unexpected_reply = 16,
    kel_e_not_available = 17,
    kel_e_unstable_cluster = 18,
    kel_e_protocol_error = 19,
    kel_e_topology_changed = 20,
    kel_e_wrong_peer = 21,
    kel_e_version_mismatch = 22,
    kel_e_try_again = 23,
    kel_e_invalid_argument = 24,
    kel_e_out_of_bounds = 25,
    kel_e_conflict = 26,
    kel_e_not_connected = 27,
    kel_e_invalid_handle = 28,
    kel_e_reserved_alias = 29,
    kel_e_content_mismatch = 30,
    kel_e_invalid_iterator = 31,
    kel_e_prefix_too_short = 32,
    kel_e_skipped = 33
};

/* Opaque handle; made by kel_open or kel_open_tcp, released by kel_close. */
typedef struct kel_handle_opaque *kel_handle_t;

typedef enum kel_protocol {
    kel_p_tcp = 0 /* the only transport */
} kel_protocol_t;

typedef enum kel_option {
    kel_o_operation_timeout = 0, /* int: milliseconds, rounded up to seconds */
    kel_o_log_callback = 1       /* kel_log_callback */
} kel_option_t;

/* One node's address. kel_multi_connect writes `error` with the outcome of
 * that record; callers set it to -1 before the call. */
typedef struct kel_remote_node {
    const char *address; /* host name or numeric address, zero-terminated */
    uint16_t port;
    kel_error_t error;
} kel_remote_node_t;

/* Batch operation types (kel_operation_t.type). */
typedef enum kel_operation_type {
    kel_op_get = 0,
    kel_op_put = 1,
    kel_op_update = 2,
    kel_op_remove = 3,
    kel_op_cas = 4,
    kel_op_get_update = 5,
    kel_op_get_remove = 6,
    kel_op_remove_if = 7
} kel_operation_type_t;

/* One operation of a batch. Prepare arrays with kel_init_operations; the
 * library writes `error`, `result` and `result_size`; give results back with
 * kel_free_operations. */
typedef struct kel_operation {
    int32_t type; /* kel_operation_type_t, -1 for no operation */
    const char *alias;
    const void *content;
    size_t content_size;
    const void *comparand;
    size_t comparand_size;
    int64_t expiry_time; /* seconds since 1970 */
    kel_error_t error;   /* -1 until the operation has run */
    const void *result;  /* owned by the handle */
    size_t result_size;
} kel_operation_t;

/* A walk over every entry of the cluster. The view fields point into the
 * library's state and stay valid until the next call on the iterator.
 * `node` and `ref` point at 256-bit identifiers: four unsigned 64-bit words,
 * the least significant first. Contents are shown as they were written. */
typedef struct kel_const_iterator {
    kel_handle_t handle;
    void *token; /* the library's state, null when there is none */
    const void *node;
    const void *ref;
    const char *alias;
    const void *content;
    size_t content_size;
} kel_const_iterator_t;

/* When a log message was logged, in UTC. */
typedef struct kel_log_time {
    int32_t year;
    int32_t month;       /* 1 to 12 */
    int32_t day;         /* 1 to 31 */
    int32_t hour;        /* 0 to 23 */
    int32_t minute;      /* 0 to 59 */
    int32_t second;      /* 0 to 59 */
    int32_t millisecond; /* 0 to 999 */
} kel_log_time_t;

/* Receives every message of the library (all handles, all threads), on the
 * thread that drains the library's log queue; calls never overlap. `level` is
 * "detailed", "debug", "info", "warning", "error", "panic" or "unknown";
 * `date` is valid only during the call; `message` is zero-terminated and at
 * most 1023 characters. The callback must not call back into the library. */
typedef void (*kel_log_callback)(const char *level, const kel_log_time_t *date,
                                 uint32_t process_id, uint32_t thread_id,
                                 const char *message, size_t message_size);

/* Library */
KEL_API const char *kel_version(void);
KEL_API const char *kel_build(void);
KEL_API kel_error_t kel_uninitialize_api(void);

/* Copies the text of `code` into `message`, at most message_length - 1
 * characters and a terminating zero; returns `message`. A null message or a
 * length of 0 writes nothing. */
KEL_API char *kel_error(kel_error_t code, char *message, size_t message_length);

/* Handles and connections */
KEL_API kel_error_t kel_open(kel_handle_t *handle, kel_protocol_t protocol);
KEL_API kel_handle_t kel_open_tcp(void);
KEL_API kel_error_t kel_close(kel_handle_t handle);
KEL_API kel_error_t kel_connect(kel_handle_t handle, const char *host,
                                unsigned short port);
/* Connects through up to 100 nodes; returns the number of distinct nodes
 * connected and writes each record's `error`. */
KEL_API size_t kel_multi_connect(kel_handle_t handle, kel_remote_node_t *nodes,
                                 size_t count);
/* kel_o_operation_timeout takes an int: milliseconds, a positive value
 * rounded up to whole seconds (500 gives 1 s), 0 for no time-out, a negative
 * value refused with 24. It bounds every request from then on, over the
 * handle's open connections too; a single-entry call has one deadline for
 * all of its attempts (a read tried on a copy, then on the owner, included).
 * kel_o_log_callback takes a kel_log_callback, registered for the whole
 * library. */
KEL_API kel_error_t kel_set_option(kel_handle_t handle, kel_option_t option,
                                   ...);
KEL_API kel_error_t kel_stop_node(kel_handle_t handle,
                                  const kel_remote_node_t *node,
                                  const char *reason);

/* Single entries. A request that would not fit in one frame of the maximum
 * frame size (64 MiB, contents sent as compressed when they compress) is
 * refused with 24 before anything is sent, as is a content or comparand
 * longer than 4 GiB - 1 bytes (in batches too). */
KEL_API kel_error_t kel_put(kel_handle_t handle, const char *alias,
                            const void *content, size_t content_length,
                            time_t expiry_time);
KEL_API kel_error_t kel_update(kel_handle_t handle, const char *alias,
                               const void *content, size_t content_length,
                               time_t expiry_time);
/* *content_length holds the capacity of `content` on entry and receives the
 * content's size; a buffer too small gives 11 with the size written. A null
 * `content` gives 24, as every null pointer argument does. */
KEL_API kel_error_t kel_get(kel_handle_t handle, const char *alias,
                            void *content, size_t *content_length);
KEL_API kel_error_t kel_get_buffer(kel_handle_t handle, const char *alias,
                                   const void **content,
                                   size_t *content_length);
KEL_API kel_error_t kel_get_buffer_update(kel_handle_t handle,
                                          const char *alias,
                                          const void *content,
                                          size_t content_length,
                                          time_t expiry_time,
                                          const void **old_content,
                                          size_t *old_content_length);
KEL_API kel_error_t kel_get_remove(kel_handle_t handle, const char *alias,
                                   const void **content,
                                   size_t *content_length);
KEL_API kel_error_t kel_compare_and_swap(kel_handle_t handle,
                                         const char *alias,
                                         const void *new_content,
                                         size_t new_content_length,
                                         const void *comparand,
                                         size_t comparand_length,
                                         time_t expiry_time,
                                         const void **previous_content,
                                         size_t *previous_content_length);
KEL_API kel_error_t kel_remove(kel_handle_t handle, const char *alias);
KEL_API kel_error_t kel_remove_if(kel_handle_t handle, const char *alias,
                                  const void *comparand,
                                  size_t comparand_length);
KEL_API kel_error_t kel_expires_at(kel_handle_t handle, const char *alias,
                                   time_t expiry_time);
KEL_API kel_error_t kel_expires_from_now(kel_handle_t handle,
                                         const char *alias,
                                         int64_t expiry_delta);
/* An entry that never expires gives 0. */
KEL_API kel_error_t kel_get_expiry_time(kel_handle_t handle, const char *alias,
                                        time_t *expiry_time);

/* Handle-owned buffers */
KEL_API kel_error_t kel_copy_alloc_buffer(kel_handle_t handle,
                                          const void *source,
                                          size_t source_length,
                                          const void **buffer);
KEL_API void kel_free_buffer(kel_handle_t handle, const void *buffer);

/* Whole cluster */
KEL_API kel_error_t kel_remove_all(kel_handle_t handle);
/* Hands out the sorted, distinct aliases that begin with `prefix` (at least 3
 * characters); release them with kel_free_results. */
KEL_API kel_error_t kel_prefix_get(kel_handle_t handle, const char *prefix,
                                   const char ***results,
                                   size_t *result_count);
KEL_API void kel_free_results(kel_handle_t handle, const char **results,
                              size_t count);

/* Iterators */
KEL_API kel_error_t kel_iterator_begin(kel_handle_t handle,
                                       kel_const_iterator_t *iterator);
KEL_API kel_error_t kel_iterator_rbegin(kel_handle_t handle,
                                        kel_const_iterator_t *iterator);
KEL_API kel_error_t kel_iterator_next(kel_const_iterator_t *iterator);
KEL_API kel_error_t kel_iterator_previous(kel_const_iterator_t *iterator);
KEL_API kel_error_t kel_iterator_copy(const kel_const_iterator_t *source,
                                      kel_const_iterator_t *copy);
/* Frees the iterator; also after its handle was closed. */
KEL_API kel_error_t kel_iterator_close(kel_const_iterator_t *iterator);

/* Batches */
KEL_API kel_error_t kel_init_operations(kel_operation_t *operations,
                                        size_t count);
/* Returns the number of operations whose `error` is 0. */
KEL_API size_t kel_run_batch(kel_handle_t handle, kel_operation_t *operations,
                             size_t count);
KEL_API void kel_free_operations(kel_handle_t handle,
                                 kel_operation_t *operations, size_t count);

/* Node documents: JSON texts in handle-owned buffers; content_length counts
 * the terminating zero. */
KEL_API kel_error_t kel_node_config(kel_handle_t handle,
                                    const kel_remote_node_t *node,
                                    const char **content,
                                    size_t *content_length);
KEL_API kel_error_t kel_node_status(kel_handle_t handle,
                                    const kel_remote_node_t *node,
                                    const char **content,
                                    size_t *content_length);
KEL_API kel_error_t kel_node_topology(kel_handle_t handle,
                                      const kel_remote_node_t *node,
                                      const char **content,
                                      size_t *content_length);

#ifdef __cplusplus
}
#endif

#endif /* KEL_API_H */
