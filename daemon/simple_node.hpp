// kel::simple_node, the service "simple node": a server node with every
// component it is made of, owned by value.
//
// Both persistence flavours are built side by side (a kernel, its request
// processor and a network server each); the depot's "transient" flag of the
// node's own configuration picks the flavour that starts. Start, depth first,
// stopping at the first failure: the kernel, the chord node, the clients
// broker, the network server, then the ring join. Stop: the chord node's
// requests to peers are abandoned first, then the persistent and the
// transient network server, the clients broker, the chord node, the
// persistent and the transient kernel; the idle flavour only logs that its
// services are already stopped.
//
// Nothing starts, no socket opens and no file is touched while the node is
// built. The node is neither copied nor moved: its components point at each
// other.
#pragma once

#include "chord/node.hpp"
#include "chord/node_processor.hpp"
#include "config/configuration.hpp"
#include "core/service.hpp"
#include "daemon/node_snapshot.hpp"
#include "kernel/mcp.hpp"
#include "kernel/persistence/key_value.hpp"
#include "kernel/persistence/none.hpp"
#include "network/client/clients_broker.hpp"
#include "network/server/nexus.hpp"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <functional>

namespace kel {

// One flavour's kernel, its request processor and its network server.
template <typename P>
class node_flavour {
public:
    // REQUIRES: the arguments outlive the flavour.
    node_flavour(const config::configuration& configuration, chord::node& ring,
                 const kernel::node_status_record& record)
        : record_(record),
          peer_(ring),
          kernel_(configuration, {}, [this] { return snapshot(); }),
          processor_(ring, kernel_),
          server_(configuration.local, processor_) {
        kernel_.set_range_peer(peer_);
        kernel_.set_copies_arrived_hook(
            [&ring](const node_info& from, const chord::interval& range, std::chrono::steady_clock::time_point asked_at) {
                ring.copies_arrived(from, range, asked_at);
            });
        kernel_.set_hand_over_hook([&ring](bool settled) { ring.strays_handed_over(settled); });
    }

    kernel::mcp<P>& kernel() noexcept { return kernel_; }
    network::nexus& server() noexcept { return server_; }

private:
    // The status statement's answer; runs on a session's thread while the
    // server runs.
    node_status snapshot() const { return make_node_status(record_, kernel_.own_status(), server_.status()); }

    const kernel::node_status_record& record_;
    kernel::ring_peer peer_;  // the migrator's and the replicator's way to their peers
    kernel::mcp<P> kernel_;
    chord::node_processor<kernel::mcp<P>> processor_;
    network::nexus server_;
};

class simple_node : public service<simple_node> {
public:
    // Called on a session's thread when a client or peer asks the node to
    // stop and the stop was accepted; it must return at once.
    using stop_request = std::function<void()>;

    // Throws std::runtime_error("invalid eviction parameters") when a
    // limiter threshold is 0, and what building a component throws.
    simple_node(config::configuration configuration, stop_request on_stop_request);
    ~simple_node();

    simple_node(const simple_node&) = delete;
    simple_node& operator=(const simple_node&) = delete;

    const config::configuration& configuration() const noexcept { return configuration_; }

    // Any thread, while run() starts the node: the start fails with
    // operation_aborted before its next step, the load of the stored keys
    // ends within a few thousand keys, and the waits on peers of the step
    // under way end at once.
    void abandon_start();

private:
    friend class service<simple_node>;
    boost::system::error_code on_start();
    void on_stop();
    boost::system::error_code start_abandoned();
    // `use` applied to the kernel of the configured flavour.
    template <typename Use>
    auto on_kernel(Use use) {
        return configuration_.global.depot.transient ? use(transient_.kernel()) : use(persistent_.kernel());
    }

    const config::configuration configuration_;
    const kernel::node_status_record record_;
    network::clients_broker broker_;
    // Declared before the kernels, which it outlives: a kernel that stops
    // drops the ring's queued pulls, and their ends reach the ring.
    chord::node ring_;
    node_flavour<persistence::none> transient_;
    node_flavour<persistence::key_value> persistent_;
    std::atomic<bool> abandoned_{false};  // set by abandon_start(), consumed by the start
};

}  // namespace kel
