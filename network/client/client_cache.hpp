// Idle network clients, pooled per endpoint.
//
// A request takes the client that has been idle longest for its endpoint
// (or a new one) and gives it back after a successful exchange; a client
// whose exchange failed is dropped. Each endpoint keeps at most 20 idle
// clients: putting back a 21st releases the oldest. Any thread may acquire
// and put back; the spin lock is held only around the search and the ring
// operation, never while a client is made, while logging or during I/O.
#pragma once

#include "network/client/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <tbb/cache_aligned_allocator.h>
#include <tbb/spin_mutex.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kel::network {

class client_cache {
public:
    static constexpr std::size_t clients_per_endpoint = 20;

    // Clients are made on `loop` with `timeout`.
    client_cache(boost::asio::io_context& loop, std::chrono::seconds timeout);

    // The oldest idle client of `endpoint`, or a new one ("creating a new
    // client for %s"). Generic invalid_argument, with nothing made or
    // logged, for the unspecified address or port 0; not_enough_memory
    // when a client cannot be made.
    client_ptr acquire(const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& ec);

    // Makes an idle client the newest of its endpoint; a client made with
    // another time-out than the cache's is released instead. REQUIRES: its
    // last exchange succeeded.
    void put_back(client_ptr client);

    client_ptr make_client(const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& ec);

    // Clients made afterwards take the new time-out. A client keeps the
    // time-out it was made with, so the idle ones are released, and the
    // busy ones when they come back (put_back).
    void set_timeout(std::chrono::seconds timeout);
    std::chrono::seconds timeout() const;

    // Releases every idle client.
    void clear();

    // Releases the idle clients of `endpoint`, so that its next request
    // opens a fresh connection.
    void forget(const boost::asio::ip::tcp::endpoint& endpoint);

private:
    struct client_pool {
        boost::asio::ip::tcp::endpoint endpoint;
        boost::circular_buffer<client_ptr, tbb::cache_aligned_allocator<client_ptr>> idle;
    };

    using pool_vector = std::vector<client_pool, tbb::cache_aligned_allocator<client_pool>>;
    using pool_iterator = pool_vector::iterator;

    // The pool of `endpoint`, or where it belongs. REQUIRES: mutex_ held.
    pool_iterator place_of(const boost::asio::ip::tcp::endpoint& endpoint);

    boost::asio::io_context& loop_;
    mutable tbb::spin_mutex mutex_;
    // Sorted by endpoint, searched by bisection; guarded by mutex_.
    pool_vector pools_;
    std::chrono::seconds timeout_;  // guarded by mutex_
};

}  // namespace kel::network
