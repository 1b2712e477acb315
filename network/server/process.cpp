/*
 * Serves connections through a chain of asynchronous steps: an accept leads to the first read,
 * reads repeat until a frame is complete, the frame becomes a request for the processor, and the
 * end of the written answer leads to the next frame. A connection that ends or fails goes through
 * recycle, which resets the session before giving it back. The state word is shared by
 * completions, idle sweeps and shutdown, while the use counter keeps a late answer away from a
 * later connection.
 */
#include "network/server/process.hpp"

#include "core/endpoint.hpp"
#include "core/log/log.hpp"
#include "core/payload_chunk.hpp"
#include "network/server/protocol_entry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace kel::network {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace {

// Each frame starts in a buffer of this size, which holds most requests whole.
constexpr std::size_t first_read_size = 512;

constexpr std::uint32_t word(process::state s) { return static_cast<std::uint32_t>(s); }

// The pieces of a marshalled answer as a buffer sequence that the write
// copies in place of the vector that holds them.
struct pieces_view {
    // The pointers refer to storage of the session's pieces_, so that list must stay unchanged
    // until the write has completed.
    const boost::asio::const_buffer* first;
    const boost::asio::const_buffer* last;
    const boost::asio::const_buffer* begin() const { return first; }
    const boost::asio::const_buffer* end() const { return last; }
};

}  // namespace

process::process(boost::asio::io_context& loop, recycle_callback recycle, std::uint64_t max_frame_size)
    : loop_(loop),
      socket_(loop),
      recycle_(std::move(recycle)),
      max_frame_size_(max_frame_size),
      anchor_(std::make_shared<session_anchor>()),
      reader_(first_read_size, max_frame_size) {
    anchor_->session = this;
}

// The anchor is cleared under its mutex first, so post_reply on another thread either posts before
// this point or finds null. Tickets may still share the anchor after the session is gone.
process::~process() {
    {
        std::lock_guard<std::mutex> lock(anchor_->mutex);
        anchor_->session = nullptr;
    }
    close();
}

// State and processor are set before the accept is started, because its completion may run on
// another thread at once. The completion needs the explicit this->, since the captured callback
// hides the method of the same name.
void process::accept_start(tcp::acceptor& acceptor, request_processor& processor, accept_callback on_accepted) {
    processor_ = &processor;
    state_.store(word(state::accepting));
    log::log(log::log_level::detailed, boost::format("session %p - accepting") % this);
    acceptor.async_accept(socket_, [this, on_accepted = std::move(on_accepted)](const error_code& ec) {
        this->on_accepted(ec, on_accepted);
    });
}

void process::on_accepted(const error_code& ec, const accept_callback& on_accepted) {
    // On the acceptor's thread: whatever touches the session from here on
    // runs on its own loop.
    auto hand_back = [this] { boost::asio::post(loop_, [this] { recycle(); }); };
    // A session shut down while its accept was pending goes straight back through its loop,
    // without a call to on_accepted.
    if (current_state() == state::terminating) return hand_back();
    auto refuse = [&](const char* text, const error_code& error) {
        log::log(log::log_level::error,
                 boost::format(text) % this % socket_.native_handle() % error.message());
        on_accepted(error);
        hand_back();
    };
    // The listener closed at stop cancels the pending accept: not an error.
    if (ec == boost::asio::error::operation_aborted) {
        on_accepted(ec);
        return hand_back();
    }
    if (ec) {
        log::log(log::log_level::error, boost::format("session %p:%p - could not accept from %s: %s") % this %
                                            socket_.native_handle() % peer_text() % ec.message());
        on_accepted(ec);
        return hand_back();
    }
    error_code endpoint_error;
    const auto remote = get_remote_endpoint(endpoint_error);
    if (endpoint_error) return refuse("session %p:%p - cannot accept and determine remote endpoint: %s", endpoint_error);
    const auto local = local_endpoint(endpoint_error);
    if (endpoint_error) return refuse("session %p:%p - cannot accept and determine local endpoint: %s", endpoint_error);
    log::log(log::log_level::debug, boost::format("session %p:%p - connection accepted %s <- %s") % this %
                                        socket_.native_handle() % endpoint_to_string(local) %
                                        endpoint_to_string(remote));
    // Set before the post: the loop may fail in start() and recycle at once, and a later store
    // here would overwrite free with active.
    state_.store(word(state::active));
    boost::asio::post(loop_, [this] {
        if (auto error = reader_.start()) {
            log::log(log::log_level::debug,
                     boost::format("session %p - could not receive: %s") % this % error.message());
            return recycle();
        }
        read_frame();
    });
    on_accepted({});
}

void process::read_frame() {
    socket_.async_read_some(reader_.read_area(),
                            [this](const error_code& ec, std::size_t count) { read_step(ec, count); });
}

// Gathers one frame over as many reads as it takes. If a frame arrives in three parts, the first
// two mark the session active and read again, and the third goes on to on_receive. A terminating
// session is recycled before the aborted read can be treated as an error.
void process::read_step(const error_code& ec, std::size_t count) {
    if (current_state() == state::terminating) return recycle();
    const auto result = reader_.on_read(ec, count);
    if (!result && !reader_.complete()) {
        mark_active();
        return read_frame();
    }
    on_receive(result);
}

// Reached from a finished read and also from serve_next_request when the bytes already held give
// an error, so both end the connection in the same way.
void process::on_receive(const error_code& ec) {
    if (ec == boost::asio::error::eof) {
        log_peer_closed(this, socket_, peer_text());
        return recycle();
    }
    if (ec) {
        const auto peer = peer_text();
        log_receive_failure(this, socket_, peer, ec);
        log::log(log::log_level::debug,
                 boost::format("session %p - error during receive from %s: %s") % this % peer % ec.message());
        return recycle();
    }
    mark_active();
    on_request();
}

void process::on_request() {
    // The frame's buffer is kept before unmarshalling, because the request's byte views point into
    // it and must outlast the processor call and the write.
    exchange_buffers_.push_back(reader_.receive_buffer());
    session_reply exchange = unmarshal_request(this, reader_.frame());
    processor_->run_components(exchange);
    send_reply(std::move(exchange.message));
}

void process::keep_alive(shared_buffer buffer) { exchange_buffers_.push_back(std::move(buffer)); }

error_code process::send_reply(chord::chord_message answer) {
    // An answer of node_reply_none is given later (post_reply).
    if (std::holds_alternative<network::node_reply_none>(answer)) return {};
    // Moved into the member before marshalling: pieces_ may point into the answer, which therefore
    // has to live until the write completes, long after this call returns.
    answer_ = std::move(answer);
    if (auto ec = marshal_chord_message(pieces_, scratch_, answer_)) {
        log::log(log::log_level::error, boost::format("could not send data: %s") % ec.message());
        log::log(log::log_level::error, boost::format("session %p - error during processing request from %s: %s") %
                                            this % peer_text() % ec.message());
        // No read or write is pending, so no completion would ever return
        // the session to its pool: the connection ends here. Once recycled
        // the session may be taken by the acceptor at once.
        recycle();
        return ec;
    }
    async_send(pieces_.byte_count());
    return {};
}

void process::async_send(std::uint64_t requested) {
    const auto& pieces = pieces_.pieces();
    boost::asio::async_write(socket_, pieces_view{pieces.data(), pieces.data() + pieces.size()},
                             payload_pieces{requested}, [this, requested](const error_code& ec, std::size_t written) {
                                 on_sent(ec, written, requested);
                             });
}

void process::on_sent(const error_code& ec, std::size_t written, std::uint64_t requested) {
    // Checked before ec, so that a write aborted by closing the socket is not logged as a send
    // failure.
    if (current_state() == state::terminating) return recycle();
    if (ec) {
        log_send_failure(this, socket_, peer_text(), ec, written, requested);
        return recycle();
    }
    mark_active();
    reply_sent();
}

// The old answer and its buffers are released before the next request is looked for. That request
// may start inside serve_next_request and add its own frame to exchange_buffers_, which a later
// clear would drop.
void process::reply_sent() {
    answer_ = chord::chord_message();
    exchange_buffers_.clear();
    serve_next_request();
}

void process::serve_next_request() {
    // Requests may come back to back: the next one may be here already.
    if (auto ec = reader_.next_frame()) return on_receive(ec);
    if (reader_.complete()) return on_request();
    read_frame();
}

void process::post_reply(const session_ticket& ticket, chord::chord_message answer,
                         std::vector<shared_buffer> buffers) {
    if (!ticket.anchor) return;
    // The lock keeps the session, and so its loop, alive while posting.
    std::lock_guard<std::mutex> lock(ticket.anchor->mutex);
    process* session = ticket.anchor->session;
    if (session == nullptr) return;
    boost::asio::post(session->loop_, [anchor = ticket.anchor, use = ticket.use, answer = std::move(answer),
                                       buffers = std::move(buffers)]() mutable {
        // The session is looked up again because it may have been destroyed between the post and
        // this run.
        process* target = nullptr;
        {
            std::lock_guard<std::mutex> guard(anchor->mutex);
            target = anchor->session;
        }
        // recycle raises use_ by one, so a ticket taken at use 7 no longer matches once that
        // connection has ended and the counter stands at 8.
        if (target == nullptr || target->use_ != use) return;
        for (auto& b : buffers) target->exchange_buffers_.push_back(std::move(b));
        target->send_reply(std::move(answer));
    });
}

// Changes only marked idle to active. An active session stays as it is and returns false, and a
// terminating one cannot be revived by late data.
bool process::mark_active() {
    auto expected = word(state::marked_idle);
    return state_.compare_exchange_strong(expected, word(state::active));
}

// Takes two sweeps without activity to end a connection: the first turns 4 into 2, the second
// finds 2 and terminates. Data between them turns 2 back into 4, and the count starts again.
void process::mark_idle() {
    auto expected = word(state::active);
    if (state_.compare_exchange_strong(expected, word(state::marked_idle))) {
        log::log(log::log_level::debug, boost::format("session %p - marked as idle") % this);
        return;
    }
    terminate_idle();
}

void process::terminate_idle() {
    auto expected = word(state::marked_idle);
    // The exchange fails for a session that is free, accepting, already terminating or active
    // again, and its socket is left open.
    if (!state_.compare_exchange_strong(expected, word(state::terminating))) return;
    log::log(log::log_level::info, boost::format("session %p - terminating idle session") % this);
    // The pending read or write completes aborted and recycles the session.
    close();
}

void process::shut_down() {
    // A free session has no pending operation whose completion could return it, so marking it
    // terminating would leave it in that state.
    if (current_state() == state::free) return;
    state_.store(word(state::terminating));
    close();
}

void process::close() { close_socket(socket_); }

// The exchange lets one caller through per use; later ones find free and return. The callback
// comes last, since the session may be taken for a new connection as soon as it is back in the
// pool.
void process::recycle() {
    if (state_.exchange(word(state::free)) == word(state::free)) return;
    log::log(log::log_level::detailed, boost::format("session %p - recycling session") % this);
    close();
    ++use_;
    processor_ = nullptr;
    exchange_buffers_.clear();
    answer_ = chord::chord_message();
    pieces_.clear();
    // A fresh reader drops unread bytes of the ended connection, which would otherwise be taken as
    // the start of the next peer's first frame, and goes back to the 512-byte first buffer.
    reader_ = frame_reader(first_read_size, max_frame_size_);
    recycle_(*this);
}

std::string process::peer_text() const {
    if (!socket_.is_open()) return "socket closed";
    error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    return ec ? "unknown" : endpoint_to_string(peer);
}

// On failure ec stays set and a placeholder endpoint is returned, so callers must test ec before
// using the result.
tcp::endpoint process::local_endpoint(error_code& ec) const {
    const auto local = socket_.local_endpoint(ec);
    if (!ec) return local;
    log::log(log::log_level::detailed, boost::format("session %p:%p - cannot get local endpoint: %s") % this %
                                           socket_.native_handle() % ec.message());
    return no_endpoint();
}

}  // namespace kel::network
