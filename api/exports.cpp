// The 40 exported functions. Each tests its arguments first (answering
// without doing any work), then runs the work through guarded_call. Handles
// are looked up in the library's registry of live handles before any method
// sees them, so a closed handle reaches the work as null and answers 28.
#include "api/kel_api.h"

#include "api/batch.hpp"
#include "api/connection.hpp"
#include "api/entry_operations.hpp"
#include "api/expiry_time.hpp"
#include "api/guarded_call.hpp"
#include "api/iterators.hpp"
#include "api/library.hpp"
#include "api/node_documents.hpp"
#include "api/prefix_results.hpp"
#include "api/ring_walks.hpp"
#include "core/api_status.hpp"
#include "core/errors.hpp"
#include "core/status_text.hpp"
#include "core/sys/clock.hpp"
#include "core/version.hpp"
#include "network/handle/api_handle.hpp"
#include "network/handle/compressed_content.hpp"

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

using kel::api_handle;
using kel::is_sendable_content_size;
using kel::api::guarded_call;
using kel::api::live_handle;

namespace {

constexpr kel_error_t invalid_argument = kel::api::status_invalid_argument;

// A larger count is refused as a whole: kel_multi_connect answers 0 and writes no record.
constexpr std::size_t max_multi_connect_nodes = 100;

using kel::api::to_microseconds;

// Tests only what can be seen without a lookup. An address that is empty or does not resolve
// passes here and is left to the work to report.
bool is_remote_node_valid(const kel_remote_node_t* node) {
    return node != nullptr && node->address != nullptr && node->port != 0;
}

// An iterator without a handle or token has no state to step or close. The pointer itself is
// tested first, since the other two tests read through it.
bool names_iterator_state(const kel_const_iterator_t* iterator) {
    return iterator != nullptr && iterator->handle != nullptr && iterator->token != nullptr;
}

using node_document_work = int (*)(api_handle*, const kel_remote_node_t&, const char**, std::size_t*);

// Common body of the three document calls at the end, which differ only in the function they pass
// as `work`. The handle is not tested here: a null or closed one reaches `work` as null, and its
// answer is returned.
kel_error_t node_document(node_document_work work, kel_handle_t handle, const kel_remote_node_t* node,
                          const char** content, size_t* content_length) {
    if (!is_remote_node_valid(node) || content == nullptr || content_length == nullptr) return invalid_argument;
    return guarded_call([&] { return work(live_handle(handle), *node, content, content_length); });
}

}  // namespace

extern "C" {

const char* kel_version(void) { return kel::version_text; }

const char* kel_build(void) { return kel::build_identifier; }

// Answers ok in every case, since uninitialize gives no status that is looked at here.
kel_error_t kel_uninitialize_api(void) {
    kel::api::uninitialize();
    return kel::api::status_ok;
}

// Answers `message` itself, so the call can stand inside an expression. A text that does not fit
// is cut and still terminated: with a message_length of 8, a text of 20 characters gives its first
// 7 and a terminator in message[7].
char* kel_error(kel_error_t code, char* message, size_t message_length) {
    // A length of 0 has to leave here: message_length - 1 below would wrap to the largest size_t,
    // and the copy would run past the buffer.
    if (message == nullptr || message_length == 0) return message;
    const char* text = kel::api::error_text(code);
    const std::size_t length = std::min(std::strlen(text), message_length - 1);
    std::memcpy(message, text, length);
    message[length] = '\0';
    return message;
}

kel_error_t kel_open(kel_handle_t* handle, kel_protocol_t protocol) {
    if (handle == nullptr) return invalid_argument;
    return guarded_call([&] { return kel::api::create_handle(protocol, *handle); });
}

// The same as kel_open for TCP, but the status is dropped: a caller learns only that there is no
// handle, not why.
kel_handle_t kel_open_tcp(void) {
    kel_handle_t handle = nullptr;
    const int status = guarded_call([&] { return kel::api::create_handle(kel_p_tcp, handle); });
    return status == kel::api::status_ok ? handle : nullptr;
}

// Unlike the other calls, this one passes the handle as given and not through live_handle, so what
// a null or closed handle answers is decided in destroy_handle.
kel_error_t kel_close(kel_handle_t handle) {
    return guarded_call([&] { return kel::api::destroy_handle(handle); });
}

kel_error_t kel_connect(kel_handle_t handle, const char* host, unsigned short port) {
    if (host == nullptr || port == 0) return invalid_argument;
    return guarded_call([&] {
        api_handle* h = live_handle(handle);
        // live_handle gives null for a closed handle, so the test must come before the call
        // through `h`.
        return api_handle::is_valid(h) ? h->connect(host, port) : kel::api::status_invalid_handle;
    });
}

// Answers a count and not a status, so the reason for a failure is found in each record's `error`.
// Arguments refused on the next line leave the records as they were.
size_t kel_multi_connect(kel_handle_t handle, kel_remote_node_t* nodes, size_t count) {
    if (nodes == nullptr || count == 0 || count > max_multi_connect_nodes) return 0;
    // Set from inside the work because guarded_call's own result is a status, which is ignored
    // here. It stays 0 if the work ends before the assignment.
    std::size_t connected = 0;
    guarded_call([&] {
        api_handle* h = live_handle(handle);
        if (h == nullptr) {
            // Both cases connect nothing, but the records tell them apart: 24 when the caller
            // passed null, 28 when the handle is no longer live.
            kel::api::fail_all_endpoints(nodes, count,
                                         handle == nullptr ? invalid_argument : kel::api::status_invalid_handle);
            return 0;
        }
        connected = kel::api::multi_connect(*h, nodes, count);
        return 0;
    });
    return connected;
}

// The option decides the type of the argument that follows, and the compiler cannot check it: an
// int for the time-out, a kel_log_callback for the log. Passing another type, such as a 64-bit
// integer for the time-out, is undefined behaviour.
kel_error_t kel_set_option(kel_handle_t handle, kel_option_t option, ...) {
    va_list arguments;
    va_start(arguments, option);
    int status = 0;
    // Every case leaves by `break` and stores its answer in `status`, because va_end must run
    // before the function returns. A `return` inside the switch would skip it.
    switch (option) {
        case kel_o_operation_timeout: {
            // Read before the work starts, so that the lambda captures a plain int and not the
            // va_list.
            const int milliseconds = va_arg(arguments, int);
            status = guarded_call([&] { return kel::api::set_timeout_option(live_handle(handle), milliseconds); });
            break;
        }
        case kel_o_log_callback: {
            const kel_log_callback callback = va_arg(arguments, kel_log_callback);
            status = guarded_call([&] { return kel::api::add_log_callback(live_handle(handle), callback); });
            break;
        }
        default:
            // The type of an unknown option's argument is not known, so it is left unread. The
            // handle is tested first: a closed handle answers 28 even when the option is wrong
            // too.
            status = guarded_call([&] {
                return api_handle::is_valid(live_handle(handle)) ? kel::api::status_invalid_option
                                                                 : kel::api::status_invalid_handle;
            });
            break;
    }
    va_end(arguments);
    return status;
}

// The reason may be an empty string but not null, since it goes into the request as text.
kel_error_t kel_stop_node(kel_handle_t handle, const kel_remote_node_t* node, const char* reason) {
    if (!is_remote_node_valid(node) || reason == nullptr) return invalid_argument;
    return guarded_call([&] { return kel::api::stop_node(live_handle(handle), *node, reason); });
}

// The conversion of the expiry time is also its range test, and comes last in the condition:
// `expiry` is used only when every test has passed. A time of 1700000000 s is sent as
// 1700000000000000 µs, and 0 stays 0, for no expiry.
kel_error_t kel_put(kel_handle_t handle, const char* alias, const void* content, size_t content_length,
                    time_t expiry_time) {
    std::uint64_t expiry = 0;
    if (alias == nullptr || content == nullptr || !is_sendable_content_size(content_length) ||
        !to_microseconds(expiry_time, expiry)) {
        return invalid_argument;
    }
    return guarded_call([&] { return kel::api::put(live_handle(handle), alias, content, content_length, expiry); });
}

// Takes the same arguments as kel_put under the same tests, so a change to what one of them
// accepts usually belongs in both.
kel_error_t kel_update(kel_handle_t handle, const char* alias, const void* content, size_t content_length,
                       time_t expiry_time) {
    std::uint64_t expiry = 0;
    if (alias == nullptr || content == nullptr || !is_sendable_content_size(content_length) ||
        !to_microseconds(expiry_time, expiry)) {
        return invalid_argument;
    }
    return guarded_call([&] { return kel::api::update(live_handle(handle), alias, content, content_length, expiry); });
}

// `content_length` is read as the capacity and then overwritten with the entry's size. Null
// content is refused here with 24, before get could answer 11 for it. To ask for the size first,
// pass any non-null pointer with a capacity of 0: a non-empty entry then answers 11, with its size
// written and nothing copied.
kel_error_t kel_get(kel_handle_t handle, const char* alias, void* content, size_t* content_length) {
    if (alias == nullptr || content == nullptr || content_length == nullptr) return invalid_argument;
    return guarded_call([&] { return kel::api::get(live_handle(handle), alias, content, content_length); });
}

// The pointer handed out belongs to this handle's buffer registry. It goes back through
// kel_free_buffer with the same handle, not through free().
kel_error_t kel_get_buffer(kel_handle_t handle, const char* alias, const void** content, size_t* content_length) {
    if (alias == nullptr || content == nullptr || content_length == nullptr) return invalid_argument;
    return guarded_call([&] { return kel::api::get_buffer(live_handle(handle), alias, content, content_length); });
}

// The content passed in stays the caller's, while the old content handed out is registered with
// the handle like that of kel_get_buffer. When the request fails, neither output is written, so
// they should be read only after an ok.
kel_error_t kel_get_buffer_update(kel_handle_t handle, const char* alias, const void* content,
                                  size_t content_length, time_t expiry_time, const void** old_content,
                                  size_t* old_content_length) {
    std::uint64_t expiry = 0;
    if (alias == nullptr || content == nullptr || !is_sendable_content_size(content_length) || old_content == nullptr ||
        old_content_length == nullptr || !to_microseconds(expiry_time, expiry)) {
        return invalid_argument;
    }
    return guarded_call([&] {
        return kel::api::get_update(live_handle(handle), alias, content, content_length, expiry, old_content,
                                    old_content_length);
    });
}

// One request both reads and removes, so no other client's write can fall between two separate
// calls. The content is released like that of kel_get_buffer.
kel_error_t kel_get_remove(kel_handle_t handle, const char* alias, const void** content, size_t* content_length) {
    if (alias == nullptr || content == nullptr || content_length == nullptr) return invalid_argument;
    return guarded_call([&] { return kel::api::get_remove(live_handle(handle), alias, content, content_length); });
}

// A null handle answers 24 here, where kel_put and kel_update let it through to answer 28; a
// closed handle answers 28 in all three. The comparand must pass the same size test as the new
// content, as both travel in the request.
kel_error_t kel_compare_and_swap(kel_handle_t handle, const char* alias, const void* new_content,
                                 size_t new_content_length, const void* comparand, size_t comparand_length,
                                 time_t expiry_time, const void** previous_content,
                                 size_t* previous_content_length) {
    std::uint64_t expiry = 0;
    if (handle == nullptr || alias == nullptr || new_content == nullptr || !is_sendable_content_size(new_content_length) ||
        comparand == nullptr || !is_sendable_content_size(comparand_length) || previous_content == nullptr ||
        previous_content_length == nullptr || !to_microseconds(expiry_time, expiry)) {
        return invalid_argument;
    }
    return guarded_call([&] {
        return kel::api::compare_and_swap(live_handle(handle), alias, new_content, new_content_length, comparand,
                                          comparand_length, expiry, previous_content, previous_content_length);
    });
}

// Only null is caught here. An empty alias is refused later, with the same 24, when the work turns
// the alias into an identifier.
kel_error_t kel_remove(kel_handle_t handle, const char* alias) {
    if (alias == nullptr) return invalid_argument;
    return guarded_call([&] { return kel::api::remove(live_handle(handle), alias); });
}

// An empty comparand is held to the same size test as content that is stored, before any request
// is made.
kel_error_t kel_remove_if(kel_handle_t handle, const char* alias, const void* comparand, size_t comparand_length) {
    if (alias == nullptr || comparand == nullptr || !is_sendable_content_size(comparand_length)) {
        return invalid_argument;
    }
    return guarded_call(
        [&] { return kel::api::remove_if(live_handle(handle), alias, comparand, comparand_length); });
}

// Only negative times and those beyond the microsecond range are refused. A time already past goes
// to the node like any other, and 0 asks for no expiry.
kel_error_t kel_expires_at(kel_handle_t handle, const char* alias, time_t expiry_time) {
    std::uint64_t expiry = 0;
    if (alias == nullptr || !to_microseconds(expiry_time, expiry)) return invalid_argument;
    return guarded_call([&] { return kel::api::expires_at(live_handle(handle), alias, expiry); });
}

// The delta is added to this machine's clock, so the result is an absolute time and a clock that
// differs from the node's shifts it. At 1700000000000000 µs, a delta of 60 gives 1700000060000000.
// A delta of 0 means now, not "no expiry" as in kel_expires_at, and a negative one is refused. The
// clock must count microseconds since 1970, as to_microseconds takes it for the base.
kel_error_t kel_expires_from_now(kel_handle_t handle, const char* alias, int64_t expiry_delta) {
    std::uint64_t expiry = 0;
    if (alias == nullptr || !to_microseconds(expiry_delta, expiry, kel::sys::high_resolution_now())) {
        return invalid_argument;
    }
    return guarded_call([&] { return kel::api::expires_at(live_handle(handle), alias, expiry); });
}

kel_error_t kel_get_expiry_time(kel_handle_t handle, const char* alias, time_t* expiry_time) {
    if (alias == nullptr || expiry_time == nullptr) return invalid_argument;
    return guarded_call([&] {
        kel::network::entry_metadata metadata;
        const int status = kel::api::get_metadata(live_handle(handle), alias, metadata);
        // Division drops the part of a second: 1700000000999999 µs reads as 1700000000 s. An entry
        // without expiry gives 0. The output is written only on success, so a failed call leaves
        // the caller's value alone.
        if (status == kel::api::status_ok) *expiry_time = static_cast<time_t>(metadata.expiry / 1000000u);
        return status;
    });
}

// Copies the caller's bytes into a buffer of the handle's registry, to be released with
// kel_free_buffer like content that was read.
kel_error_t kel_copy_alloc_buffer(kel_handle_t handle, const void* source, size_t source_length,
                                  const void** buffer) {
    if (source == nullptr || source_length == 0 || buffer == nullptr) return invalid_argument;
    return guarded_call([&] {
        api_handle* h = live_handle(handle);
        // The cast gives both returns the type int, as a lambda with a deduced return type needs
        // them to agree.
        if (!api_handle::is_valid(h)) return static_cast<int>(kel::api::status_invalid_handle);
        return kel::error_to_api_status(h->buffers().copy(source, source_length, *buffer));
    });
}

// Registries belong to handles, so a buffer must be released through the handle that gave it out.
// A null or closed handle makes this do nothing, and there is no status to tell.
void kel_free_buffer(kel_handle_t handle, const void* buffer) {
    if (handle == nullptr || buffer == nullptr) return;
    guarded_call([&] {
        if (api_handle* h = live_handle(handle)) h->buffers().release(buffer);
        return 0;
    });
}

// There is no argument to test before the work, so a null handle goes the same way as a closed
// one.
kel_error_t kel_remove_all(kel_handle_t handle) {
    return guarded_call([&] { return kel::api::remove_all(live_handle(handle)); });
}

kel_error_t kel_prefix_get(kel_handle_t handle, const char* prefix, const char*** results, size_t* result_count) {
    if (prefix == nullptr || results == nullptr || result_count == nullptr) return invalid_argument;
    return guarded_call([&] {
        std::vector<std::string> aliases;
        const int status = kel::api::prefix_get(live_handle(handle), prefix, aliases);
        // On failure the outputs become null and 0, which kel_free_results accepts and ignores, so
        // a caller may free without looking at the status. Arguments refused above leave the
        // outputs untouched.
        if (status != kel::api::status_ok) {
            *results = nullptr;
            *result_count = 0;
            return status;
        }
        // The vector is moved because nothing here needs the aliases again. The array handed out
        // is separate from the handle's buffers and goes back through kel_free_results.
        kel::api::hand_out_prefix_results(std::move(aliases), *results, *result_count);
        return status;
    });
}

// The handle is not used, so results can be freed after it has been closed. The count is only
// compared with 0 and is not passed on.
void kel_free_results(kel_handle_t, const char** results, size_t count) {
    if (results == nullptr || count == 0) return;
    guarded_call([&] {
        kel::api::free_prefix_results(results);
        return 0;
    });
}

// The handle is passed on as given, not looked up here, because the iterator records a handle that
// later steps start from. The last argument gives the direction: true here, false in
// kel_iterator_rbegin.
kel_error_t kel_iterator_begin(kel_handle_t handle, kel_const_iterator_t* iterator) {
    if (handle == nullptr || iterator == nullptr) return invalid_argument;
    return guarded_call([&] { return kel::api::iterator_begin(handle, *iterator, true); });
}

kel_error_t kel_iterator_rbegin(kel_handle_t handle, kel_const_iterator_t* iterator) {
    if (handle == nullptr || iterator == nullptr) return invalid_argument;
    return guarded_call([&] { return kel::api::iterator_begin(handle, *iterator, false); });
}

// Stepping takes no handle of its own, as the iterator names one. An iterator that lacks its
// handle or token answers "invalid iterator" and not the 24 used for other bad arguments.
kel_error_t kel_iterator_next(kel_const_iterator_t* iterator) {
    if (!names_iterator_state(iterator)) return kel::api::status_invalid_iterator;
    return guarded_call([&] { return kel::api::iterator_step(*iterator, true); });
}

kel_error_t kel_iterator_previous(kel_const_iterator_t* iterator) {
    if (!names_iterator_state(iterator)) return kel::api::status_invalid_iterator;
    return guarded_call([&] { return kel::api::iterator_step(*iterator, false); });
}

kel_error_t kel_iterator_close(kel_const_iterator_t* iterator) {
    if (!names_iterator_state(iterator)) return kel::api::status_invalid_iterator;
    return guarded_call([&] { return kel::api::iterator_close(*iterator); });
}

// Only the destination is tested here. `source` goes on unchecked, even when null, so
// iterator_copy has to test it before reading through it.
kel_error_t kel_iterator_copy(const kel_const_iterator_t* source, kel_const_iterator_t* copy) {
    if (copy == nullptr) return invalid_argument;
    return guarded_call([&] { return kel::api::iterator_copy(source, *copy); });
}

// Meant for records before they are filled in. Run on records that still hold a batch's results,
// it would wipe the pointers that kel_free_operations needs to release them.
kel_error_t kel_init_operations(kel_operation_t* operations, size_t count) {
    if (operations == nullptr || count == 0) return invalid_argument;
    std::memset(operations, 0, count * sizeof *operations);
    for (std::size_t i = 0; i < count; ++i) {
        // Zeroing alone would leave type 0, so the type is set to -1 and the error to
        // "uninitialized": a record the caller forgot to fill in can then be told from one that
        // was set.
        operations[i].type = -1;
        operations[i].error = kel::api::status_uninitialized;
    }
    return kel::api::status_ok;
}

// Answers how many operations succeeded, so 0 may also mean that the arguments were refused, in
// which case no record was written. A closed handle passes the test below and reaches run_batch as
// null.
size_t kel_run_batch(kel_handle_t handle, kel_operation_t* operations, size_t count) {
    if (handle == nullptr || operations == nullptr || count == 0) return 0;
    std::size_t succeeded = 0;
    guarded_call([&] {
        succeeded = kel::api::run_batch(live_handle(handle), operations, count);
        return 0;
    });
    return succeeded;
}

// Needs the handle the batch ran on, for the contents handed out are kept by that handle. The
// records themselves remain the caller's.
void kel_free_operations(kel_handle_t handle, kel_operation_t* operations, size_t count) {
    if (handle == nullptr || operations == nullptr || count == 0) return;
    guarded_call([&] {
        kel::api::release_operation_results(live_handle(handle), operations, count);
        return 0;
    });
}

// This call and the two after it add only the choice of document; tests and handle lookup are in
// node_document, so a change there reaches all three.
kel_error_t kel_node_config(kel_handle_t handle, const kel_remote_node_t* node, const char** content,
                            size_t* content_length) {
    return node_document(kel::api::node_config, handle, node, content, content_length);
}

kel_error_t kel_node_status(kel_handle_t handle, const kel_remote_node_t* node, const char** content,
                            size_t* content_length) {
    return node_document(kel::api::node_status, handle, node, content, content_length);
}

kel_error_t kel_node_topology(kel_handle_t handle, const kel_remote_node_t* node, const char** content,
                              size_t* content_length) {
    return node_document(kel::api::node_topology, handle, node, content, content_length);
}

}  // extern "C"
