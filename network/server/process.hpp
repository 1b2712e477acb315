// A server session: one pooled TCP connection of the node network server.
//
// A session lives in the pool of one partition (sessions_list.hpp). The
// accept loop hands it to the acceptor to take one incoming connection; from
// then on it reads one framed request at a time, hands it to the node's
// request_processor, writes the answer with a gathered write and reads the
// next request once the answer is out. When the connection ends (peer close,
// error, idle time-out) the session goes back to its pool.
//
// State word:
//
//   0 free         in the pool
//   1 accepting    an accept into this session is pending
//   4 active       connected; activity seen since the last idle sweep
//   2 marked idle  an idle sweep found it active
//   3 terminating  the next sweep found it still idle: socket closed
//
// 0 -> 1 accept_start; 1 -> 4 accepted; 4 -> 2 and 2 -> 3 at idle sweeps;
// 2 -> 4 on data received or an answer written; any -> 0 when recycled. The
// changes that can meet an idle sweep are compare-and-swap, the return to 0
// an exchange, so that of several completions ending one connection only the
// first recycles the session.
//
// Threads: everything but the accept completion runs on the event loop of
// the session's partition; the accept completion runs on the acceptor's
// thread and hands the session to its own loop. Work for a session from any
// other thread goes through post_reply, which runs it on that loop.
#pragma once

#include "core/buffer.hpp"
#include "network/protocol/frame.hpp"
#include "network/protocol/socket_ops.hpp"
#include "network/protocol/wire/windows.hpp"
#include "network/server/session_reply.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kel::network {

// What a ticket holds of its session: the session while it exists, so that
// an answer given after the server has stopped finds no session and is
// dropped instead of touching a destroyed one.
struct session_anchor {
    std::mutex mutex;
    process* session = nullptr;  // guarded by mutex; null once the session is destroyed
};

// Names one use of a session: the request it was taken for. A reply posted
// with a ticket whose connection has ended meanwhile is dropped.
struct session_ticket {
    std::shared_ptr<session_anchor> anchor;
    std::uint64_t use = 0;
};

class process {
public:
    enum class state : std::uint32_t { free = 0, accepting = 1, marked_idle = 2, terminating = 3, active = 4 };

    // Puts a session that ended its connection back into its pool; runs on
    // the session's loop, after the session has been reset to free.
    using recycle_callback = std::function<void(process&)>;
    using accept_callback = std::function<void(const boost::system::error_code&)>;

    // A free session whose socket and completions belong to `loop`.
    process(boost::asio::io_context& loop, recycle_callback recycle,
            std::uint64_t max_frame_size = default_max_frame_size);
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // Acceptor's thread. REQUIRES: state free; `processor` outlives the
    // connection. Accepts the next connection of `acceptor` into this
    // session. The completion runs on the acceptor's thread: on success the
    // session turns active, starts serving on its own loop and
    // `on_accepted` hears success; on failure the error is logged,
    // `on_accepted` hears it and the session goes back to its pool.
    void accept_start(boost::asio::ip::tcp::acceptor& acceptor, request_processor& processor,
                      accept_callback on_accepted);

    // The session's loop, from here on. Keeps `buffer` alive until the
    // answer to the current request has been written.
    void keep_alive(shared_buffer buffer);

    // The current use of the session, for an answer given later.
    session_ticket ticket() const { return {anchor_, use_}; }

    // The buffers kept alive for the current request: the received frame,
    // into which the request's byte views point, and those added since.
    const std::vector<shared_buffer>& kept_alive() const noexcept { return exchange_buffers_; }

    // Writes `answer` to the peer; once written, the next request is read.
    // Nothing is written for node_reply_none. A marshalling failure is
    // logged and returned, and the connection is closed: with nothing left
    // to read or write it would otherwise never come back to the pool.
    boost::system::error_code send_reply(chord::chord_message answer);

    // Any thread. Answers the request of `ticket` on the session's loop,
    // keeping `buffers` alive until the answer is written; does nothing when
    // the session's connection has ended since the ticket was taken, or the
    // session no longer exists.
    static void post_reply(const session_ticket& ticket, chord::chord_message answer,
                           std::vector<shared_buffer> buffers = {});

    // The idle sweep, on the session's loop: an active session becomes
    // marked idle; one still marked idle is terminated (socket closed, the
    // pending read then recycles it). Free and accepting sessions are left.
    void mark_idle();

    // At the list's stop, on the stopping thread once the loop has ended:
    // closes a connection still in use, so that its pending operation
    // completes as the return of the session to its pool.
    void shut_down();

    state current_state() const noexcept { return static_cast<state>(state_.load()); }
    boost::asio::io_context& loop() noexcept { return loop_; }

    // "socket closed", "unknown", or the peer's endpoint text.
    std::string peer_text() const;
    boost::asio::ip::tcp::endpoint local_endpoint(boost::system::error_code& ec) const;
    boost::asio::ip::tcp::endpoint get_remote_endpoint(boost::system::error_code& ec) const {
        return remote_endpoint(socket_, this, ec);
    }

private:
    void on_accepted(const boost::system::error_code& ec, const accept_callback& on_accepted);
    void serve_next_request();
    void read_frame();
    void read_step(const boost::system::error_code& ec, std::size_t count);
    void on_receive(const boost::system::error_code& ec);
    void on_request();
    void async_send(std::uint64_t requested);
    void on_sent(const boost::system::error_code& ec, std::size_t written, std::uint64_t requested);
    void reply_sent();
    void terminate_idle();
    void close();
    void recycle();
    bool mark_active();

    boost::asio::io_context& loop_;
    // Mutable for native_handle(), which Asio does not offer on a const socket.
    mutable boost::asio::ip::tcp::socket socket_;
    const recycle_callback recycle_;
    const std::uint64_t max_frame_size_;
    std::atomic<std::uint32_t> state_{0};
    const std::shared_ptr<session_anchor> anchor_;  // names this session to its tickets

    // The fields below belong to the session's loop once it serves.
    request_processor* processor_ = nullptr;  // set at each accept
    std::uint64_t use_ = 0;                   // counts the connections served
    frame_reader reader_;
    // The received frame and every buffer the answer points into, released
    // once the answer has been written. Kept with its capacity across
    // requests, like the marshalling scratch and pieces.
    std::vector<shared_buffer> exchange_buffers_;
    buffer<scalable_allocator> scratch_;
    serialization::gather_list pieces_;
    chord::chord_message answer_;  // what pieces_ point into while written
};

}  // namespace kel::network
