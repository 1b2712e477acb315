// The socket of a network client: one connection to a node, used by one
// request at a time.
//
// Every blocking operation takes a deadline and fails with the system's
// timed_out error when it passes (the kernel's socket time-outs do not bound
// these calls); a default deadline never passes. Sends never raise SIGPIPE.
// Any failed send or receive closes the socket. The socket belongs to an
// event loop, so asynchronous requests (clients_broker::send_async) use it
// too; a blocking call and an asynchronous operation never overlap.
#pragma once

#include "core/buffer.hpp"
#include "network/client/connect_interrupt.hpp"
#include "network/client/reply_result.hpp"
#include "network/protocol/frame.hpp"
#include "network/protocol/socket_ops.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>

namespace kel::network {

using deadline = std::chrono::steady_clock::time_point;

// The deadline `timeout` from now; none for 0.
deadline deadline_after(std::chrono::seconds timeout);

class base_socket {
public:
    explicit base_socket(boost::asio::io_context& loop);
    ~base_socket() { close(); }
    base_socket(const base_socket&) = delete;
    base_socket& operator=(const base_socket&) = delete;

    bool is_open() const { return socket_.is_open(); }
    void close() { close_socket(socket_); }
    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

    // Connects the closed socket to `endpoint`, sets the client options and
    // logs "session %p:%p - connected to %s" (detailed). The calling
    // thread's connect interrupt ends the wait with operation_aborted
    // (connect_interrupt.hpp). A connect error
    // is returned as it is, without a log line; the socket is then closed.
    boost::system::error_code connect_to(const boost::asio::ip::tcp::endpoint& endpoint, deadline until);

    // Whether the peer has closed this idle connection (end of file or an
    // error waiting to be read), so that nothing sent on it could arrive.
    // REQUIRES: no reply is expected on the connection.
    bool peer_has_closed() const;

    // One request and its reply: send_message, then receive_frame, then
    // decode_reply. `sent` turns true once the whole request was written.
    reply_result send_and_receive(const chord::chord_message& request, bool& sent, deadline until);

    // Marshals the frame and writes all its pieces with gathered sends.
    boost::system::error_code send_message(const chord::chord_message& request, deadline until);

    // Reads exactly one frame into `frame` (set on failure too, when a
    // buffer was made). End of file is the library's misc eof error.
    boost::system::error_code receive_frame(shared_buffer& frame, deadline until);

    boost::asio::ip::tcp::endpoint get_remote_endpoint(boost::system::error_code& ec) const {
        return remote_endpoint(socket_, this, ec);
    }

private:
    // Ends with operation_aborted once `interrupt`, when given, is raised.
    boost::system::error_code wait_until_ready(short events, deadline until,
                                               const connect_interrupt* interrupt = nullptr);

    // Mutable for native_handle(), which Asio does not offer on a const socket.
    mutable boost::asio::ip::tcp::socket socket_;
    // Reused by every request sent on this socket.
    buffer<scalable_allocator> scratch_;
    serialization::gather_list pieces_;
};

// Decodes the one frame in `frame` into `reply`. Generic not_enough_memory
// for a missing or empty buffer; the decoding error (logged as a warning
// naming the peer of `socket` when known) when the frame does not decode;
// success with a warning when bytes follow the message. `reply` is written
// only on success.
boost::system::error_code decode_reply(const base_socket& socket, const shared_buffer& frame,
                                       chord::chord_message& reply);

}  // namespace kel::network
