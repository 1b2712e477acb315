// The ring node's range requests: asking its neighbours to migrate its own
// range ]predecessor; self] to it, and its successor to replicate it.
#include "chord/arc.hpp"
#include "chord/node.hpp"
#include "chord/peer_queries.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"

namespace kel::chord {

using boost::system::error_code;
using log::log_level;

namespace {

// Sends a range request and examines the carried reply; the error is the
// exchange's or the peer's refusal.
error_code send_range_request(exchange_owner& owner, const node_info& peer, chord_message request) {
    network::reply_result result = exchange_with_node(owner, peer, std::move(request));
    if (result.error) return result.error;
    const auto* answer = std::get_if<chord_carrier_reply>(&result.reply);
    if (answer == nullptr) return refuse_reply(owner, peer, "struct kel::chord::chord_carrier_reply", result.reply);
    return check_ok_reply(answer->reply);
}

}  // namespace

error_code node::request_range_migration() {
    const arc own = get_arc();
    if (!own.is_valid()) return make_error_code(chord_error::ring_unstable);
    std::vector<node_info> targets;
    if (own.predecessor.id != own.self.id) targets.push_back(own.predecessor);
    if (own.successor.id != own.self.id && own.successor.id != own.predecessor.id) targets.push_back(own.successor);

    const interval range{own.predecessor.id, own.self.id};
    const chord_request_migrate request{own.self, last_update_ ? last_update_() : 0, range};
    for (const node_info& target : targets) {
        const std::string peer = network::endpoint_to_string(target.endpoint);
        log::log(log_level::detailed, boost::format("requesting %s for migration in the range ]%x]") % peer % range);
        if (const error_code error = send_range_request(*this, target, request)) {
            log::log(log_level::error, boost::format("failed to request %s for migration in the range ]%x]: %s") %
                                           peer % range % error.message());
            return error;
        }
    }
    return {};
}

error_code node::request_successor_replication() {
    if (configuration_.global.depot.replication_factor <= 1) return {};
    const arc own = get_arc();
    if (!own.is_valid()) return make_error_code(chord_error::ring_unstable);
    if (is_alone(own)) return {};

    const interval range{own.predecessor.id, own.self.id};
    const chord_request_replicate request{own.self, last_update_ ? last_update_() : 0, range};
    const std::string peer = network::endpoint_to_string(own.successor.endpoint);
    log::log(log_level::debug,
             boost::format("requesting successor (%s) for replication in the range ]%x]") % peer % range);
    network::reply_result result = exchange_with_node(*this, own.successor, request);
    if (result.error) {
        log::log(log_level::error, boost::format("failed to request successor (%s) for replication in the range ]%x]: %s") %
                                       peer % range % result.error.message());
        return result.error;
    }
    log::log(log_level::detailed,
             boost::format("successor (%s) replication in the range ]%x] request complete") % peer % range);
    const auto* answer = std::get_if<chord_carrier_reply>(&result.reply);
    if (answer == nullptr) return refuse_reply(*this, own.successor, "struct kel::chord::chord_carrier_reply", result.reply);
    return check_ok_reply(answer->reply);
}

void node::migrate_and_replicate() {
    const id self = get_self().id;
    if (const error_code error = request_range_migration()) {
        log::log(log_level::error, boost::format("node %x - could not migrate: %s") % self % error.message());
    }
    if (const error_code error = request_successor_replication()) {
        log::log(log_level::error, boost::format("node %x - could not replicate: %s") % self % error.message());
    }
}

}  // namespace kel::chord
