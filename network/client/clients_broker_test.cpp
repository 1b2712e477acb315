#include "network/client/clients_broker.hpp"

#include "core/api_status.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/testing/log_capture.hpp"
#include "network/client/testing/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <memory>

namespace kel::network {
namespace {

using testing::scripted_peer;
using script = scripted_peer::script;

// A listener whose queue is full: the system drops further connection
// requests, so connecting to it takes as long as the caller lets it.
class full_listener {
public:
    full_listener() : listener_(loop_) {
        const boost::asio::ip::tcp::endpoint any(boost::asio::ip::make_address("127.0.0.1"), 0);
        listener_.open(any.protocol());
        listener_.bind(any);
        listener_.listen(0);
        for (int i = 0; i < 4; ++i) {
            queued_.push_back(std::make_unique<boost::asio::ip::tcp::socket>(loop_));
            // Started at once; the loop never runs, so nothing completes.
            queued_.back()->async_connect(listener_.local_endpoint(), [](const error_code&) {});
        }
    }
    boost::asio::ip::tcp::endpoint endpoint() const { return listener_.local_endpoint(); }

private:
    boost::asio::io_context loop_;
    boost::asio::ip::tcp::acceptor listener_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> queued_;
};

// The failure table of a synchronous request: what the caller sees, how
// often the client connected and how many requests reached the peer. A
// request that reached the peer is never sent again.
TEST(sync_request, outcome_of_each_peer_behaviour) {
    testing::log_capture log;
    struct peer_case {
        const char* name;
        std::optional<script> behaviour;  // none: nothing listens
        int status;                        // client status of the outcome
        int connects;
        int requests;
    } cases[] = {
        {"answering peer", script::answer, 0, 1, 1},
        {"closed port", std::nullopt, 14, 0, 0},
        {"silent peer", script::silent, 10, 1, 1},
        {"peer that resets", script::reset, 15, 1, 1},
        {"peer that closes in order", script::close, 15, 1, 1},
        {"wrong protocol version", script::wrong_version, 22, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<scripted_peer> peer;
        if (c.behaviour) peer.emplace(*c.behaviour);
        const auto endpoint = peer ? peer->endpoint() : testing::closed_port();
        clients_broker broker(std::chrono::seconds(1));
        const auto result = broker.sync_request(endpoint, chord::chord_request_ping{});
        EXPECT_EQ(error_to_api_status(result.error), c.status) << result.error.message();
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<chord::arc>(result.reply));
            EXPECT_EQ(std::get<chord::arc>(result.reply).self.id, testing::fixed_arc().self.id);
        }
        if (!peer) continue;
        EXPECT_EQ(peer->connects(), c.connects);
        EXPECT_EQ(peer->requests(), c.requests);
    }
}

// A pooled connection that the peer closed while it was idle is replaced
// before the request goes out: the request reaches the peer once.
TEST(sync_request, stale_pooled_connection_is_replaced_before_sending) {
    testing::log_capture log;
    scripted_peer peer(script::answer_then_close);
    clients_broker broker(std::chrono::seconds(1));
    ASSERT_FALSE(broker.sync_request(peer.endpoint(), chord::chord_request_ping{}).error);
    // The peer has closed the pooled connection once it reads end of file;
    // wait for that close to be visible before the next request.
    for (int i = 0; i < 500 && peer.connects() == 1; ++i) {
        error_code ec;
        auto c = broker.sync_clients().acquire(peer.endpoint(), ec);
        ASSERT_FALSE(ec);
        const bool closed = c->socket().peer_has_closed();
        broker.sync_clients().put_back(std::move(c));
        if (closed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto second = broker.sync_request(peer.endpoint(), chord::chord_request_ping{});
    EXPECT_FALSE(second.error) << second.error.message();
    EXPECT_EQ(peer.connects(), 2);
    EXPECT_EQ(peer.requests(), 2);
}

// A request whose connect ran out of time was never sent, and is not tried
// again on a fresh connection: the time-out has passed already.
TEST(sync_request, a_time_out_before_sending_is_not_tried_again) {
    testing::log_capture log;
    full_listener full;
    clients_broker broker(std::chrono::seconds(1));
    const auto result = broker.sync_request(full.endpoint(), chord::chord_request_ping{});
    EXPECT_EQ(result.error, boost::system::errc::timed_out);
    const auto lines = log.messages();
    EXPECT_EQ(testing::count_containing(lines, "could not send request to"), 1u);
    EXPECT_EQ(testing::count_containing(lines, "could not connect to remote"), 0u);
}

// The synchronous client's connect: a refused try is followed by one more a
// second later, which reaches a peer that started listening meanwhile.
TEST(client, connect_tries_again_one_second_after_a_refusal) {
    testing::log_capture log;
    boost::asio::io_context loop;
    const auto endpoint = testing::closed_port();
    boost::asio::ip::tcp::acceptor late(loop);
    error_code listen_error;
    std::thread listen_once_refused([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (testing::count_containing(log.messages(), "trying again in one second") == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        late.open(endpoint.protocol(), listen_error);
        if (!listen_error) late.bind(endpoint, listen_error);
        if (!listen_error) late.listen(boost::asio::socket_base::max_listen_connections, listen_error);
    });
    client c(loop, endpoint, std::chrono::seconds(5));
    const auto started = std::chrono::steady_clock::now();
    const auto ec = c.connect();
    const auto took = std::chrono::steady_clock::now() - started;
    listen_once_refused.join();
    ASSERT_FALSE(listen_error) << listen_error.message();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GE(took, std::chrono::milliseconds(950));
}

TEST(sync_request, refuses_unspecified_address_and_port_zero) {
    clients_broker broker(std::chrono::seconds(1));
    for (const auto& endpoint : {boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 2836),
                                 boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)}) {
        EXPECT_EQ(broker.sync_request(endpoint, chord::chord_request_ping{}).error,
                  boost::system::errc::invalid_argument);
    }
}

TEST(client_cache, reuses_the_oldest_idle_client_and_keeps_twenty_per_endpoint) {
    testing::log_capture log;
    boost::asio::io_context loop;
    client_cache cache(loop, std::chrono::seconds(60));
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 2836);
    error_code ec;
    auto a = cache.acquire(endpoint, ec);
    auto b = cache.acquire(endpoint, ec);
    ASSERT_NE(a, b);
    EXPECT_TRUE(log.contains(log::log_level::detailed, "created a client for 127.0.0.1:2836 with a timeout of 60000 ms"));
    client* first = a.get();
    cache.put_back(std::move(a));
    cache.put_back(std::move(b));
    EXPECT_EQ(cache.acquire(endpoint, ec).get(), first);

    std::weak_ptr<client> oldest;
    for (int i = 0; i < 21; ++i) {
        auto c = cache.make_client(endpoint, ec);
        if (i == 0) oldest = c;
        cache.put_back(std::move(c));
    }
    EXPECT_TRUE(oldest.expired());
}

// The outcome of an asynchronous request, as its callback delivers it.
struct async_outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    error_code error;
    std::optional<chord::chord_message> reply;

    forwarded_request request() {
        forwarded_request r;
        r.request = chord::chord_request_ping{};
        r.callback = [this](reply_result& outcome) {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            error = outcome.error;
            if (!outcome.error) reply = outcome.reply;
            changed.notify_all();
        };
        return r;
    }

    bool wait_for_call() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return calls > 0; });
    }
};

TEST(send_async, callback_hears_the_outcome_exactly_once) {
    struct async_case {
        const char* name;
        script behaviour;
        int status;
        const char* logged;  // how the client socket logs the failure, after "session %p:%p"
    } cases[] = {
        {"answer", script::answer, 0, nullptr},
        {"silent peer times out", script::silent, 10, nullptr},
        {"reset", script::reset, 15, " - cannot receive data from %s: Connection reset by peer"},
        {"orderly close", script::close, 15, " gracefully closed by peer %s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::log_capture log;
        scripted_peer peer(c.behaviour);
        async_outcome outcome;
        {
            clients_broker broker(std::chrono::seconds(1));
            ASSERT_FALSE(broker.run());
            ASSERT_FALSE(broker.send_async(peer.endpoint(), outcome.request()));
            ASSERT_TRUE(outcome.wait_for_call());
            broker.stop();
        }
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(error_to_api_status(outcome.error), c.status) << outcome.error.message();
        if (c.status == 0) {
            EXPECT_TRUE(outcome.reply && std::holds_alternative<chord::arc>(*outcome.reply));
        }
        if (c.logged == nullptr) continue;
        const std::string tail = (boost::format(c.logged) % endpoint_to_string(peer.endpoint())).str();
        const auto lines = log.messages();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) {
                                    return l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
                                }),
                  1);
    }
}

TEST(send_async, stop_ends_a_request_under_way) {
    testing::log_capture log;
    scripted_peer peer(script::silent);
    async_outcome outcome;
    clients_broker broker(std::chrono::seconds(0));  // no time-out: only the stop ends it
    ASSERT_FALSE(broker.run());
    ASSERT_FALSE(broker.send_async(peer.endpoint(), outcome.request()));
    for (int i = 0; i < 500 && peer.requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    broker.stop();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, boost::asio::error::operation_aborted);
}

// The caller is a session's thread, which serves others: one connect try,
// without the synchronous client's pause and second try.
TEST(send_async, connect_failure_is_returned_at_once_without_callback) {
    testing::log_capture log;
    async_outcome outcome;
    clients_broker broker(std::chrono::seconds(1));
    ASSERT_FALSE(broker.run());
    EXPECT_EQ(broker.send_async(testing::closed_port(), outcome.request()), boost::system::errc::connection_refused);
    broker.stop();
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(testing::count_containing(log.messages(), "trying again in one second"), 0u);
}

// Clients without a time-out of their own: the request's time limit alone
// ends the wait, for the reply of a silent peer and for a connect that a
// listener with a full queue never completes.
TEST(send_async, a_time_limit_bounds_connect_and_exchange) {
    testing::log_capture log;
    const auto limit = std::chrono::milliseconds(300);
    {
        scripted_peer peer(script::silent);
        async_outcome outcome;
        clients_broker broker(std::chrono::seconds(0));
        ASSERT_FALSE(broker.run());
        forwarded_request request = outcome.request();
        request.time_limit = limit;
        ASSERT_FALSE(broker.send_async(peer.endpoint(), std::move(request)));
        ASSERT_TRUE(outcome.wait_for_call());
        broker.stop();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error, boost::system::errc::timed_out);
    }
    {
        full_listener full;
        async_outcome outcome;
        clients_broker broker(std::chrono::seconds(0));
        ASSERT_FALSE(broker.run());
        forwarded_request request = outcome.request();
        request.time_limit = limit;
        EXPECT_EQ(broker.send_async(full.endpoint(), std::move(request)), boost::system::errc::timed_out);
        broker.stop();
        EXPECT_EQ(outcome.calls, 0);
    }
}

// Another request found a peer silent: the requests under way to it end
// within the limit, one without any bound of its own included; a request to
// another peer keeps waiting.
TEST(send_async, a_hurry_ends_the_requests_to_that_peer_alone) {
    testing::log_capture log;
    scripted_peer hurried(script::silent);
    scripted_peer other(script::silent);
    async_outcome to_hurried;
    async_outcome to_other;
    clients_broker broker(std::chrono::seconds(0));
    ASSERT_FALSE(broker.run());
    ASSERT_FALSE(broker.send_async(hurried.endpoint(), to_hurried.request()));
    ASSERT_FALSE(broker.send_async(other.endpoint(), to_other.request()));
    broker.hurry(hurried.endpoint(), std::chrono::milliseconds(100));
    ASSERT_TRUE(to_hurried.wait_for_call());
    EXPECT_EQ(to_hurried.error, boost::system::errc::timed_out);
    {
        std::lock_guard<std::mutex> lock(to_other.mutex);
        EXPECT_EQ(to_other.calls, 0);
    }
    broker.stop();
    EXPECT_EQ(to_other.calls, 1);
    EXPECT_EQ(to_other.error, boost::asio::error::operation_aborted);
}

}  // namespace
}  // namespace kel::network
