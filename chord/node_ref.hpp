// kel::chord::node_ref, the ring-request stage of a node's request pipeline.
//
// Every message a node receives passes this stage first. It answers the ring
// requests itself from the ring node's state (ping, configuration,
// predecessor, successor, fingers, notify, node stop), admits or refuses
// carrier requests, turns a neighbour's migration and replication requests
// into carrier requests, and refuses the replies that no node expects. What
// it passes on unchanged (an admitted carrier or batch request, an error
// reply, a carrier or batch reply) is for the kernel stage or goes back to
// the sender as it is.
//
// Stateless between messages; runs on the thread that processes the
// message and reads the ring node only through its locked accessors.
#pragma once

#include "chord/node.hpp"
#include "network/protocol/messages.hpp"

#include <vector>

namespace kel::chord {

class node_ref {
public:
    explicit node_ref(node& ring) : ring_(ring) {}

    // The answer to `message`, or the message itself when the next stage is
    // to handle it. Never fails: a refusal is an error reply.
    chord_message process(chord_message message);

    // Admission of one carrier request, in this order: an invalid arc is
    // chord error 1, flag 0x1 chord error 6, a target outside the node's
    // interval (without flag 0x2) chord error 2, a carried range request from
    // a peer that is not a neighbour that may own its range chord error 2.
    // An admitted request of generation 1 is stamped with the current time.
    chord_message admit_carrier(chord_carrier_request carrier);

    // True when the request has flag 0x2 or `own`, the node's arc read at
    // admission, serves its target; otherwise logs the refusal and returns
    // false. One read of the arc serves a whole batch.
    bool check_request_range(const arc& own, const chord_carrier_request& carrier) const;

    // Admission of the requests of a batch: the range check applies, and a
    // carried range request must come from a neighbour that may own its
    // range, as for a single carrier; either refuses the whole batch
    // (false). Requests of generation 1 are stamped with one reading of the
    // clock.
    bool admit_batch(std::vector<chord_carrier_request>& carriers) const;

private:
    friend struct ring_request_visitor;

    chord_message on_ping();
    chord_message on_config();
    chord_message on_predecessor_changed(const chord_request_predecessor_changed& request);
    chord_message on_get_successor();
    chord_message on_get_predecessor();
    chord_message on_get_successor_of(const chord_request_get_successor_of& request);
    chord_message on_node_stop(const chord_request_node_stop& request);
    chord_message on_closest_preceding_finger(const chord_request_closest_preceding_finger& request);
    chord_message on_migrate(const chord_request_migrate& request);
    chord_message on_replicate(const chord_request_replicate& request);
    chord_message on_unknown_message(const chord_message& message);

    node& ring_;
};

// Whether `requester` (identifier and a set endpoint) is the predecessor or
// the successor of `own`, other than the node itself, and `range` ends at the
// requester and lies outside ]own.predecessor; own.self], that is between
// the node and the requester: the range the requester may own.
bool may_own_range(const arc& own, const node_info& requester, const interval& range);

}  // namespace kel::chord
