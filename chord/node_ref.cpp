/*
 * Decides for each incoming ring message whether to answer it here, refuse it with an error reply
 * or hand it on. process visits the message with ring_request_visitor, which picks a handler by
 * the message's type; the handlers read or update the shared ring node and build the reply.
 * Migration and replication requests are wrapped into carrier requests and go through
 * admit_carrier, so they meet the same checks as a carrier that came over the network. Those
 * checks judge by one copy of the arc: first its validity and the flags, then the target's range,
 * then the right to a carried range request.
 */
#include "chord/node_ref.hpp"

#include "chord/arc.hpp"
#include "chord/replication.hpp"
#include "core/errors.hpp"
#include "core/interval.hpp"
#include "core/log/log.hpp"
#include "core/sys/clock.hpp"
#include "core/sys/demangle.hpp"

#include <exception>
#include <typeinfo>

namespace kel::chord {

using boost::system::error_code;
using log::log_level;

namespace {

chord_message error_reply(const error_code& error) { return make_error_message(error); }
chord_message error_reply(chord_error error) { return make_error_message(make_error_code(error)); }

// Both parts must match: a peer with a neighbour's identifier at another endpoint is another node.
// If the successor is 300 at port 1300, then 300 at port 6666 is not the successor.
bool same_node(const node_info& a, const node_info& b) { return a.id == b.id && a.endpoint == b.endpoint; }

// The requester of a carried migration or replication request, when the
// carrier holds one.
const node_info* range_requester(const network::node_message& request, interval& range) {
    // The returned pointer points into request and is valid as long as the request is. range is
    // written when a requester is found and stays as it was when the result is null.
    if (const auto* migrate = std::get_if<chord_request_migrate>(&request)) {
        range = migrate->range;
        return &migrate->node;
    }
    if (const auto* replicate = std::get_if<chord_request_replicate>(&request)) {
        range = replicate->range;
        return &replicate->node;
    }
    return nullptr;
}

// A range request is served only for a neighbour that may own the range:
// the migrator hands the range's entries to the sender and deletes them here.
bool admit_range_request(const arc& own, const chord_carrier_request& carrier) {
    interval range;
    const node_info* requester = range_requester(carrier.request, range);
    if (requester == nullptr) return true;
    // The entries go to the carrier's sender, so the requester named inside must be that same
    // node. Otherwise a neighbour's name inside would admit a request whose entries go elsewhere.
    if (same_node(*requester, carrier.sender) && may_own_range(own, carrier.sender, range)) return true;
    log::log(log_level::error,
             boost::format("refusing a range request from %s for ]%x]: the requester is not a neighbour that "
                           "may own the range") %
                 carrier.sender % range);
    return false;
}

// std::terminate calls the terminate handler, which aborts by default, so the callers' destructors
// do not run and the requester gets no reply.
[[noreturn]] void end_process() { std::terminate(); }

}  // namespace

bool may_own_range(const arc& own, const node_info& requester, const interval& range) {
    // An unset endpoint stands for no node, not for a neighbour whose
    // endpoint the node has dropped.
    const bool neighbour = requester.has_endpoint() &&
                           (same_node(requester, own.predecessor) || same_node(requester, own.successor));
    // In numbers: node 200 with successor 300 accepts ]200;300], since 200 lies in [200;300[. For
    // predecessor 100 the interval [200;100[ wraps past zero, so a begin of 300 passes, while 150
    // fails because ]150;100] would take in part of the node's own ]100;200]. Equal ends, the
    // whole ring, are refused. So is the node's own identifier, which would pass the neighbour
    // test if a neighbour entry named the node itself.
    return neighbour && requester.id != own.self.id && range.end == requester.id && range.begin != range.end &&
           interval{own.self.id, requester.id}.contains_closed_open(range.begin);
}

// Routes each alternative to its handler; replies and errors on their way
// back pass unchanged.
struct ring_request_visitor {
    node_ref& stage;
    chord_message& message;

    // Taken by non-const reference, unlike the other alternatives, so that the carrier and its
    // payload can be moved into admit_carrier.
    chord_message operator()(chord_carrier_request& carrier) { return stage.admit_carrier(std::move(carrier)); }
    chord_message operator()(const chord_request_ping&) { return stage.on_ping(); }
    chord_message operator()(const chord_request_config&) { return stage.on_config(); }
    chord_message operator()(const chord_request_predecessor_changed& request) {
        return stage.on_predecessor_changed(request);
    }
    chord_message operator()(const chord_request_get_successor&) { return stage.on_get_successor(); }
    chord_message operator()(const chord_request_get_successor_of& request) {
        return stage.on_get_successor_of(request);
    }
    chord_message operator()(const chord_request_get_predecessor&) { return stage.on_get_predecessor(); }
    chord_message operator()(const chord_request_node_stop& request) { return stage.on_node_stop(request); }
    chord_message operator()(const chord_request_closest_preceding_finger& request) {
        return stage.on_closest_preceding_finger(request);
    }
    chord_message operator()(const chord_request_migrate& request) { return stage.on_migrate(request); }
    chord_message operator()(const chord_request_replicate& request) { return stage.on_replicate(request); }
    chord_message operator()(const chord_carrier_batch_request&) { return pass_through(); }
    chord_message operator()(const error_code&) { return pass_through(); }
    chord_message operator()(const chord_carrier_reply&) { return pass_through(); }
    chord_message operator()(const chord_carrier_batch_reply&) { return pass_through(); }
    // Overload resolution prefers a non-template on an equal match, so this catches just the
    // alternatives without a line above: the content, none and ok replies, arc, node_info and
    // configuration. A new alternative of chord_message would compile without a handler and be
    // answered with not_implemented.
    template <typename Reply>
    chord_message operator()(const Reply&) {
        return stage.on_unknown_message(message);
    }

    // Moves the whole variant, so the alternative and its content stay the same. The reference the
    // calling overload received then refers to a moved-from object and must not be read.
    chord_message pass_through() { return std::move(message); }
};

chord_message node_ref::process(chord_message message) {
    // process holds the message by value, so the carrier overload and pass_through can move out of
    // it without touching anything of the caller's.
    return std::visit(ring_request_visitor{*this, message}, message);
}

chord_message node_ref::admit_carrier(chord_carrier_request carrier) {
    // One copy of the arc serves the checks below, so a change of neighbours during admission
    // cannot make two of them judge by different rings.
    const arc own = ring_.get_arc();
    // A copy only asks this node to keep an entry, which needs no view of
    // the ring: by the time a refusal reached the owner, it would have
    // answered its client, and the write would live on the owner alone.
    if (!own.is_valid() && !(own.self.has_endpoint() && is_write_copy(carrier, own.self))) {
        log::log(log_level::error,
                 boost::format("cannot serve request for id (%x): this node is unstable") % carrier.target);
        ring_.request_stabilization();
        return error_reply(chord_error::ring_unstable);
    }
    // Tested before the range, so a flagged request for a foreign target gets not_implemented and
    // not wrong_peer. A write copy let through on an invalid arc still has to pass this check and
    // the two after it.
    if (carrier.flags & carrier_flags::refuse) return error_reply(chord_error::not_implemented);
    if (!check_request_range(own, carrier)) return error_reply(chord_error::wrong_peer);
    if (!admit_range_request(own, carrier)) return error_reply(chord_error::wrong_peer);
    // Replicas keep the owner's time stamp.
    if (carrier.generation == 1) carrier.last_update = sys::high_resolution_now();
    return chord_message(std::move(carrier));
}

bool node_ref::check_request_range(const arc& own, const chord_carrier_request& carrier) const {
    // on_migrate and on_replicate set this flag, as their requests are meant for this node itself.
    if (carrier.flags & carrier_flags::skip_interval_check) return true;
    // The interval is open at the predecessor and closed at the node: with predecessor 100 and
    // node 200, target 200 is served and target 100 is not.
    if (own.is_responsible_for(carrier.target)) return true;
    log::log(log_level::error,
             boost::format("inappropriate request id (%x - %u) for this node (operating interval: ]%x;%x])") %
                 carrier.target % carrier.second_value % own.predecessor.id % own.self.id);
    // The sender's view of the ring differs from this node's: one of them
    // is behind.
    ring_.request_stabilization();
    return false;
}

bool node_ref::admit_batch(std::vector<chord_carrier_request>& carriers) const {
    const arc own = ring_.get_arc();
    const std::uint64_t now = sys::high_resolution_now();
    for (auto& carrier : carriers) {
        // The first refusal ends the loop, so carriers before it may already have a new time
        // stamp. Unlike admit_carrier, this loop tests neither the validity of the arc nor the
        // refuse flag.
        if (!check_request_range(own, carrier)) return false;
        if (!admit_range_request(own, carrier)) return false;
        if (carrier.generation == 1) carrier.last_update = now;
    }
    return true;
}

// The arc goes out as it is, valid or not, so a peer can also see that this node has lost a
// neighbour.
chord_message node_ref::on_ping() { return ring_.get_arc(); }

chord_message node_ref::on_config() { return ring_.configuration(); }

chord_message node_ref::on_predecessor_changed(const chord_request_predecessor_changed& request) {
    node_info previous;
    const auto& sender = request.node.endpoint;
    // previous receives the predecessor that was replaced; without an endpoint there was none. The
    // result picks just the log line: the sender gets ok even when the predecessor stays as it
    // was.
    if (!ring_.notified_by(request.node, previous)) {
        log::log(log_level::detailed,
                 boost::format("new predecessor notification - predecessor was already set to %s") % sender);
    } else if (!previous.has_endpoint()) {
        log::log(log_level::info, boost::format("new predecessor notification - set predecessor to %s") % sender);
    } else {
        log::log(log_level::info,
                 boost::format("new predecessor notification - changed predecessor from: %s to %s") %
                     previous.endpoint % sender);
    }
    return network::node_reply_ok{};
}

namespace {

// The answer to a question about one neighbour.
struct neighbour_question {
    node_info (node::*read)() const;
    // Both texts are boost::format strings. This one gets no argument and must hold no
    // placeholder; answer_text gets the endpoint and must hold exactly one. Otherwise the
    // formatting throws.
    const char* invalid_text;
    const char* answer_text;
};

chord_message answer_neighbour(const node& ring, const neighbour_question& question) {
    // One read serves both the test and the answer, so a neighbour dropped in between cannot go
    // out without its endpoint.
    const node_info neighbour = (ring.*question.read)();
    if (!neighbour.has_endpoint()) {
        log::log(log_level::warning, boost::format(question.invalid_text));
        return error_reply(chord_error::ring_unstable);
    }
    log::log(log_level::detailed, boost::format(question.answer_text) % neighbour.endpoint);
    return neighbour;
}

}  // namespace

chord_message node_ref::on_get_successor() {
    return answer_neighbour(ring_, {&node::successor_info, "the successor was requested but it is currently invalid",
                                    "answering successor request with %s"});
}

chord_message node_ref::on_get_predecessor() {
    return answer_neighbour(ring_,
                            {&node::predecessor_info, "the predecessor was requested but it is currently invalid",
                             "answering predecessor request with %s"});
}

chord_message node_ref::on_get_successor_of(const chord_request_get_successor_of& request) {
    arc found;
    if (const auto error = ring_.find_successor(request.id, found)) {
        log::log(log_level::debug, boost::format("could not get successor for %x: %s") % request.id % error.message());
        // A walk cut short by this node's stop: the requester asks the ring
        // it leaves again; a cancellation would read as its own system's
        // failure.
        if (ring_.stopping().raised()) return error_reply(make_error_code(chord_error::ring_unstable));
        return error_reply(error);
    }
    log::log(log_level::detailed,
             boost::format("answering successor request: %s - %x") % found.self.endpoint % request.id);
    return found;
}

chord_message node_ref::on_node_stop(const chord_request_node_stop& request) {
    const stop_words& words = ring_.words();
    // An empty word switches the command off. Without the emptiness test, a stop request with an
    // empty reason would equal the empty word and end the process.
    if (!words.crash.empty() && request.reason == words.crash) {
        log::log(log_level::warning, boost::format("crash requested. you asked for it!"));
        end_process();
    }
    if (!words.terminate.empty() && request.reason == words.terminate) {
        log::log(log_level::warning, boost::format("call to terminate requested. stand by."));
        end_process();
    }
    // The reason is text from the requester. Escaping keeps it on one log line: a newline is
    // written as \x0a.
    log::log(log_level::warning,
             boost::format("stop requested for the following reason: %s") % log::escape(request.reason));
    // ok means that the stop was taken up. A repeated request gets in_progress, and a node without
    // a stop callback answers internal_error.
    if (const auto error = ring_.stop_cluster()) return error_reply(error);
    return network::node_reply_ok{};
}

chord_message node_ref::on_closest_preceding_finger(const chord_request_closest_preceding_finger& request) {
    return ring_.closest_preceding_finger(ring_.get_arc(), request.id);
}

chord_message node_ref::on_migrate(const chord_request_migrate& request) {
    const arc own = ring_.get_arc();
    if (!own.is_valid()) {
        log::log(log_level::error,
                 boost::format("cannot process migration request from id (%x): the node is unstable") %
                     request.node.id);
        return error_reply(chord_error::ring_unstable);
    }
    // The target is this node's own identifier and the interval check is skipped, so the decision
    // falls to admit_range_request. Generation 1 makes admit_carrier replace the zero time stamp
    // with the current time.
    chord_message admitted = admit_carrier(chord_carrier_request(
        request.node, own.self.id, carrier_flags::skip_interval_check, network::node_message(request), 1, 0, 0));
    // A refusal comes back as an error reply, so the ring learns of the migration just when the
    // carrier was admitted.
    if (std::holds_alternative<chord_carrier_request>(admitted)) ring_.migrating(request.range);
    return admitted;
}

// Builds its carrier as on_migrate does, with two differences: generation 2 makes admit_carrier
// keep request.last_update, and never_replicate is set so that the request goes no further.
chord_message node_ref::on_replicate(const chord_request_replicate& request) {
    if (!ring_.get_arc().is_valid()) {
        log::log(log_level::error,
                 boost::format("cannot process replication request from id (%x): the node is unstable") %
                     request.node.id);
        return error_reply(chord_error::ring_unstable);
    }
    const arc own = ring_.get_arc();
    // A lone node can have a valid arc and pass the test above, so this case needs its own.
    if (is_alone(own)) {
        log::log(log_level::warning,
                 boost::format("received a replication request from id (%x), but the node is alone on the ring") %
                     request.node.id);
        return error_reply(chord_error::ring_unstable);
    }
    ring_.asked_to_replicate(request.node, request.range);
    // Each node asks its own successor for the ranges it holds: a copy of
    // the request down the chain would reach a node that is not the
    // requester's neighbour and must refuse it.
    return admit_carrier(chord_carrier_request(request.node, own.self.id,
                                               carrier_flags::skip_interval_check | carrier_flags::never_replicate,
                                               network::node_message(request), 2, request.last_update, 0));
}

chord_message node_ref::on_unknown_message(const chord_message& message) {
    // The visit is needed to name the alternative held; typeid of message itself would name the
    // variant type.
    const std::string name =
        std::visit([](const auto& alternative) { return sys::readable_type_name(typeid(alternative).name()); },
                   message);
    log::log(log_level::error, boost::format("unknown message of type %s received") % name);
    return error_reply(chord_error::not_implemented);
}

}  // namespace kel::chord
