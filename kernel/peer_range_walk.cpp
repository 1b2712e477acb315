#include "kernel/peer_range_walk.hpp"

#include "kernel/range_selection.hpp"

#include <algorithm>

namespace kel::kernel {
namespace {

constexpr unsigned max_growth_bits = 4;   // a piece is at most 16 times wider than the last
constexpr unsigned first_piece_bits = 8;  // the first piece is 1/256 of the range
const id widest{~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}};

// floor(log2(larger / smaller)); REQUIRES: 0 < smaller <= larger.
unsigned doublings_between(std::size_t smaller, std::size_t larger) {
    unsigned doublings = 0;
    while (larger / 2 >= smaller) {
        larger /= 2;
        ++doublings;
    }
    return doublings;
}

// The width of the next piece, after one of `width` listed `listed` keys.
id next_width(const id& width, std::size_t listed) {
    if (listed > 2 * keys_per_comparison) {
        const id narrower = shifted_right(width, doublings_between(keys_per_comparison, listed));
        // 0 only after a peer listed more ids than the piece holds: a piece
        // ]a, a] would be the whole ring.
        return narrower == id{} ? id{1, 0, 0, 0} : narrower;
    }
    if (listed >= keys_per_comparison / 2) return width;
    const unsigned bits =
        listed == 0 ? max_growth_bits : std::min(max_growth_bits, doublings_between(listed, keys_per_comparison));
    const id wider = shifted_left(width, bits);
    return shifted_right(wider, bits) == width ? wider : widest;
}

}  // namespace

boost::system::error_code walk_peer_range(range_peer& peers, const node_info& peer, const chord::interval& range,
                                          const listed_piece_visitor& visit, listing kind) {
    // A range whose end is its beginning is the whole ring.
    const id length = range.end - range.begin;
    id width = length == id{} ? id::power_of_two(256 - first_piece_bits) : shifted_right(length, first_piece_bits);
    if (width == id{}) width = length;
    std::vector<id> piece;
    for (id from = range.begin;;) {
        const id left = range.end - from;  // 0 at the start of a whole ring only
        const bool last = left != id{} && !(width < left);
        const id to = last ? range.end : from + width;
        if (const auto error = peers.list_range(peer, {from, to}, piece, kind)) return error;
        if (!piece.empty() && !visit(piece)) return {};
        if (last) return {};
        from = to;
        width = next_width(width, piece.size());
    }
}

}  // namespace kel::kernel
