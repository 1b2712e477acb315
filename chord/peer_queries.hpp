// The questions that range migration and replication ask a peer node about
// its entries: kernel requests carried to the peer, one range or one batch
// of keys at a time, and the readers of their answers.
//
// Every exchange is synchronous on the calling thread, holds no lock while it
// waits and ends at once with operation_aborted when the asking node stops.
#pragma once

#include "chord/ring_exchange.hpp"
#include "core/id.hpp"
#include "core/interval.hpp"
#include "core/node_info.hpp"
#include "core/slice.hpp"
#include "network/protocol/entry.hpp"
#include "network/protocol/messages.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace kel::chord {

using metadata_map = std::map<id, network::entry_metadata>;

// The reply carried back from a peer; its byte views point into `frame`.
struct carried_reply {
    boost::system::error_code error;
    network::node_message reply;
    shared_buffer frame;
};

// Sends `request` to `peer` in a carrier addressed to `target` with
// `sender` (empty by default), generation 1 and `time` as the request time.
carried_reply request_carried(exchange_owner& owner, const node_info& peer, const id& target, std::uint64_t flags,
                              network::node_message request, std::uint64_t time, const node_info& sender = {});

// A content reply gives its bytes; an error reply its error; anything else
// chord error 4.
boost::system::error_code check_content_reply(const network::node_message& reply, slice& content);
// An ok reply is success; an error reply gives its error; anything else
// chord error 4.
boost::system::error_code check_ok_reply(const network::node_message& reply);

// The replies to a batch of carried requests, in their order; their byte
// views point into `frame`.
struct carried_batch {
    std::vector<chord_carrier_reply> replies;
    shared_buffer frame;
};

// Sends `requests` to `peer` as one batch. The error is the exchange's or
// the peer's refusal of the whole batch; chord error 4 when the reply does
// not hold one reply per request.
boost::system::error_code request_carried_batch(exchange_owner& owner, const node_info& peer,
                                                const std::vector<chord_carrier_request>& requests,
                                                carried_batch& result);

// What a peer told about a list of keys: the metadata of the keys it
// described, and the keys it could not be asked about or whose answer could
// not be read. A key the peer answered "not found" is in neither: the peer
// lacks it.
struct peer_metadata {
    metadata_map described;
    std::set<id> undescribed;
};

// Asks `peer` for the metadata of each key of `keys` at time `now`, one
// request per key, keys_per_metadata_batch requests per batch. A long list
// is walked in contiguous slices by up to max_describing_threads threads at
// once, so that a pull of thousands of keys does not wait on one round trip
// at a time. An exchange failure or trailing bytes end a slice's walk: its
// keys from there on are undescribed.
constexpr std::ptrdiff_t keys_per_metadata_batch = 256;
constexpr std::size_t keys_per_describing_thread = 256;
constexpr std::size_t max_describing_threads = 8;
peer_metadata query_remote_metadata(exchange_owner& owner, const node_info& peer, const std::vector<id>& keys,
                                    std::uint64_t now);

// Whether `peer` holds an unexpired entry `key`, its own or a copy, at
// time `now`: `holds` is false after "not found". Any other refusal, or the
// exchange's failure, is the error.
boost::system::error_code query_remote_holding(exchange_owner& owner, const node_info& peer, const id& key,
                                               std::uint64_t now, bool& holds);

// The identifiers of the peer's unexpired entries in `range`, ascending.
// Network error 4 for bytes after the list. A peer lists only a range it
// holds current (holdings.hpp), unless the listing is `settling` a part no
// holder holds current: the carrier then names this node as its sender.
boost::system::error_code query_remote_range(exchange_owner& owner, const node_info& peer, const interval& range,
                                             std::vector<id>& ids, bool settling = false);

// One key's answer in a batch of fetches: the peer's refusal, or its entry.
struct fetched_entry {
    boost::system::error_code error;
    network::entry_record entry;
};

// The peer's own copies of `keys`, content and metadata, fetched at time
// `now` in one batch: its entries or its replicas of a predecessor's (no
// ownership check). `fetched` gets each key's answer, in order; the error is
// the exchange's or the refusal of the whole batch.
boost::system::error_code get_remote_entries(exchange_owner& owner, const node_info& peer, const std::vector<id>& keys,
                                             std::uint64_t now, std::vector<fetched_entry>& fetched);

// The peer's own copy of `key`, as get_remote_entries fetches it, in one
// carried request: a question about one entry, answered within the time
// limit of one step (ring_exchange.hpp). The error is the exchange's.
boost::system::error_code get_remote_entry(exchange_owner& owner, const node_info& peer, const id& key,
                                           std::uint64_t now, fetched_entry& fetched);

// Hands each entry of `entries` over to `peer` in one batch; the peer
// stores each with its metadata as it stands unless it holds a copy at
// least as new. `outcomes` gets the peer's answer to each entry, in order;
// the error is the exchange's or the refusal of the whole batch.
using moved_entry = std::pair<id, network::entry_record>;
boost::system::error_code move_entries(exchange_owner& owner, const node_info& peer,
                                       const std::vector<moved_entry>& entries,
                                       std::vector<boost::system::error_code>& outcomes);

// Pings `peer`: success only when it answers an arc whose own and successor
// endpoints are both set; `reported` is that arc.
boost::system::error_code ping_peer(exchange_owner& owner, const node_info& peer, arc& reported);

}  // namespace kel::chord
