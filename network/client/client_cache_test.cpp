#include "network/client/clients_broker.hpp"

#include <gtest/gtest.h>

namespace kel::network {
namespace {

using tcp = boost::asio::ip::tcp;

// A peer that answered wrongly loses its idle clients in both caches; the
// idle clients of other peers stay pooled.
TEST(clients_broker, forgetting_a_peer_releases_its_idle_clients_only) {
    clients_broker broker(std::chrono::seconds(60));
    const tcp::endpoint wrong(boost::asio::ip::address_v4::loopback(), 2836);
    const tcp::endpoint other(boost::asio::ip::address_v4::loopback(), 2837);
    struct pooled {
        std::weak_ptr<client> wrong;
        std::weak_ptr<client> other;
    } pools[2];
    client_cache* caches[] = {&broker.sync_clients(), &broker.async_clients()};
    for (int i = 0; i < 2; ++i) {
        boost::system::error_code ec;
        for (auto [endpoint, watch] : {std::pair{wrong, &pools[i].wrong}, std::pair{other, &pools[i].other}}) {
            client_ptr c = caches[i]->acquire(endpoint, ec);
            ASSERT_FALSE(ec);
            *watch = c;
            caches[i]->put_back(std::move(c));
        }
    }
    broker.forget(wrong);
    for (const auto& pool : pools) {
        EXPECT_TRUE(pool.wrong.expired());
        EXPECT_FALSE(pool.other.expired());
    }
}

// A client keeps the time-out it was made with, so a new time-out releases
// the idle clients, and a client busy meanwhile when it comes back: no
// request after the change waits on the old time-out.
TEST(clients_broker, a_new_timeout_reaches_the_connections_already_open) {
    clients_broker broker(std::chrono::seconds(60));
    client_cache& cache = broker.sync_clients();
    const tcp::endpoint peer(boost::asio::ip::address_v4::loopback(), 2836);
    boost::system::error_code ec;
    client_ptr idle = cache.acquire(peer, ec);
    client_ptr busy = cache.acquire(peer, ec);
    ASSERT_FALSE(ec);
    const std::weak_ptr<client> idle_watch = idle, busy_watch = busy;
    cache.put_back(std::move(idle));

    broker.set_timeout(std::chrono::seconds(60));  // unchanged: the pool stays
    EXPECT_FALSE(idle_watch.expired());
    broker.set_timeout(std::chrono::seconds(2));
    EXPECT_TRUE(idle_watch.expired());
    cache.put_back(std::move(busy));
    EXPECT_TRUE(busy_watch.expired());
    const client_ptr next = cache.acquire(peer, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(next->timeout(), std::chrono::seconds(2));
}

}  // namespace
}  // namespace kel::network
