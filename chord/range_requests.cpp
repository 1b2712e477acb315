// The ring node's range requests: asking its neighbours to migrate its own
// range ]predecessor; self] to it, its successor to replicate what it holds,
// and handing over the entries it holds outside its chain; the pull of the
// part of its range still arriving (node.cpp) starts in the same step.
//
// With replication factor F a node holds its own range and the ranges of
// its F - 1 predecessors: ]p(F); self], p(k) being its k-th predecessor.
// Its successor holds all of that but ]p(F); p(F-1)], so it is asked to
// replicate ]p(F-1); self]: the chain of copies reaches every one of the F
// holders through requests between neighbours only. Everything else a node
// holds, ]self; p(F)], is left over from an earlier shape of the ring.
#include "chord/arc.hpp"
#include "chord/node.hpp"
#include "chord/peer_queries.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/log/log.hpp"

#include <algorithm>
#include <vector>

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

// The nodes before `own.self`, nearest first: up to `count`, fewer when
// the walk comes back to the node itself (a ring of at most `count` nodes).
// An error of a predecessor's answer ends the walk.
error_code walk_predecessors(node& ring, const arc& own, std::size_t count, std::vector<node_info>& out) {
    out.clear();
    if (count == 0 || own.predecessor.id == own.self.id) return {};
    out.push_back(own.predecessor);
    while (out.size() < count) {
        node_info before;
        if (const error_code error = ring.get_predecessor(out.back(), before)) return error;
        if (before.id == own.self.id) break;
        out.push_back(before);
    }
    return {};
}

// The nodes after `own.self`, nearest first: up to `count`, fewer when the
// walk comes back to the node, or a successor does not answer.
std::vector<node_info> walk_successors(node& ring, const arc& own, std::size_t count) {
    std::vector<node_info> out;
    if (count == 0 || own.successor.id == own.self.id) return out;
    out.push_back(own.successor);
    while (out.size() < count) {
        arc reported;
        if (ring.ping(out.back(), reported)) break;
        if (reported.successor.id == own.self.id || reported.successor.id == out.back().id) break;
        out.push_back(reported.successor);
    }
    return out;
}

}  // namespace

error_code node::request_range_migration() {
    const arc own = get_arc();
    if (!own.is_valid()) return make_error_code(chord_error::ring_unstable);
    std::vector<node_info> targets;
    if (own.predecessor.id != own.self.id) targets.push_back(own.predecessor);
    if (own.successor.id != own.self.id && own.successor.id != own.predecessor.id) targets.push_back(own.successor);

    const interval range{own.predecessor.id, own.self.id};
    {
        // Until its range has arrived the node copies it from its holders,
        // which list it as current meanwhile: a migration would take the
        // entries from them, and end that word (holdings::migrated).
        read_lock guard(arc_mutex_);
        if (!record_.current(range)) return {};
    }
    const chord_request_migrate request{own.self, last_update_ ? last_update_() : 0, range};
    // A refusal by one neighbour (it has not taken this node as its
    // neighbour yet) must not keep the other from handing its part over:
    // when two nodes join one arc at once, the successor may be the only
    // one that holds the range.
    error_code first_error;
    for (const node_info& target : targets) {
        const std::string peer = network::endpoint_to_string(target.endpoint);
        log::log(log_level::detailed, boost::format("requesting %s for migration in the range ]%x]") % peer % range);
        if (const error_code error = send_range_request(*this, target, request)) {
            log::log(log_level::error, boost::format("failed to request %s for migration in the range ]%x]: %s") %
                                           peer % range % error.message());
            if (!first_error) first_error = error;
        }
    }
    return first_error;
}

error_code node::request_successor_replication() {
    const std::uint32_t factor = configuration_.global.depot.replication_factor;
    if (factor <= 1) return {};
    const arc own = get_arc();
    if (!own.is_valid()) return make_error_code(chord_error::ring_unstable);
    if (is_alone(own)) return {};

    std::vector<node_info> before;
    if (const error_code error = walk_predecessors(*this, own, factor - 1, before)) {
        // The own range at least: the rest follows once the walk succeeds.
        log::log(log_level::warning, boost::format("cannot find the predecessors whose entries the successor "
                                                   "replicates: %s") % error.message());
    }
    const interval range{before.empty() ? own.predecessor.id : before.back().id, own.self.id};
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

error_code node::hand_over_strays() {
    if (!hand_over_) return {};
    const arc own = get_arc();
    if (!own.is_valid()) return make_error_code(chord_error::ring_unstable);
    const std::uint32_t factor = std::max<std::uint32_t>(configuration_.global.depot.replication_factor, 1);
    std::vector<node_info> before;
    if (!is_alone(own)) {
        if (const error_code error = walk_predecessors(*this, own, factor, before)) return error;
    }
    // Alone, or a ring of at most F nodes: every node holds every entry.
    if (before.size() < factor) {
        strays_handed_over(true);
        return {};
    }
    // The last node of the walk must be alive and see the one after it as
    // its successor: a dead or stale one would put ranges this node still
    // holds among the strays.
    const node_info& farthest = before.back();
    const id& next = before.size() > 1 ? before[before.size() - 2].id : own.self.id;
    arc reported;
    if (const error_code error = ping(farthest, reported)) return error;
    if (reported.successor.id != next) return make_error_code(chord_error::ring_unstable);
    const interval strays{own.self.id, farthest.id};
    log::log(log_level::detailed, boost::format("handing over the entries held in ]%x]") % strays);
    return hand_over_(own.self, strays);
}

void node::strays_handed_over(bool settled) {
    if (settled) {
        strays_unsettled_.store(false, std::memory_order_release);
    } else if (!strays_unsettled_.exchange(true, std::memory_order_acq_rel)) {
        request_stabilization();
    }
}

std::vector<arrival_segment> node::plan_arrival(const arc& own, const interval& part,
                                                const std::optional<interval>& taken_over) {
    const std::uint32_t factor = std::max<std::uint32_t>(configuration_.global.depot.replication_factor, 1);
    neighbourhood around;
    around.self = own.self;
    if (const error_code error = walk_predecessors(*this, own, factor, around.predecessors)) {
        log::log(log_level::warning, boost::format("cannot find the predecessors whose entries the node holds, "
                                                   "pulling what lies before the predecessor from it alone: %s") %
                                         error.message());
        around.predecessors = {own.predecessor};
        around.partial = true;
    } else {
        around.whole_ring = around.predecessors.size() < factor;
    }
    around.successors = walk_successors(*this, own, successors_asked);
    return chord::plan_arrival(around, factor, part, taken_over);
}

void node::migrate_and_replicate() {
    const id self = get_self().id;
    if (const error_code error = pull_arriving_range()) {
        log::log(log_level::error, boost::format("node %x - could not pull the arriving range: %s") % self %
                                       error.message());
    }
    if (const error_code error = request_range_migration()) {
        log::log(log_level::error, boost::format("node %x - could not migrate: %s") % self % error.message());
    }
    if (const error_code error = request_successor_replication()) {
        log::log(log_level::error, boost::format("node %x - could not replicate: %s") % self % error.message());
    }
    if (const error_code error = hand_over_strays()) {
        log::log(log_level::error,
                 boost::format("node %x - could not hand over the entries outside its chain: %s") % self %
                     error.message());
        // Once the ring lets the chain be walked, the strays go at once.
        strays_handed_over(false);
    }
}

}  // namespace kel::chord
