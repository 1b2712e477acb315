// The session pool of one partition of the node network server.
//
// A sessions_list ("sessions list N") makes all its sessions when it starts
// and keeps them until it stops: a free queue from which the accept loop
// takes sessions (any thread) and to which they return when their
// connection ends (the list's own thread; the owner hears of each return),
// and the idle sweep that closes
// connections silent for one to two idle periods. Its multiplexer ("session
// list N") is the one event-loop thread of every session of the list. A
// partition ("partition N") is the service that owns one list.
#pragma once

#include "core/multiplexer.hpp"
#include "core/service.hpp"
#include "network/server/process.hpp"

#include <boost/asio/steady_timer.hpp>
#include <tbb/concurrent_queue.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kel::network {

class sessions_list : public service<sessions_list> {
public:
    // Runs on the list's thread (the stopping thread at stop) each time a
    // session has gone back to the free queue.
    using returned_callback = std::function<void()>;

    // REQUIRES: idle_period >= 1 s (the configuration refuses less).
    sessions_list(std::uint32_t index, std::uint32_t session_count, std::chrono::seconds idle_period,
                  returned_callback on_returned = {});
    ~sessions_list();

    // Any thread: a free session, or null when all are in use.
    process* get_free_session();

    std::uint32_t session_count() const noexcept { return session_count_; }
    // Any thread, without a lock: the sessions in the free queue. The figure
    // may lag sessions being taken or returned meanwhile.
    std::uint64_t available_sessions() const { return free_sessions_.unsafe_size(); }
    boost::asio::io_context& io_context() noexcept { return multiplexer_.io_context(); }

private:
    friend class service<sessions_list>;
    struct session_deleter {
        void operator()(process* session) const noexcept;
    };
    using session_ptr = std::unique_ptr<process, session_deleter>;

    boost::system::error_code on_start();
    void on_stop();

    session_ptr make_session();
    void recycle_session(process& session);
    void arm_idle_timer();
    void on_idle_timer(const boost::system::error_code& ec);

    const std::uint32_t session_count_;
    const std::chrono::seconds idle_period_;
    const returned_callback on_returned_;
    multiplexer multiplexer_;
    tbb::concurrent_queue<process*> free_sessions_;
    std::shared_mutex sessions_mutex_;
    std::vector<session_ptr> sessions_;  // guarded by sessions_mutex_
    boost::asio::steady_timer idle_timer_;  // the list's thread
};

class partition : public service<partition> {
public:
    partition(std::uint32_t index, std::uint32_t session_count, std::chrono::seconds idle_period,
              sessions_list::returned_callback on_returned = {});
    ~partition();

    sessions_list& sessions() noexcept { return sessions_; }

private:
    friend class service<partition>;
    boost::system::error_code on_start() { return sessions_.run(); }
    void on_stop() { sessions_.stop(); }

    sessions_list sessions_;
};

}  // namespace kel::network
