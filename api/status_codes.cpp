// The library's C status codes (kel_e_*) and the status codes the shared
// code uses (kel::api::status_*) are one set spelled twice: a code changed,
// added or dropped on one side only fails to compile here.
#include "api/kel_api.h"
#include "core/status_text.hpp"

#include <cstddef>
#include <iterator>

namespace kel::api {
namespace {

// Checks at compile time that two sets of status codes agree; nothing here runs in the program.
// Each row of the table pairs a C code with its shared twin, both held as plain int so that they
// compare by value. Two constexpr functions walk the table, and the static_asserts at the end turn
// a false result into a build error. A name that no longer exists already stops the build in the
// table itself.
struct same_code {
    int c_name;
    int name;
};

// Rows stand in ascending order of value, so a new code goes in at the place of its number, and
// the row count asserted below changes with it.
constexpr same_code codes[] = {
    {kel_e_uninitialized, status_uninitialized},
    {kel_e_success, status_ok},
    {kel_e_system, status_system_error},
    {kel_e_internal, status_internal_error},
    {kel_e_out_of_memory, status_out_of_memory},
    {kel_e_protocol_mismatch, status_protocol_mismatch},
    {kel_e_unresolved_host, status_unresolved_host},
    {kel_e_invalid_option, status_invalid_option},
    {kel_e_alias_too_long, status_alias_too_long},
    {kel_e_not_found, status_not_found},
    {kel_e_already_exists, status_already_exists},
    {kel_e_timeout, status_timed_out},
    {kel_e_buffer_too_small, status_buffer_too_small},
    {kel_e_invalid_command, status_invalid_command},
    {kel_e_connection_refused, status_connection_refused},
    {kel_e_connection_reset, status_connection_reset},
    {kel_e_unexpected_reply, status_unexpected_reply},
    {kel_e_not_available, status_not_available},
    {kel_e_unstable_cluster, status_ring_unstable},
    {kel_e_protocol_error, status_protocol_error},
    {kel_e_topology_changed, status_topology_changed},
    {kel_e_wrong_peer, status_wrong_peer},
    {kel_e_version_mismatch, status_version_mismatch},
    {kel_e_try_again, status_try_again},
    {kel_e_invalid_argument, status_invalid_argument},
    {kel_e_out_of_bounds, status_out_of_bounds},
    {kel_e_conflict, status_conflict},
    {kel_e_not_connected, status_not_connected},
    {kel_e_invalid_handle, status_invalid_handle},
    {kel_e_reserved_alias, status_reserved_alias},
    {kel_e_content_mismatch, status_content_mismatch},
    {kel_e_invalid_iterator, status_invalid_iterator},
    {kel_e_prefix_too_short, status_prefix_too_short},
    {kel_e_skipped, status_skipped},
};

constexpr bool each_pair_equal() {
    for (const same_code& code : codes) {
        if (code.c_name != code.name) return false;
    }
    return true;
}

// Strictly ascending values also rule out duplicates: 12 followed by 14 passes, 14 followed by 14
// does not. Looking at one column is enough, since each_pair_equal ties the other to it.
constexpr bool ascending() {
    for (std::size_t i = 1; i < std::size(codes); ++i) {
        if (codes[i].name <= codes[i - 1].name) return false;
    }
    return true;
}

// -1, 0, and 1 to 33 without 13, each once.
static_assert(std::size(codes) == 34 && ascending(), "every status code is in the table once");
static_assert(each_pair_equal(), "a kel_e_* code differs from its kel::api::status_* twin");

}  // namespace
}  // namespace kel::api
