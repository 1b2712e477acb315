/*
 * Takes one server session through accepts, sweeps, requests and closes over a real loopback
 * connection, then checks its end state, how often it was recycled and what it logged. The
 * session's event loop runs only while a step runs it, on the test's own thread, so between steps
 * the session stands still and the order of events is fixed. The client's calls are made on that
 * same thread, so the session's loop must have done its part before the client waits for an
 * answer. A request or a peer close needs an accept before it, and a recycle is counted from the
 * latest accept.
 */
#include "network/server/process.hpp"

#include "core/testing/log_capture.hpp"
#include "network/client/client_socket.hpp"
#include "network/server/testing/ping_processor.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kel::network {
namespace {

using tcp = boost::asio::ip::tcp;
using state = process::state;

// One session on a loop that the test runs on its own thread, so the test
// acts as the session's partition thread; a client connects to it.
class session_bench {
public:
    // Port 0 lets the system pick a free port, which accept() reads back from the acceptor. The
    // recycle callback only counts, since there is no pool here to take the session back.
    session_bench()
        : acceptor_(loop_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          session_(loop_, [this](process&) { ++recycled; }) {}

    // request_start and request_rest send one request in two reads.
    enum class step { accept, sweep, request, request_start, request_rest, peer_close, wait_recycled };

    // A failed ASSERT in a helper only leaves that helper, so the caller has to look for a fatal
    // failure before it runs the next step.
    void run(step s) {
        switch (s) {
            case step::accept: return accept();
            case step::sweep: return session_.mark_idle();
            case step::request: return request();
            case step::request_start: return request_start();
            case step::request_rest: return request_rest();
            case step::peer_close:
                // Destroys the client's socket; the session handles the close when its loop next
                // runs, in wait_recycled.
                client_.reset();
                return;
            // Compares with the count saved by the last accept, so that an earlier recycle does
            // not satisfy the wait: if that accept saved 1, the count has to reach 2.
            case step::wait_recycled: return run_until([&] { return recycled > recycled_before_; });
        }
    }

    state current_state() const { return session_.current_state(); }

    int recycled = 0;

private:
    template <typename Predicate>
    void run_until(Predicate done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A loop that has run out of work stays stopped and would run nothing more until
        // restarted. The short slices below let the predicate be checked again even when no
        // handler runs, up to the deadline.
        loop_.restart();
        while (!done() && std::chrono::steady_clock::now() < until) loop_.run_one_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(done());
    }

    void accept() {
        recycled_before_ = recycled;
        bool accepted = false;
        session_.accept_start(acceptor_, processor_, [&](const error_code& ec) { accepted = !ec; });
        client_.emplace(client_loop_);
        // Can succeed before the session's loop runs, because the kernel completes the connection
        // from the listening backlog. The accept handler itself runs in the wait that follows,
        // while the local flag it writes still exists.
        ASSERT_FALSE(client_->connect_to(acceptor_.local_endpoint(), deadline_after(std::chrono::seconds(5))));
        run_until([&] { return accepted; });
        loop_.poll();  // the session starts reading
    }

    void request() {
        ASSERT_FALSE(client_->send_message(chord::chord_request_ping{}, deadline_after(std::chrono::seconds(5))));
        answer();
    }

    // The first bytes of a ping frame, and the session's read of them: its
    // one pending operation completes.
    void request_start() {
        ping_frame_ = ping_frame();
        send_bytes(ping_frame_.data(), 2);
        loop_.restart();
        // Waits for the read of the two bytes to complete. Without this the next sweep could come
        // before the session had seen them, and would find it still silent.
        ASSERT_EQ(loop_.run_one_for(std::chrono::seconds(5)), 1u);
    }

    void request_rest() {
        send_bytes(ping_frame_.data() + 2, ping_frame_.size() - 2);
        answer();
    }

    static std::vector<std::uint8_t> ping_frame() {
        serialization::gather_list pieces;
        buffer<scalable_allocator> scratch;
        // EXPECT, because a fatal assertion can only be used in a function that returns void. The
        // scratch buffer stays in scope until the pieces have been copied into one block.
        EXPECT_FALSE(marshal_chord_message(pieces, scratch, chord::chord_request_ping{}));
        std::vector<std::uint8_t> bytes(pieces.byte_count());
        serialization::gather_pieces(pieces, bytes.data());
        return bytes;
    }

    void send_bytes(const std::uint8_t* data, std::size_t size) {
        // With MSG_NOSIGNAL a closed connection gives an error here instead of a SIGPIPE that
        // would end the test program.
        ASSERT_EQ(::send(client_->socket().native_handle(), data, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    }

    // Runs the session until its answer is back at the client, and reads it.
    void answer() {
        // The client must not wait for the frame first: that would block the thread that has to
        // run the session. So the socket is polled with a zero timeout between runs of the loop,
        // and read once it has something.
        run_until([&] {
            pollfd p{client_->socket().native_handle(), POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        });
        shared_buffer frame;
        ASSERT_FALSE(client_->receive_frame(frame, deadline_after(std::chrono::seconds(5))));
        loop_.poll();  // the write completes: the session reads again
    }

    // Members are destroyed in reverse order: the client and the session go before the processor
    // and acceptor the session was given, and the loops go last, after the sockets that use them.
    boost::asio::io_context loop_;
    boost::asio::io_context client_loop_;
    tcp::acceptor acceptor_;
    testing::ping_processor processor_;
    process session_;
    std::optional<base_socket> client_;
    std::vector<std::uint8_t> ping_frame_;
    int recycled_before_ = 0;
};

// The length is compared first because the subtraction is unsigned: a line of 10 characters
// against a tail of 17 would wrap to a huge position, and compare would throw.
std::size_t count_ending(const std::vector<std::string>& lines, const std::string& tail) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    });
}

TEST(session, state_transitions) {
    using step = session_bench::step;
    // Each case gives the steps and the state and recycle count expected after the last one. In
    // the case of the frame read in parts, the first sweep marks the session idle, two bytes make
    // it active, the second sweep therefore only marks it again, and the rest of the frame brings
    // it back to active.
    struct transition_case {
        const char* name;
        std::vector<step> steps;
        state final_state;
        int recycled;
    } cases[] = {
        {"an accepted session is active", {step::accept}, state::active, 0},
        {"a sweep marks an active session idle", {step::accept, step::sweep}, state::marked_idle, 0},
        {"a request makes an idle session active", {step::accept, step::sweep, step::request}, state::active, 0},
        {"a request answered before the sweep keeps it from being closed",
         {step::accept, step::sweep, step::request, step::sweep}, state::marked_idle, 0},
        {"the second sweep closes it and it goes back to its pool",
         {step::accept, step::sweep, step::sweep, step::wait_recycled}, state::free, 1},
        {"a peer close while marked idle recycles it once",
         {step::accept, step::sweep, step::peer_close, step::wait_recycled}, state::free, 1},
        {"a frame read in parts is activity: the sweep after its first part does not close the session",
         {step::accept, step::sweep, step::request_start, step::sweep, step::request_rest}, state::active, 0},
        {"a sweep leaves a free session alone", {step::sweep, step::sweep}, state::free, 0},
        {"a recycled session serves the next connection",
         {step::accept, step::peer_close, step::wait_recycled, step::accept, step::request}, state::active, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::log_capture log;
        session_bench bench;
        for (const auto s : c.steps) {
            bench.run(s);
            // Leaves the whole test, not just this case, since later steps rely on the connection
            // the failed step should have set up.
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(bench.current_state(), c.final_state);
        EXPECT_EQ(bench.recycled, c.recycled);
        // The log is captured anew for each case, so the number of these lines has to equal the
        // recycles of this case alone.
        EXPECT_EQ(count_ending(log.messages(), "recycling session"), static_cast<std::size_t>(c.recycled));
    }
}

TEST(session, peer_close_logs_one_graceful_close_line) {
    testing::log_capture log;
    session_bench bench;
    using step = session_bench::step;
    for (const auto s : {step::accept, step::sweep, step::peer_close, step::wait_recycled}) bench.run(s);
    EXPECT_EQ(testing::count_containing(log.messages(), "gracefully closed by peer"), 1u);
}

TEST(session, accept_cancelled_by_the_listener_closing_is_not_an_error) {
    testing::log_capture log;
    boost::asio::io_context loop;
    tcp::acceptor acceptor(loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    testing::ping_processor processor;
    int recycled = 0;
    process session(loop, [&](process&) { ++recycled; });
    error_code result;
    session.accept_start(acceptor, processor, [&](const error_code& ec) { result = ec; });
    // Closing the acceptor cancels the pending accept, but its handler runs only from the loop
    // below.
    acceptor.close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (recycled == 0 && std::chrono::steady_clock::now() < until) loop.run_one_for(std::chrono::milliseconds(10));
    EXPECT_EQ(recycled, 1);
    // Read after the session has come back, so the accept callback must have been called by then,
    // with the cancellation as its error.
    EXPECT_EQ(result, boost::asio::error::operation_aborted);
    for (const auto& record : log.records()) EXPECT_NE(record.level, log::level_name(log::log_level::error)) << record.message;
}

}  // namespace
}  // namespace kel::network
