/*
 * Connects a handle to a cluster and sends requests through its broker, turning failures into API
 * status codes. Connecting resolves the host, pings it, fetches the configuration from the node
 * that answered, and then publishes what it learned. The node list and local address share one
 * mutex; the arcs, their epoch and the replication factor share another.
 */
#include "network/handle/api_handle.hpp"

#include "core/alias.hpp"
#include "core/endpoint.hpp"
#include "core/api_status.hpp"
#include "core/errors.hpp"
#include "core/status_text.hpp"
#include "network/client/clients_broker.hpp"
#include "network/handle/compressed_content.hpp"

#include <utility>

namespace kel {

namespace {

// Yields 1 to 2147483646: a source value of 2147483647 leaves remainder 0, which becomes 1.
std::uint32_t random_seed() {
    std::random_device source;
    const std::uint32_t seed = source() % 2147483647u;
    return seed == 0 ? 1 : seed;
}

}  // namespace

api_handle::api_handle(std::chrono::seconds timeout)
    : broker_(std::make_unique<network::clients_broker>(timeout)),
      random_(random_seed()) {}

api_handle::~api_handle() {
    // Changed before the buffers go, so that is_valid() already rejects the handle while they are
    // released.
    tag_ = dead_tag;
    buffers_.clear();
}

bool api_handle::is_valid(const api_handle* handle) noexcept {
    return handle != nullptr && handle->tag_ == live_tag;
}

// Connecting again replaces the nodes and arcs learned from an earlier cluster.
int api_handle::connect(const char* host, std::uint16_t port) {
    endpoint resolved;
    return connect_node(host, port, resolved, known_arcs::replace);
}

// The nodes, arcs and replication factor change only once resolving, ping and configuration fetch
// have all succeeded. Without known_arcs::replace, the node list stays as it is and the new arc
// joins those already cached.
int api_handle::connect_node(const char* host, std::uint16_t port, endpoint& resolved, known_arcs arcs) {
    if (!is_valid(this)) return api::status_invalid_handle;
    if (host == nullptr || port == 0) return api::status_invalid_argument;
    if (const auto ec = network::resolve_endpoint(host, port, resolved)) return error_to_api_status(ec);

    chord::arc arc;
    endpoint local;
    node_info node;
    node.endpoint = resolved;
    int status = ping_node(node, arc, local);
    if (status != api::status_ok) return status;
    {
        // The scope releases the lock before the configuration exchange, which may wait on the
        // network.
        std::unique_lock lock(nodes_mutex_);
        local_address_ = local.address();
    }

    config::configuration configuration;
    // Asks the node that the ping's arc names as itself, not the endpoint resolved above.
    status = fetch_configuration(arc.self, configuration);
    if (status != api::status_ok) return status;
    // The known nodes change first: a routing that copies the fresh arcs
    // must not ask the cluster the handle leaves for owners, and one that
    // copied the old arcs has its findings dropped.
    if (arcs == known_arcs::replace) set_nodes({resolved});
    // Both change under one writer lock, so that routing never sees the new
    // arc with the old replication factor; no exchange runs under it.
    std::unique_lock lock(arcs_mutex_);
    if (arcs == known_arcs::replace) {
        arcs_ = network::arc_cache{};
        ++arcs_epoch_;
    }
    arcs_.update(arc);
    replication_factor_ = configuration.global.depot.replication_factor;
    return api::status_ok;
}

int api_handle::ping_node(const node_info& node, chord::arc& arc, endpoint& local) {
    local = endpoint(boost::asio::ip::address_v4::any(), 0);
    const auto outcome = exchange(node, chord::chord_message(chord::chord_request_ping{}),
                                  [&local](const endpoint& socket_local) { local = socket_local; });
    if (outcome.error) return error_to_api_status(outcome.error);
    // A reply of another type is a failure too; `arc` is written only when the type matches.
    const auto* answer = std::get_if<chord::arc>(&outcome.reply);
    if (answer == nullptr) return api::status_unexpected_reply;
    arc = *answer;
    return api::status_ok;
}

// Works like ping_node(), but an unfitting reply gives status_protocol_error here. `configuration`
// is untouched on failure.
int api_handle::fetch_configuration(const node_info& node, config::configuration& configuration) {
    const auto outcome = exchange(node, chord::chord_message(chord::chord_request_config{}));
    if (outcome.error) return error_to_api_status(outcome.error);
    const auto* answer = chord::get_configuration_reply(&outcome.reply);
    if (answer == nullptr) return api::status_protocol_error;
    configuration = *answer;
    return api::status_ok;
}

void api_handle::set_nodes(std::vector<endpoint> nodes) {
    {
        std::unique_lock lock(nodes_mutex_);
        nodes_.swap(nodes);
    }
    // The old list is freed here, outside the lock.
}

// Tells only whether any node is known; no peer is contacted, so one that has since gone down does
// not change the answer.
bool api_handle::is_connected() const {
    std::shared_lock lock(nodes_mutex_);
    return !nodes_.empty();
}

std::vector<api_handle::endpoint> api_handle::nodes() const {
    std::shared_lock lock(nodes_mutex_);
    return nodes_;
}

network::arc_cache api_handle::arcs() const {
    std::shared_lock lock(arcs_mutex_);
    return arcs_;
}

// Takes arcs and epoch under one lock so that they belong together; the epoch goes back to
// replace_arcs() with the reworked arcs.
api_handle::arcs_copy api_handle::copy_arcs() const {
    std::shared_lock lock(arcs_mutex_);
    return arcs_copy{arcs_, arcs_epoch_};
}

void api_handle::replace_arcs(network::arc_cache arcs, std::uint64_t epoch) {
    {
        std::unique_lock lock(arcs_mutex_);
        // Arcs copied at epoch 4 are dropped if connect_node() has since moved the epoch to 5, as
        // they describe the cluster left behind.
        if (epoch == arcs_epoch_) std::swap(arcs_, arcs);
    }
    // The replaced arcs are freed here, outside the lock.
}

void api_handle::forget_node(const id& node_id) {
    std::unique_lock lock(arcs_mutex_);
    arcs_.erase_node(node_id);
}

std::uint32_t api_handle::replication_factor() const {
    std::shared_lock lock(arcs_mutex_);
    return replication_factor_;
}

boost::asio::ip::address api_handle::local_address() const {
    std::shared_lock lock(nodes_mutex_);
    return local_address_;
}

// `bound` must be at least 1; a bound of 3 draws 0, 1 or 2. Drawing changes the generator's state,
// hence the mutex.
std::uint32_t api_handle::draw(std::uint32_t bound) {
    std::uniform_int_distribution<std::uint32_t> distribution(0, bound - 1);
    std::lock_guard lock(random_mutex_);
    return distribution(random_);
}

// Blocks until the broker has an outcome. The frame is handed on with the reply, because the
// reply's byte views point into it.
api_handle::exchange_outcome api_handle::exchange(const node_info& node, const chord::chord_message& request,
                                                  const std::function<void(const endpoint& local)>& on_success,
                                                  deadline until) {
    network::clients_broker::on_success succeeded;
    if (on_success) {
        succeeded = [&on_success](network::client& client) {
            boost::system::error_code ec;
            const endpoint local = client.socket().socket().local_endpoint(ec);
            // Failing to read the local address only skips the callback; the exchange still counts
            // as a success.
            if (!ec) on_success(local);
        };
    }
    network::reply_result result = broker_->sync_request(node.endpoint, request, succeeded, until);
    return exchange_outcome{result.error, std::move(result.reply), std::move(result.frame)};
}

// A fixed point in time, so exchanges given the same deadline share one time-out instead of each
// starting its own.
api_handle::deadline api_handle::operation_deadline() const {
    return network::deadline_after(broker_->sync_clients().timeout());
}

void api_handle::set_timeout(std::chrono::seconds timeout) {
    broker_->set_timeout(timeout);
}

// Checks the arguments and hashes the alias into the target id before anything is sent. The
// request refers to the caller's alias bytes without copying them here, so they must stay valid
// until the call returns.
int api_handle::put(const char* alias, const void* content, std::uint64_t size, std::uint64_t expiry,
                    bool reserved_allowed) {
    if (!is_valid(this)) return api::status_invalid_handle;
    if (alias == nullptr) return api::status_invalid_argument;
    std::uint32_t alias_size = 0;
    id target;
    bool reserved = false;
    // alias_to_id() does not receive `reserved`, so the reserved flag below can be set only when
    // the caller allows reserved aliases.
    int status = reserved_allowed ? hash_alias(alias, alias_size, target, reserved)
                                  : alias_to_id(alias, alias_size, target);
    if (status != api::status_ok) return status;

    const compressed_content body(content, size);
    std::uint64_t flags = reserved ? chord::carrier_flags::reserved_alias : 0;
    // Follows what the body reports, so the flag is left out when the content goes uncompressed.
    if (body.compressed()) flags |= chord::carrier_flags::compressed_content;
    const network::node_message request(
        std::in_place_type<network::node_request_put>,
        network::node_request_put{slice(alias, alias_size), body.to_send(), expiry});
    return send_to_owner(target, request, flags, false, status_only_reply);
}

}  // namespace kel
