#include "network/server/nexus.hpp"

#include "core/errors.hpp"
#include "core/testing/log_capture.hpp"
#include "core/testing/scoped_test_directory.hpp"
#include "network/client/client_socket.hpp"
#include "network/client/clients_broker.hpp"
#include "network/protocol/testing/bytes.hpp"
#include "network/protocol/wire/coding.hpp"
#include "network/server/process.hpp"
#include "network/server/testing/ping_processor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

namespace kel::network {
namespace {

using std::chrono::seconds;
using tcp = boost::asio::ip::tcp;

config::local test_configuration(std::uint32_t sessions, std::uint32_t partitions) {
    config::local c;
    c.network.server_sessions = sessions;
    c.network.partitions_count = partitions;
    c.network.idle_timeout = seconds(1);
    c.network.listen_on = tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
    return c;
}

deadline soon() { return deadline_after(std::chrono::seconds(5)); }

testing::bytes frame_bytes(const chord::chord_message& message) {
    serialization::gather_list pieces;
    buffer<scalable_allocator> scratch;
    EXPECT_FALSE(marshal_chord_message(pieces, scratch, message));
    return testing::gathered(pieces);
}

// A connection of a test to the server, frame by frame.
class connection {
public:
    explicit connection(const tcp::endpoint& server) : socket_(loop_) {
        EXPECT_FALSE(socket_.connect_to(server, soon()));
    }

    error_code send(const chord::chord_message& message) { return socket_.send_message(message, soon()); }

    // All of `data`, however many sends the non-blocking socket takes.
    error_code send_bytes(const testing::bytes& data) {
        for (std::size_t sent = 0; sent < data.size();) {
            const auto n = ::send(native_handle(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return {errno, boost::system::system_category()};
            }
            pollfd p{native_handle(), POLLOUT, 0};
            if (::poll(&p, 1, 5000) != 1) return boost::system::errc::make_error_code(boost::system::errc::timed_out);
        }
        return {};
    }

    // The next frame, decoded; the error of receiving or decoding otherwise.
    error_code receive(chord::chord_message& reply, deadline until = soon()) {
        if (auto ec = socket_.receive_frame(frame_, until)) return ec;
        return decode_reply(socket_, frame_, reply);
    }

    error_code ping() {
        chord::chord_message reply;
        if (auto ec = send(chord::chord_request_ping{})) return ec;
        if (auto ec = receive(reply)) return ec;
        return std::holds_alternative<chord::arc>(reply) ? error_code() : make_error_code(chord_error::unexpected_reply);
    }

    void close() { socket_.close(); }

    int native_handle() { return socket_.socket().native_handle(); }

    bool wait_readable() {
        pollfd p{native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1;
    }

private:
    boost::asio::io_context loop_;
    base_socket socket_;
    shared_buffer frame_;
};

class nexus_test : public ::testing::Test {
protected:
    void start(std::uint32_t sessions, std::uint32_t partitions, request_processor& processor) {
        start(test_configuration(sessions, partitions), processor);
    }

    void start(const config::local& configuration, request_processor& processor) {
        server_.emplace(configuration, processor);
        ASSERT_FALSE(server_->run());
        endpoint_ = server_->listening_endpoint();
    }

    // Whether a line that ends with `tail` was logged at `level`.
    bool logged(log::log_level level, const std::string& tail) const {
        for (const auto& r : log_.records()) {
            if (r.level == log::level_name(level) && r.message.size() >= tail.size() &&
                r.message.compare(r.message.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
        }
        return false;
    }

    // Whether some line logged at `level` starts with `head`.
    bool logged_starting(log::log_level level, const std::string& head) const {
        for (const auto& r : log_.records()) {
            if (r.level == log::level_name(level) && r.message.rfind(head, 0) == 0) return true;
        }
        return false;
    }

    testing::log_capture log_;
    testing::ping_processor ping_;
    std::optional<nexus> server_;
    tcp::endpoint endpoint_;
};

TEST_F(nexus_test, many_clients_at_once) {
    start(64, 2, ping_);
    EXPECT_TRUE(log_.contains(log::log_level::info, "session idle time is 00:00:01 - connection time out is 00:01:00"));
    clients_broker broker(std::chrono::seconds(5));
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 32; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const auto result = broker.sync_request(endpoint_, chord::chord_request_ping{});
                if (!result.error && std::holds_alternative<chord::arc>(result.reply)) ++answered;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered, 32 * 50);
}

TEST_F(nexus_test, many_connections_open_and_close_at_once) {
    start(64, 2, ping_);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                connection c(endpoint_);
                if (!c.ping()) ++answered;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered, 16 * 20);
    // Every connection came back to its pool: a full round of new ones is served.
    std::vector<std::unique_ptr<connection>> all;
    for (int i = 0; i < 128; ++i) {
        all.push_back(std::make_unique<connection>(endpoint_));
        ASSERT_FALSE(all.back()->ping()) << i;
    }
}

TEST_F(nexus_test, undecodable_frame_is_answered_with_its_decoding_error) {
    start(4, 1, ping_);
    connection c(endpoint_);
    // Version 14, length 1, a type tag that names no message.
    ASSERT_FALSE(c.send_bytes(testing::from_hex("0E 00 01 63")));
    chord::chord_message reply;
    ASSERT_FALSE(c.receive(reply));
    const auto* error = chord::get_error_reply(&reply);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error, make_error_code(serialization_error::inconsistent_result));
    EXPECT_TRUE(log_.contains(log::log_level::error,
                              "could not unmarshal: unmarshaling produced an inconsistent result"));
    // The session goes on serving.
    EXPECT_FALSE(c.ping());
}

TEST_F(nexus_test, frames_back_to_back_are_answered_in_order) {
    start(4, 1, ping_);
    connection c(endpoint_);
    auto two = frame_bytes(chord::chord_request_ping{});
    two.insert(two.end(), two.begin(), two.end());
    ASSERT_FALSE(c.send_bytes(two));
    // Both answers may arrive in one read: they are taken apart here.
    frame_reader reader(512);
    ASSERT_FALSE(reader.start());
    for (int answers = 0; answers < 2;) {
        if (!reader.complete()) {
            ASSERT_TRUE(c.wait_readable());
            const auto area = reader.read_area();
            const auto n = ::recv(c.native_handle(), area.data(), area.size(), 0);
            ASSERT_GT(n, 0);
            ASSERT_FALSE(reader.on_read({}, static_cast<std::size_t>(n)));
            continue;
        }
        auto frame = reader.frame();
        chord::chord_message reply;
        ASSERT_FALSE(unmarshal_frame(frame, reply));
        EXPECT_TRUE(std::holds_alternative<chord::arc>(reply)) << answers;
        ++answers;
        ASSERT_FALSE(reader.next_frame());
    }
}

// Answers a successor request later, from another thread; answers a
// configuration request at once with a carrier reply that carries
// node_reply_none.
class deferring_processor : public request_processor {
public:
    ~deferring_processor() {
        for (auto& t : later_) t.join();
    }

    void run_components(session_reply& exchange) override {
        if (std::holds_alternative<chord::chord_request_get_successor>(exchange.message)) {
            const session_ticket ticket = exchange.context->ticket();
            later_.emplace_back([ticket] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                process::post_reply(ticket, testing::fixed_arc().successor);
            });
            exchange.message = node_reply_none{};
        } else if (std::holds_alternative<chord::chord_request_config>(exchange.message)) {
            chord::chord_carrier_reply carried;
            carried.reply = node_reply_none{};
            exchange.message = carried;
        }
    }

private:
    std::vector<std::thread> later_;
};

TEST_F(nexus_test, node_reply_none_is_never_written) {
    deferring_processor processor;
    start(4, 1, processor);
    connection c(endpoint_);
    chord::chord_message reply;
    ASSERT_FALSE(c.send(chord::chord_request_get_successor{}));
    ASSERT_FALSE(c.receive(reply));
    EXPECT_TRUE(std::holds_alternative<node_info>(reply)) << reply.index();

    ASSERT_FALSE(c.send(chord::chord_request_config{}));
    ASSERT_FALSE(c.receive(reply));
    ASSERT_TRUE(std::holds_alternative<chord::chord_carrier_reply>(reply)) << reply.index();
    EXPECT_TRUE(std::holds_alternative<node_reply_none>(std::get<chord::chord_carrier_reply>(reply).reply));
}

// Keeps the ticket of every request and answers none of them.
class holding_processor : public request_processor {
public:
    void run_components(session_reply& exchange) override {
        std::lock_guard<std::mutex> lock(mutex_);
        tickets_.push_back(exchange.context->ticket());
        exchange.message = node_reply_none{};
    }
    std::vector<session_ticket> tickets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tickets_;
    }

private:
    std::mutex mutex_;
    std::vector<session_ticket> tickets_;
};

TEST_F(nexus_test, an_answer_given_after_the_server_has_gone_is_dropped) {
    holding_processor processor;
    start(4, 1, processor);
    connection c(endpoint_);
    ASSERT_FALSE(c.send(chord::chord_request_get_successor{}));
    for (int i = 0; i < 100 && processor.tickets().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(processor.tickets().size(), 1u);
    server_.reset();
    // The session no longer exists: the sanitizer sees any use of it.
    process::post_reply(processor.tickets().front(), testing::fixed_arc().successor);
}

// Holds the ticket of a successor request and answers nothing to it; answers
// pings as the ping processor does.
class successor_holding_processor : public request_processor {
public:
    void run_components(session_reply& exchange) override {
        if (!std::holds_alternative<chord::chord_request_get_successor>(exchange.message)) {
            return ping_.run_components(exchange);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = exchange.context->ticket();
        exchange.message = node_reply_none{};
    }
    std::optional<session_ticket> held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

private:
    testing::ping_processor ping_;
    std::mutex mutex_;
    std::optional<session_ticket> held_;
};

// An answer for a connection that has ended never reaches the next
// connection of the same session.
TEST_F(nexus_test, a_late_answer_for_an_earlier_connection_of_the_session_is_dropped) {
    successor_holding_processor processor;
    start(1, 1, processor);
    std::optional<connection> first(std::in_place, endpoint_);
    ASSERT_FALSE(first->send(chord::chord_request_get_successor{}));
    for (int i = 0; i < 250 && !processor.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(processor.held());
    process::post_reply(*processor.held(), testing::fixed_arc().successor);
    chord::chord_message reply;
    ASSERT_FALSE(first->receive(reply));
    EXPECT_TRUE(std::holds_alternative<node_info>(reply)) << reply.index();
    first.reset();

    // The one session serves the next connection once the first has ended.
    connection second(endpoint_);
    ASSERT_FALSE(second.ping());
    // The same ticket again: its connection has ended.
    process::post_reply(*processor.held(), testing::fixed_arc().successor);
    ASSERT_FALSE(second.send(chord::chord_request_ping{}));
    ASSERT_FALSE(second.receive(reply));
    EXPECT_TRUE(std::holds_alternative<chord::arc>(reply)) << "answered with message " << reply.index();
}

TEST_F(nexus_test, idle_connection_closes_between_one_and_two_idle_periods) {
    start(4, 1, ping_);
    connection c(endpoint_);
    ASSERT_FALSE(c.ping());
    const auto last_activity = std::chrono::steady_clock::now();
    chord::chord_message reply;
    EXPECT_EQ(c.receive(reply), boost::asio::error::eof);
    const auto closed_after = std::chrono::steady_clock::now() - last_activity;
    // One to two sweeps of one second, with room for a slow machine.
    EXPECT_GE(closed_after, std::chrono::milliseconds(900));
    EXPECT_LE(closed_after, std::chrono::milliseconds(3000));
    EXPECT_TRUE(logged(log::log_level::info, "terminating idle session"));
}

TEST_F(nexus_test, exhausted_pool_recovers_once_a_session_is_back) {
    start(2, 1, ping_);
    std::vector<std::unique_ptr<connection>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<connection>(endpoint_));
        ASSERT_FALSE(holders.back()->ping());
    }
    connection waiting(endpoint_);  // completes in the listening backlog
    ASSERT_FALSE(waiting.send(chord::chord_request_ping{}));
    chord::chord_message reply;
    const auto not_yet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    EXPECT_EQ(waiting.receive(reply, not_yet), boost::system::errc::timed_out);
    EXPECT_TRUE(log_.contains(log::log_level::warning, "out of free sessions, accepting again once one is free"));

    holders.front()->close();
    ASSERT_FALSE(waiting.receive(reply));
    EXPECT_TRUE(std::holds_alternative<chord::arc>(reply));
}

// A peer that keeps the pool full, connecting again each time one of its
// connections ends: one warning for the whole episode, and one line with
// its count once the pool has not been found full for a second.
TEST_F(nexus_test, a_pool_kept_full_logs_once_per_episode) {
    start(2, 1, ping_);
    std::deque<std::unique_ptr<connection>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<connection>(endpoint_));
        ASSERT_FALSE(holders.back()->ping());
    }
    for (int round = 0; round < 20; ++round) {
        auto next = std::make_unique<connection>(endpoint_);  // waits in the listening backlog
        holders.front()->close();
        holders.pop_front();
        ASSERT_FALSE(next->ping()) << round;
        holders.push_back(std::move(next));
    }
    holders.clear();
    // Served by the session whose return resumed the loop, which then finds
    // the other one free.
    connection after(endpoint_);
    ASSERT_FALSE(after.ping());
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    while (!logged_starting(log::log_level::info, "free sessions again") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto messages = log_.messages();
    EXPECT_EQ(testing::count_containing(messages, "out of free sessions"), 1u);
    EXPECT_EQ(testing::count_containing(messages, "free sessions again, after "), 1u);
}

// Connects to `server`, tells it at once that nothing will be sent, and
// waits until the server has closed its end (30 s at most): whether it did.
bool connect_and_leave(const tcp::endpoint& server) {
    boost::asio::io_context loop;
    tcp::socket socket(loop);
    error_code ec;
    socket.connect(server, ec);
    if (!ec) socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return false;
    pollfd p{socket.native_handle(), POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, 30000) == 1 && ::recv(socket.native_handle(), &byte, 1, 0) <= 0;
}

// Clients that connect and leave at once, several at a time, beside a pool
// that is held all but full: the accept loop finds the pool full over and
// over, often just before or just after the one free session is back. The
// log says so at most once a second, and ends the episode with its count
// once the churn is over.
TEST_F(nexus_test, a_pool_kept_full_by_concurrent_churn_logs_at_most_once_a_second) {
    auto configuration = test_configuration(4, 1);
    configuration.network.idle_timeout = seconds(600);
    start(configuration, ping_);
    std::vector<std::unique_ptr<connection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<connection>(endpoint_));
        ASSERT_FALSE(held.back()->ping());
    }
    const auto began = std::chrono::steady_clock::now();
    std::atomic<int> unserved{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                if (!connect_and_leave(endpoint_)) ++unserved;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(unserved, 0);

    const auto until = std::chrono::steady_clock::now() + seconds(60);
    while (!logged_starting(log::log_level::info, "free sessions again, after ") &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto elapsed = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - began);
    const auto messages = log_.messages();
    const std::size_t warnings = testing::count_containing(messages, "out of free sessions");
    const std::size_t ends = testing::count_containing(messages, "free sessions again, after ");
    EXPECT_GE(warnings, 1u) << "the churn never found the pool full";
    EXPECT_GE(ends, 1u) << "no episode ended";
    EXPECT_LE(warnings + ends, static_cast<std::size_t>(elapsed.count()) + 2)
        << warnings << " warnings and " << ends << " ends in " << elapsed.count() << " s";
    const auto last = std::find_if(messages.rbegin(), messages.rend(), [](const std::string& m) {
        return m.find("free sessions") != std::string::npos;
    });
    ASSERT_NE(last, messages.rend());
    EXPECT_EQ(last->rfind("free sessions again, after ", 0), 0u) << "the episode did not end: " << *last;
}

// A burst of connections beyond the pool leaves some in the listening
// backlog; once the burst has gone, the next connection is served at once,
// not after a retry wait of a whole idle period.
TEST_F(nexus_test, accepting_resumes_as_soon_as_a_session_is_free) {
    auto configuration = test_configuration(50, 1);
    configuration.network.idle_timeout = seconds(600);
    start(configuration, ping_);
    std::vector<std::unique_ptr<connection>> burst;
    for (int i = 0; i < 60; ++i) burst.push_back(std::make_unique<connection>(endpoint_));
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    while (!logged_starting(log::log_level::warning, "out of free sessions") &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(logged_starting(log::log_level::warning, "out of free sessions"));
    burst.clear();

    connection late(endpoint_);
    ASSERT_FALSE(late.send(chord::chord_request_ping{}));
    chord::chord_message reply;
    ASSERT_FALSE(late.receive(reply, std::chrono::steady_clock::now() + seconds(2)));
    EXPECT_TRUE(std::holds_alternative<chord::arc>(reply));
}

// Keeps a handle on the buffer of every frame received, and answers as the
// ping processor does.
class frame_watching_processor : public request_processor {
public:
    void run_components(session_reply& exchange) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(exchange.context->kept_alive().front());
        }
        ping_.run_components(exchange);
    }
    std::vector<shared_buffer> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    testing::ping_processor ping_;
    std::mutex mutex_;
    std::vector<shared_buffer> frames_;
};

// The buffer of a large frame goes once the frame has been answered: a
// connection that stays open does not hold the largest frame it ever sent.
TEST_F(nexus_test, a_large_frame_buffer_is_released_once_answered) {
    frame_watching_processor processor;
    start(4, 1, processor);
    connection c(endpoint_);
    // Version 14, the length, a type tag that names no message, filler.
    constexpr std::uint64_t payload = std::uint64_t{4} << 20;
    testing::bytes large = testing::from_hex("0E 00");
    std::uint8_t length[serialization::max_varint64_size];
    large.insert(large.end(), length, length + serialization::encode_varint64(length, payload));
    large.push_back(0x63);
    large.resize(large.size() + payload - 1, 0);
    ASSERT_FALSE(c.send_bytes(large));
    chord::chord_message reply;
    ASSERT_FALSE(c.receive(reply, deadline_after(std::chrono::seconds(30))));
    ASSERT_NE(chord::get_error_reply(&reply), nullptr);
    ASSERT_FALSE(c.ping());

    const auto frames = processor.frames();
    ASSERT_EQ(frames.size(), 2u);
    // The processor's handle and this copy's are the only ones left.
    EXPECT_EQ(frames[0].use_count(), 2u) << "the large frame's buffer is still held";
}

// While it lives, the process can open no descriptor: the limit is lowered
// to the lowest free descriptor, and every one still free below it is held
// here. Another thread may hold one for a moment when the limit is read (the
// sanitizer checks memory through a pipe of its own) and free it later: what
// comes free is held as well, until nothing has for 50 ms.
class out_of_descriptors {
public:
    out_of_descriptors() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int lowest_free = ::dup(0);
        if (lowest_free < 0) return;
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        lowered_ = true;
        auto quiet_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(50)) {
            for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
                held_.push_back(fd);
                quiet_since = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~out_of_descriptors() {
        if (lowered_) {
            EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0);
        }
        for (int fd : held_) ::close(fd);
    }
    // False when the limit could not be lowered: nothing is held then.
    bool lowered() const noexcept { return lowered_; }
    out_of_descriptors(const out_of_descriptors&) = delete;
    out_of_descriptors& operator=(const out_of_descriptors&) = delete;

private:
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> held_;
};

// Out of descriptors, an accept fails at once while the connection waits in
// the backlog: the loop backs off instead of trying again at once, and
// serves the waiting connections once descriptors are free again.
TEST_F(nexus_test, accept_out_of_descriptors_backs_off) {
    start(8, 1, ping_);
    std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    std::vector<std::unique_ptr<base_socket>> clients;
    for (int i = 0; i < 4; ++i) {
        loops.push_back(std::make_unique<boost::asio::io_context>());
        clients.push_back(std::make_unique<base_socket>(*loops.back()));
        clients.back()->socket().open(tcp::v4());  // takes its descriptor now
    }
    std::size_t failed_accepts = 0;
    std::size_t accepted = 0;
    {
        out_of_descriptors exhausted;
        ASSERT_TRUE(exhausted.lowered()) << "the descriptor limit could not be lowered";
        for (auto& c : clients) {
            const auto fd = c->socket().native_handle();
            ASSERT_EQ(::connect(fd, endpoint_.data(), static_cast<socklen_t>(endpoint_.size())), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto lines = log_.messages();
        failed_accepts = testing::count_containing(lines, "could not accept from");
        accepted = testing::count_containing(lines, "connection accepted");
    }
    EXPECT_GE(failed_accepts, 1u);
    EXPECT_LE(failed_accepts, 3u);
    EXPECT_EQ(accepted, 0u) << "a connection was accepted while out of descriptors";

    for (auto& c : clients) {
        ASSERT_FALSE(c->send_message(chord::chord_request_ping{}, soon()));
        shared_buffer frame;
        EXPECT_FALSE(c->receive_frame(frame, soon()));
    }
}

TEST_F(nexus_test, busy_port_fails_the_start) {
    start(4, 1, ping_);
    auto c = test_configuration(4, 1);
    c.network.listen_on = endpoint_;
    nexus second(c, ping_);
    EXPECT_EQ(second.run(), boost::system::errc::address_in_use);
    EXPECT_TRUE(log_.contains(log::log_level::error, "could not create acceptor: bind: Address already in use"));
    EXPECT_TRUE(log_.contains(log::log_level::error, "cannot create acceptor: Address already in use"));
    // The first server still serves.
    connection still(endpoint_);
    EXPECT_FALSE(still.ping());
}

TEST_F(nexus_test, status_names_the_configured_endpoint_before_during_and_after_the_run) {
    auto c = test_configuration(4, 1);
    c.network.listen_on = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    nexus server(c, ping_);
    const auto names_configured = [&](const char* phase) {
        const network::status status = server.status();
        EXPECT_EQ(status.listening_address, "127.0.0.1") << phase;
        EXPECT_EQ(status.listening_port, 0u) << phase;
    };
    names_configured("before");
    ASSERT_FALSE(server.run());
    names_configured("running");
    server.stop();
    names_configured("after");
}

TEST_F(nexus_test, stop_counts_sessions_still_in_use) {
    start(4, 1, ping_);
    connection c(endpoint_);
    ASSERT_FALSE(c.ping());
    server_->stop();
    EXPECT_TRUE(log_.contains(log::log_level::warning, "only 3/4 sessions were returned before shutdown"));
    chord::chord_message reply;
    EXPECT_TRUE(c.receive(reply));
}

}  // namespace
}  // namespace kel::network

namespace kel::network {
namespace {

// Sessions come round robin from the partitions; once every pool is empty
// the next search starts again at partition 0.
TEST(partitions, free_sessions_come_round_robin) {
    testing::log_capture log;
    partitions_list partitions(3, 2, seconds(1));
    ASSERT_FALSE(partitions.run());
    auto partition_of = [&](process* session) {
        for (std::size_t i = 0; i < partitions.partition_count(); ++i) {
            if (&session->loop() == &partitions.at(i).sessions().io_context()) return static_cast<int>(i);
        }
        return -1;
    };
    std::vector<int> order;
    for (int i = 0; i < 6; ++i) order.push_back(partition_of(partitions.get_free_session()));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(partitions.get_free_session(), nullptr);
    partitions.stop();
    EXPECT_TRUE(log.contains(log::log_level::warning, "only 0/2 sessions were returned before shutdown"));
}

// Runs `body` in a child process, and `meanwhile` in this one; answers the
// child's exit code, -1 when it did not end by itself within a minute and a
// half.
int exit_code_in_child(const std::function<int()>& body, const std::function<void()>& meanwhile = {}) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    if (meanwhile) meanwhile();
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + seconds(90);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pools take three quarters of the descriptor limit, shared by the
// partitions; in a child, whose limit may fall for good.
TEST(partitions, pools_are_capped_to_the_descriptor_limit) {
    const int code = exit_code_in_child([] {
        const rlimit limit{400, 400};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        testing::log_capture log;
        partitions_list partitions(2, 500, seconds(1));
        if (partitions.run()) return 3;
        const auto status = partitions.status();
        const bool capped = status.available_sessions == std::vector<std::uint64_t>{150, 150};
        const bool warned = log.contains(log::log_level::warning,
                                         "the descriptor limit of 400 allows 150 sessions per partition, not 500");
        partitions.stop();
        return capped && warned ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << "2: no limit, 3: no start, 4: pools or warning wrong";
}

// The messages of the accept lines in `lines`: failures and successes.
std::vector<std::string> accept_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.find("could not accept from") != std::string::npos ||
            line.find("connection accepted") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// The message field (the fifth tab-separated one) of each line of a log file.
std::vector<std::string> file_messages(const boost::filesystem::path& path) {
    std::vector<std::string> messages;
    std::ifstream in(path.string());
    for (std::string line; std::getline(in, line);) {
        std::size_t position = 0;
        for (int field = 0; field < 4 && position != std::string::npos; ++field) {
            position = line.find('\t', position);
            if (position != std::string::npos) ++position;
        }
        if (position != std::string::npos) messages.push_back(line.substr(position));
    }
    return messages;
}

// The child of the test below: a server logging to a file, whose descriptor
// limit it lowers so that all but two accepts fail for want of a descriptor.
// Writes the listening port to `report`, waits for three failed accepts,
// and answers 0 when every accept line reached the file.
int log_accepts_under_a_low_descriptor_limit(int report, const boost::filesystem::path& log_file) {
    testing::log_capture capture;
    log::open_file_output(log_file);
    capture.records();  // a node has logged before descriptors run out
    testing::ping_processor ping;
    nexus server(test_configuration(8, 1), ping);
    if (server.run()) return 2;
    // One exchange before the limit: the sanitizer checks each type the
    // first time through a pipe of its own, which no descriptor is left for.
    if (connection(server.listening_endpoint()).ping()) return 2;
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    const rlimit unlimited = limit;
    limit.rlim_cur = static_cast<rlim_t>(lowest + 2);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    const std::uint16_t port = server.listening_endpoint().port();
    if (::write(report, &port, sizeof port) != sizeof port) return 3;

    auto failures = [&] { return testing::count_containing(capture.messages(), "could not accept from"); };
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (failures() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (failures() < 3) return 4;
    // The lines are written under the limit; the stop needs descriptors of
    // its own.
    log::flush();
    if (::setrlimit(RLIMIT_NOFILE, &unlimited) != 0) return 3;
    server.stop();
    const auto logged = accept_lines(capture.messages());
    log::shutdown();
    const auto written = accept_lines(file_messages(log_file));
    if (written == logged) return 0;
    std::fprintf(stderr, "%zu accept lines logged, %zu in the file\n", logged.size(), written.size());
    return 5;
}

// Every line of an accept that failed for want of a descriptor reaches the
// log file, as do those of the accepts before.
TEST(nexus_log, accept_lines_reach_the_log_file_under_a_low_descriptor_limit) {
    testing::scoped_test_directory directory;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    boost::asio::io_context loop;
    std::vector<std::unique_ptr<base_socket>> clients;
    bool reported = false;
    const int code = exit_code_in_child(
        [&] {
            ::close(report[0]);
            return log_accepts_under_a_low_descriptor_limit(report[1], directory.path() / "node.log");
        },
        [&] {
            ::close(report[1]);
            std::uint16_t port = 0;
            pollfd ready{report[0], POLLIN, 0};
            reported = ::poll(&ready, 1, 60000) == 1 && ::read(report[0], &port, sizeof port) == sizeof port;
            ::close(report[0]);
            for (int i = 0; reported && i < 8; ++i) {
                clients.push_back(std::make_unique<base_socket>(loop));
                // Completed by the listening backlog, accepted or not.
                EXPECT_FALSE(clients.back()->connect_to(
                    tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), deadline_after(std::chrono::seconds(10))));
            }
        });
    EXPECT_TRUE(reported);
    EXPECT_EQ(code, 0) << "2: no start, 3: no limit, 4: no failed accepts, 5: lines missing";
}

}  // namespace
}  // namespace kel::network
