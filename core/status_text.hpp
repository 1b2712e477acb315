// Client status codes and their English texts, shared by the client library,
// the shell and the HTTP bridge.
#pragma once

namespace kel::api {

// The closed set of client status codes: 0 success, 1 to 33 failures (13 is
// unassigned) and -1 for a status variable that was never set.
enum status : int {
    status_uninitialized = -1,
    status_ok = 0,
    status_system_error = 1,
    status_internal_error = 2,
    status_out_of_memory = 3,
    status_protocol_mismatch = 4,
    status_unresolved_host = 5,
    status_invalid_option = 6,
    status_alias_too_long = 7,
    status_not_found = 8,
    status_already_exists = 9,
    status_timed_out = 10,
    status_buffer_too_small = 11,
    status_invalid_command = 12,
    status_connection_refused = 14,
    status_connection_reset = 15,
    status_unexpected_reply = 16,
    status_not_available = 17,
    status_ring_unstable = 18,
    status_protocol_error = 19,
    status_topology_changed = 20,
    status_wrong_peer = 21,
    status_version_mismatch = 22,
    status_try_again = 23,
    status_invalid_argument = 24,
    status_out_of_bounds = 25,
    status_conflict = 26,
    status_not_connected = 27,
    status_invalid_handle = 28,
    status_reserved_alias = 29,
    status_content_mismatch = 30,
    status_invalid_iterator = 31,
    status_prefix_too_short = 32,
    status_skipped = 33,
};

// The static text of a status code; "An unknown error occurred." for 13 and
// for every code outside -1..33. Never null, never freed.
const char* error_text(int code) noexcept;

}  // namespace kel::api
