// One stabilization pass, the finger repair and the configuration check of a
// neighbour: the work that keeps a node's view of the ring right.
#include "chord/arc.hpp"
#include "chord/node.hpp"
#include "core/endpoint.hpp"
#include "core/errors.hpp"
#include "core/interval.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <vector>

namespace kel::chord {

using boost::system::error_code;
using log::log_level;

namespace {

constexpr int successor_tries = 21;
constexpr std::chrono::seconds pause_between_tries{1};

std::string text(const node_info& node) { return network::endpoint_to_string(node.endpoint); }

// The other nodes that the finger table and the predecessor name, but the
// successor, closest after `own.self` first.
std::vector<node_info> nodes_after(const arc& own, const finger_table& fingers) {
    std::vector<node_info> found;
    const auto add = [&](const node_info& node) {
        if (node.has_endpoint() && node.id != own.self.id && node.id != own.successor.id) found.push_back(node);
    };
    for (const finger& entry : fingers) {
        add(entry.node.self);
        add(entry.node.successor);
    }
    add(own.predecessor);
    std::sort(found.begin(), found.end(), [&](const node_info& a, const node_info& b) {
        return interval{own.self.id, b.id}.contains_open(a.id);
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const node_info& a, const node_info& b) { return a.id == b.id; }),
                found.end());
    return found;
}

}  // namespace

error_code node::stabilize() {
    node_info replaced;
    for (int attempt = 1; attempt <= successor_tries; ++attempt) {
        bool changed = false;
        if (error_code error = stabilize_successor(changed, replaced)) {
            if (stopping_.raised()) return boost::asio::error::operation_aborted;
            log::log(log_level::error, boost::format("could not stabilize: %s") % error.message());
            const node_info lost = successor_info();
            if (silent_.contains(lost.endpoint) && replace_silent_successor()) {
                replaced = lost;
                continue;
            }
            successor_lost(lost);
            break;
        }
        if (get_arc().is_valid() && !changed) break;
        if (!stopping_.sleep_for(pause_between_tries)) return boost::asio::error::operation_aborted;
    }

    if (is_alone(get_arc())) return {};
    const node_info checked = predecessor_info();
    const error_code check = check_predecessor();
    if (!check) return {};
    if (stopping_.raised()) return boost::asio::error::operation_aborted;
    log::log(log_level::warning, boost::format("predecessor check failed: %s - updating") % check.message());

    const node_info self = get_self();
    // The node before a silent predecessor is found from that predecessor's
    // place: a walk towards the own identifier would ask the silent node.
    const bool lost = checked.has_endpoint() && checked.id != self.id && silent_.contains(checked.endpoint);
    arc found;
    node_info previous;
    if (error_code error = find_predecessor(lost ? checked.id : self.id, found)) {
        log::log(log_level::error, boost::format("cannot find our predecessor: %s - reset to ourselves") % error.message());
        // Taken only when the predecessor's endpoint is unset, as after a
        // failed ping.
        predecessor_changed(self, previous);
        return error;
    }
    if (predecessor_changed(found.self, previous)) {
        log::log(log_level::debug,
                 boost::format("changed predecessor from %s to %s") % text(previous) % text(found.self));
    }
    return {};
}

error_code node::stabilize_successor(bool& changed, const node_info& replaced) {
    changed = false;
    if (is_alone(get_arc())) {
        log::log(log_level::detailed, boost::format("alone on the ring: stabilization skipped"));
        return {};
    }
    const node_info self = get_self();
    node_info successor = successor_info();
    log::log(log_level::detailed,
             boost::format("stabilization: requesting our successor's (%s) predecessor") % text(successor));

    node_info candidate;
    arc answer;
    if (error_code error = get_predecessor(successor, candidate)) {
        // A successor that does not know its predecessor yet is alive: it
        // hears from us below and takes us as its predecessor.
        if (error != chord_error::ring_unstable) return error;
    } else if (silent_.contains(candidate.endpoint) &&
               ((replaced.has_endpoint() && candidate.id == replaced.id) || ping(candidate, answer))) {
        // The successor may not have noticed yet that its predecessor is
        // frozen: a node that failed to answer is taken back only once it
        // answers again. One that failed in this very pass is not asked
        // again: its successor waits for this node's notice to take over
        // its range.
        log::log(log_level::debug, boost::format("ring stabilization for %s did not take back %s: it does not answer") %
                                       text(self) % text(candidate));
    } else {
        node_info previous;
        changed = successor_changed(candidate, previous);
        if (changed) {
            successor = candidate;
            log::log(log_level::debug, boost::format("ring stabilization for %s changed successor from %s to %s") %
                                           text(self) % text(previous) % text(candidate));
        } else {
            log::log(log_level::detailed, boost::format("ring stabilization for %s did not change successor (%s)") %
                                              text(self) % text(candidate));
        }
    }

    if (error_code error = notify(successor)) {
        log::log(log_level::error, boost::format("could not notify our successor (%s) we believe we are its predecessor: %s") %
                                       text(successor) % error.message());
        return error;
    }
    return {};
}

error_code node::check_predecessor() {
    const node_info predecessor = predecessor_info();
    if (!predecessor.has_endpoint()) return make_error_code(chord_error::ring_unstable);
    arc reported;
    if (error_code error = ping(predecessor, reported)) {
        log::log(log_level::warning,
                 boost::format("our current predecessor (%s) has been flagged as invalid after testing it for the "
                               "following reason: %s") %
                     text(predecessor) % error.message());
        invalidate_predecessor(predecessor);
        return error;
    }
    if (!has_valid_arc(reported)) {
        log::log(log_level::warning, boost::format("our current predecessor (%s) isn't stable yet") % text(predecessor));
        return {};
    }
    const node_info self = get_self();
    if (reported.successor.id != self.id) {
        log::log(log_level::warning, boost::format("our current predecessor (%s) reports we are not his successor (%s)") %
                                         text(predecessor) % text(self));
        return make_error_code(chord_error::ring_unstable);
    }
    return {};
}

bool node::replace_silent_successor() {
    const arc own = get_arc();
    for (const node_info& candidate : nodes_after(own, get_fingers())) {
        if (stopping_.raised()) return false;
        arc answer;
        if (silent_.contains(candidate.endpoint) || ping(candidate, answer) || answer.self.id != candidate.id) continue;
        log::log(log_level::warning, boost::format("our successor (%s) does not answer: %s takes its place") %
                                         text(own.successor) % text(candidate));
        set_successor(candidate);
        return true;
    }
    return false;
}

error_code node::fix_fingers() {
    const arc own = get_arc();
    if (is_alone(own)) {
        log::log(log_level::detailed, boost::format("node %x - alone on the ring: fingers left untouched") % own.self.id);
        return {};
    }
    log::log(log_level::detailed, boost::format("node %x - fixing fingers") % own.self.id);
    if (!own.is_valid()) {
        log::log(log_level::error, boost::format("node %x - cannot fix_fingers as the arc is invalid %s") % own.self.id % own);
        return make_error_code(chord_error::ring_unstable);
    }

    finger_table table = get_fingers();
    arc last = own;
    bool updated = false;
    for (auto& entry : table) {
        // 256 lookups: a stop must not wait for them.
        if (stopping_.raised()) return boost::asio::error::operation_aborted;
        arc found;
        if (find_successor(entry.start, found)) {
            entry.node = last;
            continue;
        }
        last = found;
        if (found != entry.node) {
            entry.node = found;
            updated = true;
        }
    }
    if (!updated) {
        log::log(log_level::detailed, boost::format("node %x - fingers table left untouched") % own.self.id);
        return {};
    }
    log::log(log_level::debug, boost::format("node %x - fingers table updated") % own.self.id);
    set_fingers(table.data(), table.data() + table.size());
    return {};
}

error_code node::check_configuration_coherence(const node_info& peer, bool& incoherent) {
    incoherent = false;
    if (peer.id == get_self().id) return {};
    config::configuration remote;
    if (error_code error = fetch_config(peer, remote)) return error;
    if (config::ring_compatible(configuration_, remote)) return {};
    // The node never stops itself over a neighbour: the caller leaves the
    // neighbour out (a joiner refuses the ring, a member skips the range
    // maintenance with it).
    incoherent = true;
    log::log(log_level::error, boost::format("remote node (%x) configuration does not match local node (%x) configuration") %
                                   peer % get_self().id);
    return {};
}

}  // namespace kel::chord
