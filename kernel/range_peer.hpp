// kel::kernel::range_peer, what the migrator and the replicator ask of the
// peer they exchange a range with; kel::kernel::ring_peer asks it over the
// ring node's connections.
//
// Every call is synchronous on the worker's thread and returns the
// exchange's error, the peer's refusal, or success.
#pragma once

#include "chord/arc.hpp"
#include "chord/peer_queries.hpp"

#include <cstddef>

namespace kel::kernel {

using chord::metadata_map;
using chord::peer_metadata;

// A batch of entries carried in one exchange, moved or fetched, ends at
// keys_per_entry_batch entries or about bytes_per_entry_batch content bytes,
// so that it stays far within a frame.
constexpr std::size_t keys_per_entry_batch = 128;
constexpr std::size_t bytes_per_entry_batch = std::size_t{4} << 20;

// What a listing asks of a peer: the range as it holds it current, or, to
// settle a part that no holder holds current, what it holds there
// (chord::arrival_source).
enum class listing { current, settling };

class range_peer {
public:
    virtual ~range_peer() = default;

    // The peer answers, and its own and successor endpoints are set.
    virtual boost::system::error_code ping(const node_info& peer) = 0;
    // As ping, with the arc the peer reports.
    virtual boost::system::error_code arc_of(const node_info& peer, chord::arc& reported) = 0;
    // This node.
    virtual node_info self() const = 0;
    // The peer's unexpired keys of `range`, ascending. A peer that does
    // not hold the range current refuses a current listing with "ring
    // unstable", and one that is still pulling the range from a current
    // holder refuses a settling one too.
    virtual boost::system::error_code list_range(const node_info& peer, const chord::interval& range,
                                                 std::vector<id>& ids, listing kind) = 0;
    // What the peer tells about `keys` at `now` (chord::query_remote_metadata).
    virtual peer_metadata describe(const node_info& peer, const std::vector<id>& keys, std::uint64_t now) = 0;
    // In one exchange, the peer's copies of `keys` at `now`, each key's
    // answer in order (chord::get_remote_entries).
    virtual boost::system::error_code fetch_all(const node_info& peer, const std::vector<id>& keys, std::uint64_t now,
                                                std::vector<chord::fetched_entry>& fetched) = 0;
    // In one exchange, the peer stores each of `entries` as it stands unless
    // it holds a copy at least as new (success either way); `outcomes` gets
    // its answer to each, in order (chord::move_entries).
    virtual boost::system::error_code move_all(const node_info& peer, const std::vector<chord::moved_entry>& entries,
                                               std::vector<boost::system::error_code>& outcomes) = 0;
    // The arc of the node responsible for `key`, as the ring's lookup finds it.
    virtual boost::system::error_code owner_of(const id& key, chord::arc& owner) = 0;
};

// REQUIRES: `owner` (the ring node) outlives the peer.
class ring_peer final : public range_peer {
public:
    explicit ring_peer(chord::exchange_owner& owner) : owner_(owner) {}

    boost::system::error_code ping(const node_info& peer) override {
        chord::arc reported;
        return arc_of(peer, reported);
    }
    boost::system::error_code arc_of(const node_info& peer, chord::arc& reported) override {
        return chord::ping_peer(owner_, peer, reported);
    }
    node_info self() const override { return owner_.own_info(); }
    // A peer refuses to list more keys than one reply holds ("message too
    // long"): the range is then listed in halves, each halved again as needed.
    boost::system::error_code list_range(const node_info& peer, const chord::interval& range,
                                         std::vector<id>& ids, listing kind) override {
        ids.clear();
        return list_in_parts(peer, range, ids, kind == listing::settling, 0);
    }
    peer_metadata describe(const node_info& peer, const std::vector<id>& keys, std::uint64_t now) override {
        return chord::query_remote_metadata(owner_, peer, keys, now);
    }
    boost::system::error_code fetch_all(const node_info& peer, const std::vector<id>& keys, std::uint64_t now,
                                        std::vector<chord::fetched_entry>& fetched) override {
        return chord::get_remote_entries(owner_, peer, keys, now, fetched);
    }
    boost::system::error_code move_all(const node_info& peer, const std::vector<chord::moved_entry>& entries,
                                       std::vector<boost::system::error_code>& outcomes) override {
        return chord::move_entries(owner_, peer, entries, outcomes);
    }
    boost::system::error_code owner_of(const id& key, chord::arc& owner) override {
        // The own node answers in process, through its lookup.
        return chord::request_reply(owner_, owner_.own_info(), chord::chord_request_get_successor_of{key}, owner);
    }

private:
    boost::system::error_code list_in_parts(const node_info& peer, const chord::interval& range, std::vector<id>& ids,
                                            bool settling, unsigned depth) {
        std::vector<id> part;
        const boost::system::error_code error = chord::query_remote_range(owner_, peer, range, part, settling);
        const bool too_long = error == boost::system::errc::make_error_code(boost::system::errc::message_size);
        // 2^256 keys never make a reply too long after 200 halvings.
        if (!too_long || depth >= 200) {
            if (!error) ids.insert(ids.end(), part.begin(), part.end());
            return error;
        }
        const id length = range.end - range.begin;
        const id middle = length == id{} ? range.begin + id::power_of_two(255) : range.begin + shifted_right(length, 1);
        if (const auto first = list_in_parts(peer, {range.begin, middle}, ids, settling, depth + 1)) return first;
        return list_in_parts(peer, {middle, range.end}, ids, settling, depth + 1);
    }

    chord::exchange_owner& owner_;
};

}  // namespace kel::kernel
