/*
 * Runs one request on a connected client without blocking the loop's thread. start_async_request
 * marshals on the caller's thread and posts start(); from there the write, the reads and the timer
 * are completions on the client's loop. Replies, errors, time-outs and aborts all end in finish(),
 * which settles the connection and then calls the request's callback. Each pending completion
 * holds a shared pointer to the exchange, so its buffers outlive the operation, and the registry
 * holds another while the request is under way.
 */
#include "network/client/async_request.hpp"

#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/payload_chunk.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <new>

namespace kel::network {

using boost::system::error_code;

class async_exchange : public std::enable_shared_from_this<async_exchange> {
public:
    async_exchange(client_ptr c, forwarded_request request, std::function<void(client_ptr)> give_back,
                   async_requests& registry)
        : client_(std::move(c)),
          request_(std::move(request)),
          give_back_(std::move(give_back)),
          registry_(registry),
          timer_(client_->loop()),
          reader_(first_read_size) {}

    error_code prepare() { return marshal_chord_message(pieces_, scratch_, request_.request); }

    // On the client's loop from here on.
    void start() {
        registry_.under_way_.insert(shared_from_this());
        if (auto ec = reader_.start()) return fail(ec);
        if (const auto limit = time_limit(); limit.count() != 0) end_by(std::chrono::steady_clock::now() + limit);
        // The pieces refer to memory that has to stay put until the write completes; the self
        // captured below keeps the exchange, and so pieces_ and scratch_, alive.
        const auto& pieces = pieces_.pieces();
        boost::asio::async_write(socket(), pieces, payload_pieces{pieces_.byte_count()},
                                 [self = shared_from_this()](const error_code& ec, std::size_t written) {
                                     self->on_written(ec, written);
                                 });
    }

    void abort() { fail(boost::asio::error::operation_aborted); }

    const boost::asio::ip::tcp::endpoint& peer() const { return client_->endpoint(); }

    // Moves the end nearer; the wait it replaces hears operation_aborted.
    void end_by(std::chrono::steady_clock::time_point end) {
        // An end can only move nearer: with 5 s left, a call for 2 s re-arms the timer and one for
        // 10 s changes nothing. timed_ is tested first because the expiry of a timer that was
        // never set is no bound.
        if (timed_ && timer_.expiry() <= end) return;
        timed_ = true;
        timer_.expires_at(end);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_timeout(ec); });
    }

private:
    static constexpr std::size_t first_read_size = 512;

    boost::asio::ip::tcp::socket& socket() { return client_->socket().socket(); }

    // The shorter of the client's and the request's bounds; zero for none.
    std::chrono::milliseconds time_limit() const {
        const std::chrono::milliseconds own = client_->timeout();
        const std::chrono::milliseconds asked = request_.time_limit;
        // Zero means unbounded, so it must not reach std::min, where it would win. A client bound
        // of 60 s gives 60000 ms with a request limit of 0, and 1500 ms with one of 1500 ms.
        if (own.count() == 0) return asked;
        if (asked.count() == 0) return own;
        return std::min(own, asked);
    }

    void on_written(const error_code& ec, std::size_t written) {
        if (finished_) return;
        if (ec) {
            log_send_failure(&client_->socket(), socket(), peer_text(), ec, written, pieces_.byte_count());
            return fail(ec);
        }
        read();
    }

    void read() {
        socket().async_read_some(reader_.read_area(),
                                 [self = shared_from_this()](const error_code& ec, std::size_t count) {
                                     self->on_read(ec, count);
                                 });
    }

    void on_read(const error_code& read_error, std::size_t count) {
        if (finished_) return;
        const auto ec = reader_.on_read(read_error, count);
        // A close by the peer is logged apart from other receive failures, but both end the
        // request.
        if (ec == boost::asio::error::eof) log_peer_closed(&client_->socket(), socket(), peer_text());
        else if (ec) log_receive_failure(&client_->socket(), socket(), peer_text(), ec);
        if (ec) return fail(ec);
        if (!reader_.complete()) return read();
        reply_result outcome;
        outcome.frame = reader_.receive_buffer();
        outcome.frame->try_resize_in_place(reader_.received());
        // A decoding error travels in the outcome like a network error, so finish() closes that
        // connection instead of pooling it.
        outcome.error = decode_reply(client_->socket(), outcome.frame, outcome.reply);
        finish(outcome);
    }

    void on_timeout(const error_code& ec) {
        // The wait is aborted when end_by() re-arms the timer or finish() cancels it, and neither
        // is a time-out. finished_ covers a timer that had already expired, with its completion
        // queued, when finish() ran.
        if (ec == boost::asio::error::operation_aborted || finished_) return;
        fail(boost::system::errc::make_error_code(boost::system::errc::timed_out));
    }

    std::string peer_text() const { return endpoint_to_string(client_->endpoint()); }

    void fail(const error_code& ec) {
        reply_result outcome;
        outcome.error = ec;
        finish(outcome);
    }

    // Exactly once: later completions (of the operation a time-out or an
    // abort cancelled) find finished_ set.
    void finish(reply_result& outcome) {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        // The registry may hold the last other reference, as when abort_all() calls in through the
        // set, so this one keeps the object alive until the callback returns.
        auto self = shared_from_this();
        registry_.under_way_.erase(self);
        if (outcome.error) {
            // A late reply to this request could still arrive on the connection and be taken for
            // the answer to the next one, so it is not reused.
            client_->socket().close();
        } else {
            // This leaves client_ empty; later completions must return on finished_ before they
            // touch it.
            give_back_(std::move(client_));
        }
        auto callback = std::move(request_.callback);
        if (callback) callback(outcome);
    }

    // Must stay declared above timer_, whose initialiser reads the loop from client_.
    client_ptr client_;
    forwarded_request request_;
    std::function<void(client_ptr)> give_back_;
    async_requests& registry_;
    boost::asio::steady_timer timer_;
    buffer<scalable_allocator> scratch_;
    serialization::gather_list pieces_;
    frame_reader reader_;
    bool timed_ = false;  // the timer bounds the request
    bool finished_ = false;
};

// Begins again at the front each time, since finish() erases the entry and would invalidate a held
// iterator. A request started by a callback joins the set only when its posted start() runs, so
// the loop comes to an end.
void async_requests::abort_all() {
    // abort() takes each request out of the set.
    while (!under_way_.empty()) (*under_way_.begin())->abort();
}

void async_requests::hurry(const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // end_by() only re-arms timers, whose completions run later from the loop, so the set does not
    // change during this walk.
    for (const auto& request : under_way_) {
        if (request->peer() == peer) request->end_by(end);
    }
}

error_code start_async_request(client_ptr client, forwarded_request request,
                               std::function<void(client_ptr)> give_back, async_requests& registry) {
    std::shared_ptr<async_exchange> exchange;
    try {
        // Taken before client is moved into the exchange below.
        auto& loop = client->loop();
        exchange = std::make_shared<async_exchange>(std::move(client), std::move(request), std::move(give_back),
                                                    registry);
        // On failure the exchange is dropped with its reference to the client; neither the
        // callback nor give_back is called.
        if (auto ec = exchange->prepare()) return ec;
        boost::asio::post(loop, [exchange] { exchange->start(); });
    } catch (const std::bad_alloc&) {
        return out_of_memory_error();
    }
    return {};
}

}  // namespace kel::network
