/*
 * Keeps idle clients in one ring per endpoint, the oldest at the front, with the rings in a vector
 * sorted by endpoint. acquire() takes from the front and put_back() adds at the back, so the
 * clients of an endpoint take turns. Clients in use are not tracked here; put_back() compares
 * their time-out with the current one to tell whether they still fit.
 */
#include "network/client/client_cache.hpp"

#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"

#include <algorithm>
#include <mutex>
#include <new>

namespace kel::network {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

client_cache::client_cache(boost::asio::io_context& loop, std::chrono::seconds timeout)
    : loop_(loop), timeout_(timeout) {}

client_cache::pool_iterator client_cache::place_of(const tcp::endpoint& endpoint) {
    return std::lower_bound(pools_.begin(), pools_.end(), endpoint,
                            [](const client_pool& p, const tcp::endpoint& e) { return p.endpoint < e; });
}

client_ptr client_cache::acquire(const tcp::endpoint& endpoint, error_code& ec) {
    ec.clear();
    if (endpoint.address().is_unspecified() || endpoint.port() == 0) {
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return nullptr;
    }
    client_ptr taken;
    {
        // The scope ends before make_client(), which locks mutex_ again through timeout(); the
        // spin mutex is not recursive, so holding it there would hang.
        tbb::spin_mutex::scoped_lock lock(mutex_);
        auto pool = place_of(endpoint);
        if (pool != pools_.end() && pool->endpoint == endpoint && !pool->idle.empty()) {
            taken = std::move(pool->idle.front());
            pool->idle.pop_front();
        }
    }
    if (taken) return taken;
    log::log(log::log_level::detailed, boost::format("creating a new client for %s") % endpoint_to_string(endpoint));
    return make_client(endpoint, ec);
}

void client_cache::put_back(client_ptr client) {
    const tcp::endpoint endpoint = client->endpoint();
    client_ptr released;  // outlives the lock: its connection closes after
    tbb::spin_mutex::scoped_lock lock(mutex_);
    // After a change from 60 s to 2 s, a client made with 60 s that was busy meanwhile is dropped
    // here.
    if (client->timeout() != timeout_) {
        released = std::move(client);
        return;
    }
    auto pool = place_of(endpoint);
    if (pool == pools_.end() || pool->endpoint != endpoint) {
        // Inserting at the position place_of() found keeps pools_ sorted, which the bisection
        // relies on.
        pool = pools_.insert(pool, client_pool{endpoint, decltype(client_pool::idle)(clients_per_endpoint)});
    }
    // Pushing onto a full ring would overwrite the oldest client and could close its connection
    // under the lock, so it is moved out first.
    if (pool->idle.full()) {
        released = std::move(pool->idle.front());
        pool->idle.pop_front();
    }
    pool->idle.push_back(std::move(client));
}

client_ptr client_cache::make_client(const tcp::endpoint& endpoint, error_code& ec) {
    // Read once under the lock; if set_timeout() runs before the client is used, put_back() sees
    // the difference and releases it.
    const std::chrono::seconds made_with = timeout();
    try {
        return std::allocate_shared<client>(tbb::cache_aligned_allocator<client>(), loop_, endpoint, made_with);
    } catch (const std::bad_alloc&) {
        ec = out_of_memory_error();
        return nullptr;
    }
}

void client_cache::set_timeout(std::chrono::seconds timeout) {
    decltype(pools_) released;  // outlives the lock: connections close after
    tbb::spin_mutex::scoped_lock lock(mutex_);
    if (timeout_ == timeout) return;
    timeout_ = timeout;
    released.swap(pools_);
}

std::chrono::seconds client_cache::timeout() const {
    tbb::spin_mutex::scoped_lock lock(mutex_);
    return timeout_;
}

void client_cache::clear() {
    decltype(pools_) released;
    tbb::spin_mutex::scoped_lock lock(mutex_);
    released.swap(pools_);
    lock.release();
}

void client_cache::forget(const tcp::endpoint& endpoint) {
    decltype(client_pool::idle) released;  // outlives the lock: connections close after
    tbb::spin_mutex::scoped_lock lock(mutex_);
    auto pool = std::lower_bound(pools_.begin(), pools_.end(), endpoint,
                                 [](const client_pool& p, const tcp::endpoint& e) { return p.endpoint < e; });
    if (pool == pools_.end() || pool->endpoint != endpoint) return;
    // The ring is emptied into released first, because erasing the pool with its clients would
    // destroy them under the lock.
    released.swap(pool->idle);
    pools_.erase(pool);
}

}  // namespace kel::network
