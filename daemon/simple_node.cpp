#include "daemon/simple_node.hpp"

#include "core/log/log.hpp"

#include <boost/asio/error.hpp>

#include <chrono>

namespace kel {

using boost::system::error_code;

namespace {

std::chrono::seconds whole_seconds(std::chrono::microseconds duration) {
    return std::max(std::chrono::duration_cast<std::chrono::seconds>(duration), std::chrono::seconds::zero());
}

// Runs the services of one flavour's group in order; the first failure ends
// the run and is returned unchanged.
template <typename P>
error_code start_group(node_flavour<P>& flavour, chord::node& ring, network::clients_broker& broker) {
    if (error_code error = flavour.kernel().run()) return error;
    if (error_code error = ring.run()) return error;
    if (error_code error = broker.run()) return error;
    return flavour.server().run();
}

}  // namespace

simple_node::simple_node(config::configuration configuration, stop_request on_stop_request)
    : service<simple_node>("simple node"),
      configuration_(std::move(configuration)),
      record_(configuration_),
      broker_(whole_seconds(configuration_.local.network.client_timeout)),
      ring_(configuration_, configuration_.local.chord.stop_words),
      transient_(configuration_, ring_, record_),
      persistent_(configuration_, ring_, record_) {
    ring_.set_stop_callback(std::move(on_stop_request));
    ring_.set_clients_broker(broker_);
    ring_.set_last_update_source([this] {
        return on_kernel([](auto& kernel) { return kernel.entries().last_update(); });
    });
    ring_.set_hand_over_sink([this](const node_info& self, const chord::interval& strays) {
        return on_kernel([&](auto& kernel) { return kernel.hand_over(self, strays); });
    });
    chord::node::arrival_hooks hooks;
    hooks.holds_entry = [this](const id& key) { return on_kernel([&](auto& kernel) { return kernel.holds_entry(key); }); };
    hooks.pull = [this](const chord::arrival_source& source, const chord::interval& range,
                        std::function<void(chord::arrival_outcome)> done) {
        return on_kernel([&](auto& kernel) { return kernel.pull_arrival(source, range, std::move(done)); });
    };
    hooks.keep_copy = [this](const id& key, network::entry_record entry) {
        return on_kernel([&](auto& kernel) { return kernel.keep_copy(key, std::move(entry)); });
    };
    hooks.holds_anything = [this] { return on_kernel([](auto& kernel) { return kernel.holds_anything(); }); };
    ring_.set_arrival_hooks(std::move(hooks));
}

simple_node::~simple_node() { stop(); }

void simple_node::abandon_start() {
    // The flag first: the ring node clears its stop signal when it starts,
    // and the start looks at the flag after that.
    abandoned_ = true;
    on_kernel([](auto& kernel) { kernel.entries().abandon_load(); });
    ring_.abandon_peer_requests();
}

error_code simple_node::start_abandoned() {
    if (abandoned_.exchange(false)) return boost::asio::error::operation_aborted;
    return {};
}

error_code simple_node::on_start() {
    if (error_code error = start_abandoned()) return error;
    const error_code error = configuration_.global.depot.transient ? start_group(transient_, ring_, broker_)
                                                                   : start_group(persistent_, ring_, broker_);
    if (error) return error;
    if (error_code abandoned = start_abandoned()) return abandoned;
    return ring_.join_ring();
}

void simple_node::on_stop() {
    // An abandon that came too late to end the start is answered by this
    // stop; the next start begins afresh.
    abandoned_ = false;
    // Requests that the servers still process while they stop, and the
    // range work under way, would otherwise wait on peers that are stopping
    // too (a refused connection is tried again a second later).
    ring_.abandon_peer_requests();
    persistent_.server().stop();
    transient_.server().stop();
    broker_.stop();
    ring_.stop();
    persistent_.kernel().stop();
    transient_.kernel().stop();
}

}  // namespace kel
