// Chain replication of writes: which carrier requests a node copies to its
// successor, and what the copy (the replica) looks like.
//
// With replication factor F a write runs on its owner (generation 1) and on
// at most F - 1 following nodes (generations 2 to F): each node that runs a
// replicable request sends its replica to its successor, until the
// generation reaches F or the next node would be the one that first served
// the request.
//
// Pure functions of their arguments (the decisions log); any thread.
#pragma once

#include "chord/arc.hpp"
#include "config/configuration.hpp"
#include "network/client/reply_result.hpp"
#include "network/protocol/messages.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <vector>

namespace kel::chord {

// True when `carrier` is a write (get_remove, put, update, move, get_update,
// compare_and_swap, remove, remove_if, expires_at) or a range replication
// request, without flag 0x8, and its generation is below the replication
// factor.
bool is_replicable(const config::configuration& configuration, const chord_carrier_request& carrier);

// is_replicable, and the chain can go on from this node: false on a node
// alone on its ring (logged at detailed "replication aborted as the node is
// alone") and when the successor is the node that first served the request
// (warning "replication of generation %u aborted as the ring is too small"
// with the generation the replica would have). `own` is a copy of the arc.
bool can_replicate(const config::configuration& configuration, const arc& own, const chord_carrier_request& carrier);

// The copy for the successor: flags 0x2, 0x4 and 0x10 added, generation
// plus one, and this node (own.self) as sender of a request straight from a
// client, so that every hop names the node that first served it. Byte views
// point where the source's do.
chord_carrier_request make_replica_request(const arc& own, const chord_carrier_request& source);

// Whether `carrier` looks like the copy of a write that make_replica_request
// made: generation above 1, flags 0x2, 0x4 and 0x10, a sender with an
// endpoint other than `self`, and an entry write (no range request).
bool is_write_copy(const chord_carrier_request& carrier, const node_info& self);

// Whether `carrier` is a put's copy from the node before in the chain, as
// the kernel tells one (generation above 1, flag 0x4).
bool is_put_copy(const chord_carrier_request& carrier);
// A put's copy carried as an update's. The two run alike on a copy holder
// (the copy takes the place of what it holds), but for the mark of a
// version that replaced nothing, which an update's copy never takes.
chord_carrier_request as_update_copy(const chord_carrier_request& put_copy);

// Whether `reply`, this node's answer to `carrier`, tells that the write
// changed nothing here: an error, or a compare-and-swap answered with a
// previous content other than its comparand (compression marks compared as
// the entry cache compares them). Its replica must not run: a successor
// whose copy still holds the comparand would swap it.
bool changed_nothing(const chord_carrier_request& carrier, const chord_carrier_reply& reply);

// The replicas of the requests of a batch that can_replicate accepts, in
// batch order; empty when nothing of the batch is replicated.
std::vector<chord_carrier_request> make_replica_batch(const config::configuration& configuration, const arc& own,
                                                      const std::vector<chord_carrier_request>& carriers);

// How long a node waits for its successor's answer to a replica before it
// answers its own requester: half the request time-out, at least a second,
// so that the answer reaches a client that waits the request time-out even
// when a node down the chain never answers; and at most a ring question's
// time limit (ring_exchange.hpp): a successor that answers neither is
// frozen or gone, and the client is not held meanwhile. The copy still
// reaches a successor that was only slow.
std::chrono::milliseconds replica_wait(const config::configuration& configuration);

// The failure that the successor's answer to a replica reports: the
// exchange's error, the code of an error reply or of a carrier reply that
// carries an error; chord error 4 for an answer of another type.
boost::system::error_code replica_failure(const network::reply_result& outcome);

}  // namespace kel::chord
