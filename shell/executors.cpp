/*
 * Turns each command record into one client library call, or into a fixed answer, and returns the
 * text to print. Calls that yield only a status go through finish; calls that yield content or a
 * node document receive a buffer from the connection, check the status and copy the text out. In
 * each of these paths the caller's status is written before throw_if_error runs, so it can still
 * be read after the exception.
 */
#include "shell/executors.hpp"

#include "core/text_format.hpp"
#include "shell/help_text.hpp"
#include "shell/kel_exception.hpp"

#include <cstdint>
#include <limits>

namespace kel::sh {

namespace {

// Contents go to the library without an expiry.
constexpr time_t no_expiry = 0;

// Times reach the library as signed 64-bit values: a larger one would turn
// negative there, so it is refused before the conversion.
bool fits_time_argument(std::uint64_t value) {
    // The bound is cast to unsigned so that both sides compare without a sign change:
    // 9223372036854775807 passes, 9223372036854775808 does not.
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Stores the status, then throws for a failure; the text of a command that
// prints nothing.
std::string finish(kel_error_t result, kel_error_t& status) {
    // The store must come before the check, because the exception leaves this function and the
    // caller's status would otherwise keep its old value.
    status = result;
    throw_if_error(status);
    return {};
}

// Takes the status by value because the connection call has already stored it for the caller. The
// check comes first, so the buffer is read only after a success, and the returned string is
// independent of the buffer that the caller is about to release.
std::string content_text(const api_buffer& content, kel_error_t status) {
    throw_if_error(status);
    return content.to_string();
}

// The address record of a node command; valid while `target` is.
kel_remote_node_t remote_node(const endpoint& target) {
    // The braces set the members not assigned below to zero, so the library receives no
    // indeterminate values.
    kel_remote_node_t node{};
    // Borrows the characters of the host string. A temporary endpoint passed here would leave the
    // pointer dangling as soon as the full expression ends.
    node.address = target.host.c_str();
    node.port = target.port;
    node.error = -1;
    return node;
}

// The three node queries differ only in the library function, which arrives as a pointer. The
// record and the endpoint behind its address both stay alive until the call has returned.
std::string node_document(daemon_handle::node_document_function function, const endpoint& target,
                          daemon_handle& connection, kel_error_t& status) {
    const kel_remote_node_t node = remote_node(target);
    const api_buffer document = connection.node_document(function, node, status);
    throw_if_error(status);
    return document.text();
}

}  // namespace

// The alias travels as a C string and would be cut at a zero byte; the grammar admits only bytes
// 0x21 to 0x7E in an alias, so none can occur. The content travels with its size and may hold zero
// bytes. The library call is an argument of finish, so it completes before finish stores the
// result.
std::string execute(const command::put& put, daemon_handle& connection, kel_error_t& status) {
    return finish(kel_put(connection.handle(), put.alias.c_str(), put.content.data(), put.content.size(),
                          no_expiry),
                  status);
}

std::string execute(const command::update& update, daemon_handle& connection, kel_error_t& status) {
    return finish(kel_update(connection.handle(), update.alias.c_str(), update.content.data(),
                             update.content.size(), no_expiry),
                  status);
}

std::string execute(const command::remove& remove, daemon_handle& connection, kel_error_t& status) {
    return finish(kel_remove(connection.handle(), remove.alias.c_str()), status);
}

std::string execute(const command::remove_if& remove_if, daemon_handle& connection, kel_error_t& status) {
    return finish(kel_remove_if(connection.handle(), remove_if.alias.c_str(), remove_if.content.data(),
                                remove_if.content.size()),
                  status);
}

std::string execute(const command::remove_all&, daemon_handle& connection, kel_error_t& status) {
    return finish(kel_remove_all(connection.handle()), status);
}

std::string execute(const command::expires_at& expires_at, daemon_handle& connection, kel_error_t& status) {
    // The grammar accepts the full unsigned range, so 18446744073709551615 gets this far. It is
    // refused without a library call, yet stored and raised through finish just like a status from
    // the library.
    if (!fits_time_argument(expires_at.expiry)) return finish(kel_e_invalid_argument, status);
    return finish(kel_expires_at(connection.handle(), expires_at.alias.c_str(),
                                 static_cast<time_t>(expires_at.expiry)),
                  status);
}

std::string execute(const command::expires_from_now& expires_from_now, daemon_handle& connection,
                    kel_error_t& status) {
    // A delta is bounded in the same way: it is unsigned in the record but signed in the library
    // call.
    if (!fits_time_argument(expires_from_now.delta)) return finish(kel_e_invalid_argument, status);
    return finish(kel_expires_from_now(connection.handle(), expires_from_now.alias.c_str(),
                                       static_cast<std::int64_t>(expires_from_now.delta)),
                  status);
}

std::string execute(const command::stop_node& stop_node, daemon_handle& connection, kel_error_t& status) {
    const kel_remote_node_t node = remote_node(stop_node.target);
    // The library gets the address of a local record, which lives until the call returns.
    return finish(kel_stop_node(connection.handle(), &node, stop_node.reason.c_str()), status);
}

std::string execute(const command::get& get, daemon_handle& connection, kel_error_t& status) {
    // This has to be a statement of its own. Nested in the argument list of content_text, the call
    // could run after the by-value status was copied, since argument order is unspecified, and a
    // failure would be missed.
    const api_buffer content = connection.get(get.alias, status);
    return content_text(content, status);
}

std::string execute(const command::get_update& get_update, daemon_handle& connection, kel_error_t& status) {
    const api_buffer previous = connection.get_update(get_update.alias, get_update.content.data(),
                                                      get_update.content.size(), no_expiry, status);
    return content_text(previous, status);
}

std::string execute(const command::compare_and_swap& cas, daemon_handle& connection, kel_error_t& status) {
    // The new content comes before the comparand, as in the command line. Both are a pointer and a
    // size, so exchanged pairs would still compile.
    const api_buffer previous =
        connection.compare_and_swap(cas.alias, cas.new_content.data(), cas.new_content.size(),
                                    cas.comparand.data(), cas.comparand.size(), no_expiry, status);
    return content_text(previous, status);
}

std::string execute(const command::prefix_get& prefix_get, daemon_handle& connection, kel_error_t& status) {
    const std::vector<std::string> aliases = connection.prefix_get(prefix_get.prefix, status);
    throw_if_error(status);
    std::string text;
    for (const std::string& alias : aliases) {
        // The comma goes in front of an alias once there is text: "a" and "b" give "a,b", a single
        // alias has no comma, and an empty list gives an empty text.
        if (!text.empty()) text += ',';
        text += alias;
    }
    return text;
}

std::string execute(const command::node_status& node_status, daemon_handle& connection, kel_error_t& status) {
    return node_document(&kel_node_status, node_status.target, connection, status);
}

std::string execute(const command::node_config& node_config, daemon_handle& connection, kel_error_t& status) {
    return node_document(&kel_node_config, node_config.target, connection, status);
}

std::string execute(const command::node_topology& node_topology, daemon_handle& connection,
                    kel_error_t& status) {
    return node_document(&kel_node_topology, node_topology.target, connection, status);
}

std::string execute(const command::get_expiry& get_expiry, daemon_handle& connection, kel_error_t& status) {
    time_t expiry = 0;
    // Stored directly instead of through finish, because a success still has a text to produce
    // from the time received.
    status = kel_get_expiry_time(connection.handle(), get_expiry.alias.c_str(), &expiry);
    throw_if_error(status);
    // Seconds to microseconds, wrapping as 64-bit arithmetic does; a time
    // that cannot be shown prints as "invalid time".
    return text::format_time_point(static_cast<std::uint64_t>(expiry) * 1000000u);
}

// The only executor with a fourth parameter, so code that dispatches over all commands has to call
// it separately. It merely raises the flag; ending the shell is left to the caller.
std::string execute(const command::exit&, daemon_handle&, kel_error_t& status, bool& exit_requested) {
    status = 0;
    exit_requested = true;
    return "Thank you for flying kel, we hope to see you soon.\n";
}

std::string execute(const command::hop&, daemon_handle&, kel_error_t& status) {
    status = 0;
    return "Moi, je n'aime pas les hops!\n";
}

// Takes the unused connection so that it can be called like the executors that need one.
std::string execute(const command::help&, daemon_handle&, kel_error_t& status) {
    status = 0;
    return help_text();
}

std::string execute(const command::version&, daemon_handle&, kel_error_t& status) {
    status = 0;
    return version_line(kel_version(), kel_build());
}

}  // namespace kel::sh
