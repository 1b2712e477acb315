// kel::api_handle, the object through which a program talks to a cluster:
// the client library makes one per handle it opens, and a node makes one to
// store its own statistics.
//
// It owns a pool of connections to nodes (the clients broker), the list of
// nodes it was told to use, the arcs it learnt (to send each request straight
// to the node owning its identifier), and the buffers the client library has
// handed out. Every operation may be called from several threads at once;
// the handle must not be destroyed while one runs.
//
// Operations answer client status codes (0 success; see core/status_text.hpp).
#pragma once

#include "core/buffer.hpp"
#include "core/id.hpp"
#include "core/node_info.hpp"
#include "network/handle/arc_cache.hpp"
#include "network/handle/buffer_registry.hpp"
#include "network/protocol/messages.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kel::network {
class clients_broker;
}  // namespace kel::network

namespace kel {

class api_handle {
public:
    static constexpr std::uint32_t live_tag = 0x4B454C44;
    static constexpr std::uint32_t dead_tag = 0xDEADBEEF;

    using endpoint = boost::asio::ip::tcp::endpoint;
    // When an operation must be over; the default never passes.
    using deadline = std::chrono::steady_clock::time_point;

    // The outcome of one exchange with one node. The reply's byte views point
    // into `frame`, which the holder keeps alive.
    struct exchange_outcome {
        boost::system::error_code error;
        chord::chord_message reply;
        shared_buffer frame;
    };

    // Reads the carried reply of a carrier reply into a status. `value` is
    // the carrier reply's value (carrier_reply_flags).
    using reply_interpreter =
        std::function<int(const shared_buffer& frame, const network::node_message& reply, std::uint64_t value)>;

    // `timeout` bounds each connect, send and receive of the handle's
    // requests. The handle sends synchronous requests only, so its broker's
    // event loop is never run: no thread per handle, and no loop woken by
    // every reply that reaches the handle's sockets.
    explicit api_handle(std::chrono::seconds timeout);
    ~api_handle();
    api_handle(const api_handle&) = delete;
    api_handle& operator=(const api_handle&) = delete;

    // Not null and alive. Only a pointer the caller knows to point at a
    // handle's storage may be passed (the client library keeps a registry).
    static bool is_valid(const api_handle* handle) noexcept;

    // What a successful connect does with the arcs learnt before it.
    // `replace` starts afresh from the new node's arc: the node may belong to
    // another cluster, whose entries the old arcs would send to the old one.
    // `keep` adds the arc to them, for nodes of the ring connected to first.
    enum class known_arcs { replace, keep };

    // Connects to the cluster of the node at host:port: pings it for its arc,
    // fetches the ring's configuration; on success the node list is exactly
    // that node and the arc cache holds that node's arc only. 24 for a null
    // host or port 0, 5 for an unknown host, 16 when the ping is not answered
    // with an arc, 19 when the configuration is not.
    int connect(const char* host, std::uint16_t port);

    // connect(), filling the resolved endpoint. On success the arc cache
    // changes as `arcs` says; `replace` makes the node list that node alone,
    // `keep` leaves it as it is.
    int connect_node(const char* host, std::uint16_t port, endpoint& resolved, known_arcs arcs = known_arcs::keep);

    int ping_node(const node_info& node, chord::arc& arc, endpoint& local);
    int fetch_configuration(const node_info& node, config::configuration& configuration);

    // Replaces the node list; an empty list disconnects the handle.
    void set_nodes(std::vector<endpoint> nodes);
    bool is_connected() const;

    // One request and its reply with one node over a pooled connection,
    // within the time-out and by `until`. `on_success` sees the
    // connection's local endpoint after a successful exchange.
    exchange_outcome exchange(const node_info& node, const chord::chord_message& request,
                              const std::function<void(const endpoint& local)>& on_success = {},
                              deadline until = deadline::max());

    // The deadline of an operation that starts now: the time-out from now,
    // never for none. Every attempt of the operation shares it.
    deadline operation_deadline() const;

    // Sends `request` in a carrier for `target` to the node owning it (flag
    // bit 0 is stripped: every node refuses it) and interprets the carried
    // reply. 27 when the handle knows no node, 24 (nothing sent) when the
    // carrier's frame would exceed the maximum frame size.
    // `safe_to_repeat` allows a resend after a failure that may have reached
    // the node (reads). Every attempt ends by one deadline: `until`, or the
    // operation's deadline when that comes first.
    int send_to_owner(const id& target, const network::node_message& request, std::uint64_t flags,
                      bool safe_to_repeat, const reply_interpreter& interpret, deadline until = deadline::max());

    // The same, to `node` directly (no routing, no retry); a node that does
    // not answer loses its arc, as in routing.
    int send_to_node(const node_info& node, const id& target, const network::node_message& request,
                     std::uint64_t flags, const reply_interpreter& interpret, deadline until = deadline::max());

    // The same, numbered: the reply must be a carrier reply carrying the
    // same request number, else 19; the node's error reply gives its mapped
    // status (18 for an unstable ring), any other reply 16. Walks over the
    // ring number their requests from 0; see request_value for how the
    // number travels.
    int send_numbered(const node_info& node, const id& target, const network::node_message& request,
                      std::uint64_t flags, std::uint64_t number, const reply_interpreter& interpret);

    // A request number travels in the carrier's second value shifted left by
    // one, because the node echoes that value with bit 0 as the compression
    // mark (chord::carrier_reply_flags).
    static std::uint64_t request_value(std::uint64_t number) noexcept { return number << 1; }
    static std::uint64_t request_number(std::uint64_t value) noexcept { return value >> 1; }

    // Learns the whole ring into `ring`: from the node with the lowest
    // identifier in the handle's arc cache (with an empty cache, the node
    // the known nodes name as the owner of zero), asks the ring for the
    // owner of each node's identifier plus one until the walk is back at
    // that node (or, when that node has left the ring, at the first node it
    // reached); `ring` holds the arcs of the nodes walked. 0 when they form
    // a closed ring; 18 when the walk makes no progress or the ring does not
    // close, a mapped status when a node cannot be asked. The handle's own
    // cache is not changed.
    int refresh_ring(network::arc_cache& ring);

    // The interpreter of requests answered with a status only:
    // node_reply_ok is 0, an error reply its mapped status, anything else 16.
    static int status_only_reply(const shared_buffer& frame, const network::node_message& reply,
                                 std::uint64_t value);

    // Stores an entry; `reserved_allowed` lets the alias begin with "kel".
    int put(const char* alias, const void* content, std::uint64_t size, std::uint64_t expiry,
            bool reserved_allowed);

    // Asks the known nodes for the owner of `target` and keeps its arc. A
    // mapped status when no node answers with a valid arc that owns it, or
    // none by `until` (or the operation's deadline when that comes first).
    int query_owner(const id& target, node_info& owner, deadline until = deadline::max());

    // Copies of the routing state, for the replica choice and batches.
    network::arc_cache arcs() const;
    std::uint32_t replication_factor() const;
    boost::asio::ip::address local_address() const;

    // The arcs with the count of connects that started them afresh before
    // the copy, for a caller that will write what it learns back.
    struct arcs_copy {
        network::arc_cache arcs;
        std::uint64_t epoch = 0;
    };
    arcs_copy copy_arcs() const;

    // Replaces the handle's arcs, for example with a refreshed ring that
    // later batches can trust without walking the ring again. Routing writes
    // back the copy it worked on in the same way, so the last writer wins:
    // the arcs are only a hint, as every node checks what it is sent. Arcs
    // learnt before a connect started afresh (their `epoch` is older) are
    // dropped: they would send requests to the cluster the handle has left.
    void replace_arcs(network::arc_cache arcs, std::uint64_t epoch);

    // Drops the arc of a node that could not be reached.
    void forget_node(const id& node_id);

    // Whether a failed exchange failed before its request could leave: the
    // connection was never made. Anything else may have reached the node,
    // which may have acted.
    static bool request_never_left(const boost::system::error_code& error);

    // Uniform in [0, bound); REQUIRES: bound > 0. The handle's engine.
    std::uint32_t draw(std::uint32_t bound);

    buffer_registry& buffers() noexcept { return buffers_; }

    // Both time-outs of the broker, for requests made from now on.
    void set_timeout(std::chrono::seconds timeout);

private:
    boost::system::error_code find_owner(network::arc_cache& cache, const id& target, std::uint64_t flags,
                                         bool skip_cache, bool& cache_updated, node_info& owner,
                                         deadline until = deadline::max());
    bool ask_nodes_for_owner(const id& target, exchange_outcome& answer, deadline until);
    exchange_outcome route_request(const id& target, std::uint64_t flags, const network::node_message& request,
                                   bool safe_to_repeat, deadline until);
    static int interpret_carrier_reply(const exchange_outcome& outcome, const reply_interpreter& interpret);
    std::vector<endpoint> nodes() const;

    std::uint32_t tag_ = live_tag;  // first member: read by is_valid
    std::unique_ptr<network::clients_broker> broker_;

    mutable std::shared_mutex arcs_mutex_;
    network::arc_cache arcs_;  // guarded by arcs_mutex_
    std::uint64_t arcs_epoch_ = 0;  // guarded by arcs_mutex_; counts fresh starts
    std::uint32_t replication_factor_ = 1;  // guarded by arcs_mutex_

    buffer_registry buffers_;  // its own locking

    mutable std::shared_mutex nodes_mutex_;
    std::vector<endpoint> nodes_;  // guarded by nodes_mutex_
    boost::asio::ip::address local_address_;  // guarded by nodes_mutex_

    std::mutex random_mutex_;
    std::minstd_rand random_;  // guarded by random_mutex_
};

}  // namespace kel
