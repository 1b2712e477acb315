/*
 * Runs blocking connects, sends and receives on a non-blocking descriptor, with wait_until_ready
 * polling for each of them under the caller's deadline. A connection starts with connect_to;
 * send_and_receive then marshals and writes a request, collects the reply frame and passes it to
 * decode_reply. Each send rebuilds pieces_ and scratch_, so two requests must not overlap on one
 * socket. send_and_receive leaves the connection open when a reply arrived but does not decode.
 */
#include "network/client/client_socket.hpp"

#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"
#include "network/client/connect_interrupt.hpp"
#include "network/client/socket_options.hpp"

#include <boost/asio/error.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace kel::network {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace {

// A reply frame starts in a buffer of this size, grown once its header is known.
constexpr std::size_t first_reply_read = 256;

// Reads errno, so it has to run straight after the failed call, before logging or close() can
// overwrite it.
error_code last_system_error() { return {errno, boost::system::system_category()}; }

error_code timed_out() { return boost::system::errc::make_error_code(boost::system::errc::timed_out); }

}  // namespace

deadline deadline_after(std::chrono::seconds timeout) {
    if (timeout.count() == 0) return deadline::max();
    return std::chrono::steady_clock::now() + timeout;
}

base_socket::base_socket(boost::asio::io_context& loop) : socket_(loop) {}

// Success means only that poll reported something, which may be an error or a hang-up; the
// caller's next system call finds out which. The remaining time is worked out afresh on each turn,
// so signals do not lengthen the wait.
error_code base_socket::wait_until_ready(short events, deadline until, const connect_interrupt* interrupt) {
    // poll skips a negative descriptor and leaves its revents at 0, so -1 turns the second entry
    // off.
    const int interrupt_descriptor = interrupt != nullptr ? interrupt->descriptor() : -1;
    for (;;) {
        std::chrono::milliseconds wait(-1);  // poll's "no time-out"
        if (until != deadline::max()) {
            // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down would give 0 and
            // report a time-out too early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return timed_out();
            // poll takes an int; a longer wait is cut here, returns 0 and goes round again.
            wait = std::min(left, std::chrono::milliseconds(INT_MAX));
        }
        pollfd ready[2] = {{socket_.native_handle(), events, 0}, {interrupt_descriptor, POLLIN, 0}};
        const int n = ::poll(ready, 2, static_cast<int>(wait.count()));
        // Tested first, so an interrupt wins even when the socket became ready in the same poll.
        if (n > 0 && ready[1].revents != 0) return boost::asio::error::operation_aborted;
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return last_system_error();
    }
}

error_code base_socket::connect_to(const tcp::endpoint& endpoint, deadline until) {
    close();
    error_code ec;
    socket_.open(endpoint.protocol(), ec);
    // Every blocking call waits in poll() with the deadline instead.
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) {
        close();
        return ec;
    }
    const int fd = socket_.native_handle();
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        ec = errno == EINPROGRESS ? wait_until_ready(POLLOUT, until, thread_connect_interrupt()) : last_system_error();
        if (!ec) {
            // Writable says only that the attempt has ended. SO_ERROR holds how: 0 for a
            // connection, or a code such as ECONNREFUSED, which becomes the returned error.
            int result = 0;
            socklen_t length = sizeof result;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) ec = last_system_error();
            else if (result != 0) ec = {result, boost::system::system_category()};
        }
        if (ec) {
            close();
            return ec;
        }
    }
    set_socket_options(socket_);
    const auto peer = get_remote_endpoint(ec);
    if (ec) {
        log::log(log::log_level::error, boost::format("session %p:%p - cannot connect and get remote endpoint: %s") %
                                            this % fd % ec.message());
        close();
        return ec;
    }
    log::log(log::log_level::detailed,
             boost::format("session %p:%p - connected to %s") % this % fd % endpoint_to_string(peer));
    return {};
}

bool base_socket::peer_has_closed() const {
    // The time-out of 0 below makes this a look without waiting. A closed socket has descriptor
    // -1, which poll skips, so the answer for it is false.
    pollfd ready{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&ready, 1, 0) <= 0) return false;
    // Readable with no reply expected: end of file, an error, or bytes that
    // belong to no request; none leaves a connection worth sending on.
    return true;
}

reply_result base_socket::send_and_receive(const chord::chord_message& request, bool& sent, deadline until) {
    sent = false;
    if (auto ec = send_message(request, until)) return {ec, {}, {}};
    sent = true;
    shared_buffer frame;
    if (auto ec = receive_frame(frame, until)) {
        log::log(log::log_level::error, boost::format("socket %p - could not receive the data: %s") % this % ec.message());
        // What is left of this reply could still arrive and be taken for the answer to the next
        // request.
        close();
        return {ec, {}, {}};
    }
    reply_result result;
    result.error = decode_reply(*this, frame, result.reply);
    result.frame = std::move(frame);
    return result;
}

error_code base_socket::send_message(const chord::chord_message& request, deadline until) {
    auto ec = marshal_chord_message(pieces_, scratch_, request);
    const auto& pieces = pieces_.pieces();
    std::size_t next = 0;        // first piece not yet written whole
    std::size_t offset = 0;      // bytes of that piece already written
    while (!ec && next < pieces.size()) {
        iovec vectors[64];
        std::size_t count = 0;
        for (std::size_t i = next; i < pieces.size() && count < 64; ++i, ++count) {
            const std::size_t skip = i == next ? offset : 0;
            vectors[count].iov_base = const_cast<void*>(static_cast<const void*>(
                static_cast<const std::uint8_t*>(pieces[i].data()) + skip));
            vectors[count].iov_len = pieces[i].size() - skip;
        }
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = count;
        const ssize_t written = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
        if (written < 0) {
            // A full send buffer waits for room and an interrupted call is repeated; next and
            // offset are unchanged, so no byte is skipped or sent twice.
            if (errno == EAGAIN || errno == EWOULDBLOCK) ec = wait_until_ready(POLLOUT, until);
            else if (errno != EINTR) ec = last_system_error();
            continue;
        }
        // Moves past what was written.
        std::size_t left = static_cast<std::size_t>(written);
        // With pieces of 10 and 20 bytes, offset 4 and 16 written, the first piece takes 6, and
        // the 10 left become the offset into the second. The >= also steps over empty pieces,
        // which would otherwise keep the outer loop from ending.
        while (next < pieces.size() && left >= pieces[next].size() - offset) {
            left -= pieces[next].size() - offset;
            offset = 0;
            ++next;
        }
        offset += left;
    }
    if (ec) {
        log::log(log::log_level::error, boost::format("socket %p - could not send the data: %s") % this % ec.message());
        // Part of the frame may be out already, and the peer would read a next request as the rest
        // of it.
        close();
    }
    return ec;
}

error_code base_socket::receive_frame(shared_buffer& frame, deadline until) {
    frame_reader reader(first_reply_read);
    auto ec = reader.start();
    // A reply is rarely there before the wait: waiting first saves a read.
    while (!ec && !reader.complete() && !(ec = wait_until_ready(POLLIN, until))) {
        const auto area = reader.read_area();
        const ssize_t n = ::recv(socket_.native_handle(), area.data(), area.size(), 0);
        if (n > 0) {
            ec = reader.on_read({}, static_cast<std::size_t>(n));
        } else if (n == 0) {
            ec = reader.on_read(boost::asio::error::eof, 0);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // The errors excluded above mean that nothing was read this time, so the loop waits
            // again under the same deadline.
            ec = last_system_error();
        }
    }
    frame = reader.receive_buffer();
    // The buffer ends where the bytes received end: what follows the frame
    // in it is what the peer sent beyond it.
    if (frame) frame->try_resize_in_place(reader.received());
    if (ec) log::log(log::log_level::error, boost::format("socket %p - could not receive: %s") % this % ec.message());
    return ec;
}

error_code decode_reply(const base_socket& socket, const shared_buffer& frame, chord::chord_message& reply) {
    if (!frame || frame->empty()) return out_of_memory_error();
    serialization::input_window in(frame->data(), static_cast<std::size_t>(frame->size()));
    chord::chord_message decoded;
    const auto ec = unmarshal_frame(in, decoded);
    // With a 120-byte frame and the cursor at 112 after decoding, 8 bytes are spurious.
    const std::uint64_t spurious = static_cast<std::uint64_t>(frame->data() + frame->size() - in.cursor);
    if (!ec && spurious == 0) {
        reply = std::move(decoded);
        return {};
    }
    // Kept apart from ec: failing to name the peer changes just the log line, not the result.
    error_code unknown_peer;
    const auto peer = socket.get_remote_endpoint(unknown_peer);
    const std::string problem = ec ? ec.message() : "spurious data (" + std::to_string(spurious) + " bytes)";
    if (unknown_peer) {
        log::log(log::log_level::warning, boost::format("socket %p - cannot decode reply: %s") % &socket % problem);
    } else {
        log::log(log::log_level::warning, boost::format("socket %p - cannot decode reply from peer %s: %s") % &socket %
                                              endpoint_to_string(peer) % problem);
    }
    if (ec) return ec;
    reply = std::move(decoded);
    return {};
}

}  // namespace kel::network
