// The node network server, the service "network tcp/ip nexus": the TCP
// front of a node.
//
// It owns the partitions (each a pool of sessions on its own event-loop
// thread) and the asynchronous acceptor (on a thread of its own). The accept
// loop takes a free session round robin over the partitions and accepts the
// next connection into it; when every session is in use it pauses, and goes
// on as soon as a session is back in its pool (a wait of any fixed length
// would let one burst of connections close the node to every client for
// that long). The session then serves requests on its
// partition's thread through the node's request_processor
// (session_reply.hpp), with no hand-off to another thread.
//
// Start: partitions first, then the listening socket and the accept loop;
// stop: acceptor first, then the partitions. At start the descriptor limit
// is raised to its hard limit and the pools are capped to what it allows.
#pragma once

#include "config/configuration.hpp"
#include "core/service.hpp"
#include "network/server/acceptor.hpp"
#include "network/server/full_pool_log.hpp"
#include "network/protocol/node_status.hpp"
#include "network/server/sessions_list.hpp"
#include "network/server/session_reply.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kel::network {

class partitions_list : public service<partitions_list> {
public:
    // `session_back` runs on a partition's thread when a session has gone
    // back to its pool after a take_session_or_call_back() found none.
    partitions_list(std::uint16_t partition_count, std::uint32_t sessions_per_partition,
                    std::chrono::seconds idle_period, std::function<void()> session_back = {});
    ~partitions_list();

    // Accept loop's thread: a free session, partitions tried round robin
    // from the one after the last that gave a session; null when none is free.
    process* get_free_session();

    // Accept loop's thread: get_free_session(); when that finds none, the
    // next session to come back calls `session_back` once. A session coming
    // back meanwhile is never missed: it is found here, or it makes the call.
    // The call may also come after a session was found here.
    process* take_session_or_call_back();

    std::size_t partition_count() const noexcept { return partitions_.size(); }
    // The configured count and sessions per partition, and the free sessions
    // of each partition that exists (none before the start or after the stop).
    // Any thread, also while the list starts or stops; takes slots_mutex_.
    partitions_status status() const;
    partition& at(std::size_t index) { return *partitions_[index]; }

private:
    friend class service<partitions_list>;
    boost::system::error_code on_start();
    void on_stop();
    // A partition's thread, after one of its sessions went back to its pool.
    void on_session_returned();

    const std::uint16_t partition_count_;
    const std::uint32_t sessions_per_partition_;
    const std::chrono::seconds idle_period_;
    const std::function<void()> session_back_;
    // Set by the accept loop when it found no session, cleared by the one
    // return that calls session_back_.
    std::atomic<bool> call_back_wanted_{false};
    std::uint32_t cursor_ = 0;  // the accept loop's thread
    // Filled by the start hook, emptied by the stop hook; the accept loop and
    // the hooks read it without a lock, status() under slots_mutex_.
    mutable std::mutex slots_mutex_;
    std::vector<std::unique_ptr<partition>> partitions_;
};

class nexus : public service<nexus> {
public:
    // REQUIRES: `processor` outlives the nexus.
    nexus(const config::local& configuration, request_processor& processor);
    ~nexus();

    // Where the acceptor listens (the port the system chose when the
    // configured one was 0). REQUIRES: running.
    boost::asio::ip::tcp::endpoint listening_endpoint() const { return acceptor_.local_endpoint(); }

    const partitions_list& partitions() const noexcept { return partitions_; }

    // The network figures of the node's status snapshot, with the configured
    // listen endpoint, so that a snapshot taken while the server stops or
    // after it stopped still says where the node listens.
    // REQUIRES: not concurrent with the nexus's start or stop.
    network::status status() const;

private:
    friend class service<nexus>;
    boost::system::error_code on_start();
    void on_stop();

    // The accept loop, on the acceptor's thread.
    void accept(const boost::system::error_code& previous);
    void on_accept(const boost::system::error_code& ec);
    // The acceptor's thread, once a session is back: the paused loop goes on.
    void resume_accept();

    const std::chrono::microseconds idle_timeout_;
    const std::chrono::microseconds client_timeout_;
    request_processor& processor_;
    partitions_list partitions_;
    asynchronous_acceptor acceptor_;
    // Whether the accept loop waits for a session to come back; the
    // acceptor's thread.
    bool out_of_sessions_ = false;
    // What the accept loop logs of a full pool; the acceptor's thread, and
    // the stop's once that thread has ended.
    full_pool_log full_pool_log_;
};

}  // namespace kel::network
