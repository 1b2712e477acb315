#include "core/api_status.hpp"

#include "core/errors.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>

namespace kel {

namespace {

using namespace api;

// Codes of our own categories and the statuses they give. A code of these
// categories that is not listed is an internal error.
struct code_rule {
    boost::system::error_code code;
    status result;
};

const code_rule own_rules[] = {
    {chord_error::ring_unstable, status_ring_unstable},
    {chord_error::wrong_peer, status_wrong_peer},
    {chord_error::topology_mismatch, status_topology_changed},
    {chord_error::unexpected_reply, status_protocol_error},
    {chord_error::not_implemented, status_not_available},
    {network_error::timed_out, status_timed_out},
    {network_error::spurious_data, status_protocol_error},
    {network_error::invalid_protocol_version, status_version_mismatch},
    {network_error::invalid_packet_header, status_protocol_error},
    {network_error::corrupted_data, status_protocol_error},
    {persistence_error::not_found, status_not_found},
    {persistence_error::not_supported, status_not_available},
    {kernel_error::not_found, status_not_found},
    {kernel_error::already_exists, status_already_exists},
    {kernel_error::conflict, status_conflict},
    {kernel_error::not_implemented, status_not_available},
    {kernel_error::out_of_bounds, status_out_of_bounds},
    {kernel_error::content_mismatch, status_content_mismatch},
    {kernel_error::prefix_too_short, status_prefix_too_short},
};

const boost::system::error_category& (*const own_categories[])() noexcept = {
    chord_category, network_category, persistence_category, kernel_category,
};

bool is_own_category(const boost::system::error_category& category) {
    for (const auto own : own_categories) {
        if (category == own()) return true;
    }
    return false;
}

status look_up_own(const boost::system::error_code& code) {
    for (const code_rule& r : own_rules) {
        if (r.code == code) return r.result;
    }
    return status_internal_error;
}

// Codes of an outside category, by number, and the statuses they give; any
// code not listed gives the caller's `otherwise`.
struct status_rule {
    int value;
    status result;
};

template <std::size_t N>
status look_up(const status_rule (&rules)[N], int value, status otherwise) {
    for (const status_rule& r : rules) {
        if (r.value == value) return r.result;
    }
    return otherwise;
}

// Operating-system errors (system and generic categories carry errno values
// on Linux), matched by meaning.
constexpr status_rule errno_rules[] = {
    {EAGAIN, status_try_again},
    {ENOMEM, status_out_of_memory},
    {EFAULT, status_out_of_memory},
    {EINVAL, status_invalid_argument},
    {ECONNREFUSED, status_connection_refused},
    {ECONNRESET, status_connection_reset},
    {ENETRESET, status_connection_reset},
    {EPIPE, status_connection_reset},
    {ETIMEDOUT, status_timed_out},
    {ENOTCONN, status_not_connected},
};

// Any other category: the numeric rules of the status table, which keep the
// classic values of "try again", "out of memory", "invalid argument" and the
// socket errors.
constexpr status_rule foreign_rules[] = {
    {11, status_try_again},
    {12, status_out_of_memory},
    {14, status_out_of_memory},
    {22, status_invalid_argument},
    {10022, status_invalid_argument},
    {10052, status_connection_reset},
    {10054, status_connection_reset},
    {10060, status_timed_out},
    {10061, status_connection_refused},
    {11001, status_unresolved_host},
    {11002, status_unresolved_host},
};

// Name resolution that found no address for the host: not found, try again
// later, or no address of the asked kind. Other resolver failures (an unknown
// service, an unsupported socket type, an unrecoverable server error) say
// nothing about the host and take the rules of any other category.
bool is_unresolved_host(int value, const boost::system::error_category& category) {
    if (category != boost::asio::error::get_netdb_category()) return false;
    return value == boost::asio::error::host_not_found || value == boost::asio::error::host_not_found_try_again ||
           value == boost::asio::error::no_data;
}

}  // namespace

int error_to_api_status(int value, const boost::system::error_category* category) noexcept {
    if (value == 0) return status_ok;
    if (category == nullptr) return status_internal_error;
    const auto& c = *category;
    if (c == serialization_category()) return status_protocol_error;
    if (is_own_category(c)) return look_up_own(boost::system::error_code(value, c));
    if (c == boost::system::system_category() || c == boost::system::generic_category()) {
        errno = value;  // the thread's last error, as the platform keeps it
        return look_up(errno_rules, value, status_system_error);
    }
    if (is_unresolved_host(value, c)) return status_unresolved_host;
    // The node closed the connection before it answered: to the caller, a
    // reset connection, not an internal error.
    if (c == boost::asio::error::get_misc_category() && value == boost::asio::error::eof) {
        return status_connection_reset;
    }
    return look_up(foreign_rules, value, status_internal_error);
}

int error_to_api_status(const boost::system::error_code& ec) noexcept {
    return error_to_api_status(ec.value(), &ec.category());
}

}  // namespace kel
