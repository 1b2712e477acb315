// Error categories of keldaran's own layers.
//
// Every failure travels as a boost::system::error_code. Besides Boost's system
// and generic categories the system has five categories of its own, one per
// layer that can fail. Codes are always built with the accessors below so that
// categories compare by identity across the whole program.
#pragma once

#include <boost/system/error_code.hpp>

namespace kel {

enum class serialization_error : int {
    unexpected_byte = 1,
    unexpected_end = 2,
    inconsistent_result = 3,
    unsupported_type = 4,
    too_large = 5,
};

enum class network_error : int {
    timed_out = 1,
    session_reset = 2,
    closed_by_peer = 3,
    spurious_data = 4,
    invalid_protocol_version = 5,
    not_implemented = 6,
    invalid_packet_header = 7,
    corrupted_data = 8,
    // A failure at a node's network entry point; it has no text of its own
    // and reads "unknown error".
    entry_point_failure = 9,
};

enum class chord_error : int {
    ring_unstable = 1,
    wrong_peer = 2,
    topology_mismatch = 3,
    unexpected_reply = 4,
    internal_error = 5,
    not_implemented = 6,
    logic_error = 7,
    node_not_found = 8,
    in_progress = 9,
    duplicate_broadcast = 10,
};

enum class kernel_error : int {
    not_found = 1,
    already_exists = 2,
    conflict = 3,
    not_implemented = 4,
    already_evicted = 5,
    unexpected_value = 6,
    internal_error = 7,
    out_of_bounds = 8,
    write_protected = 9,
    content_mismatch = 10,
    prefix_too_short = 11,
};

enum class persistence_error : int {
    not_found = 1,
    corrupted = 2,
    not_supported = 3,
    invalid_argument = 4,
    io_error = 5,
};

const boost::system::error_category& serialization_category() noexcept;
const boost::system::error_category& network_category() noexcept;
const boost::system::error_category& chord_category() noexcept;
const boost::system::error_category& kernel_category() noexcept;
const boost::system::error_category& persistence_category() noexcept;

boost::system::error_code make_error_code(serialization_error e) noexcept;
boost::system::error_code make_error_code(network_error e) noexcept;
boost::system::error_code make_error_code(chord_error e) noexcept;
boost::system::error_code make_error_code(kernel_error e) noexcept;
boost::system::error_code make_error_code(persistence_error e) noexcept;

// The failures that every reader and every allocating step share.
inline boost::system::error_code out_of_memory_error() noexcept {
    return make_error_code(boost::system::errc::not_enough_memory);
}
// Whether `error` means memory ran out, in any category that can say so.
inline bool is_out_of_memory(const boost::system::error_code& error) noexcept {
    return error == boost::system::errc::not_enough_memory;
}
inline boost::system::error_code truncated_input_error() noexcept {
    return make_error_code(serialization_error::unexpected_end);
}

}  // namespace kel

namespace boost::system {
template <> struct is_error_code_enum<kel::serialization_error> : std::true_type {};
template <> struct is_error_code_enum<kel::network_error> : std::true_type {};
template <> struct is_error_code_enum<kel::chord_error> : std::true_type {};
template <> struct is_error_code_enum<kel::kernel_error> : std::true_type {};
template <> struct is_error_code_enum<kel::persistence_error> : std::true_type {};
}  // namespace boost::system
