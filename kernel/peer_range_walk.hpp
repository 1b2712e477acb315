// Walking a peer's keys of a range a piece at a time: what a pull or a
// migration check holds of the peer's listing stays near
// keys_per_comparison keys, whatever the peer holds in the range. A
// persistent peer lists the removal records it keeps for a day too, and a
// listing of the whole range held them all at once on every pass.
#pragma once

#include "kernel/range_peer.hpp"

#include <functional>
#include <vector>

namespace kel::kernel {

// Keys fall evenly on the ring (they are digests): each piece's width is
// set from the previous piece's count to hold about keys_per_comparison
// keys. The first piece is 1/256 of the range, as a day's removal records
// can make a range millions of keys; a piece grows up to 16-fold, so a
// small range still takes only a few listings.
//
// `visit` is given each piece's keys that are not empty, in the peer's
// order, the pieces in the range's order from its beginning; it ends the
// walk by returning false. Returns the first failed listing's error, after
// the pieces before it. Each piece is listed as `kind` says.
using listed_piece_visitor = std::function<bool(const std::vector<id>& piece)>;
boost::system::error_code walk_peer_range(range_peer& peers, const node_info& peer, const chord::interval& range,
                                          const listed_piece_visitor& visit, listing kind = listing::current);

}  // namespace kel::kernel
