/*
 * Picks the node a read goes to. The owner is looked up first and further candidates by asking for
 * the identifier just past the last one found; each is then weighed by address and a single draw
 * selects among them. The lookup and the draw come from the caller, so nothing here touches the
 * network or holds state.
 */
#include "api/replica_choice.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace kel::api {

std::uint32_t replica_weight(const boost::asio::ip::address& connected, const boost::asio::ip::address& candidate) {
    if (!connected.is_v4() || !candidate.is_v4()) return 0;
    const auto a = connected.to_v4().to_bytes();
    const auto b = candidate.to_v4().to_bytes();
    std::uint32_t common = 0;
    while (common < 4 && a[common] == b[common]) ++common;
    if (common == 4) return 625;
    const std::uint32_t base = common + 1;
    return base * base * base;
}

bool choose_replica(const id& target, std::uint32_t replication_factor, const boost::asio::ip::address& connected,
                    const owner_lookup& lookup, const random_draw& draw, node_info& out) {
    // A factor of 0 still yields the owner, which is looked up before this bound is used.
    const std::uint32_t wanted = std::min(replication_factor, max_replicas);
    std::array<node_info, max_replicas> candidates;
    if (!lookup(target, candidates[0])) return false;
    std::uint32_t found = 1;
    while (found < wanted && lookup(candidates[found - 1].id + id{1, 0, 0, 0}, candidates[found])) ++found;
    if (found == 1) {
        out = candidates[0];
        return true;
    }

    std::array<std::uint32_t, max_replicas> weights{};
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < found; ++i) {
        weights[i] = replica_weight(connected, candidates[i].endpoint.address());
        total += weights[i];
    }
    if (total == 0) {
        // Without weights the owner is taken; the engine advances all the same.
        draw(std::numeric_limits<std::uint32_t>::max());
        out = candidates[0];
        return true;
    }
    // The weights lie end to end on [0, total). With 625, 64 and 8 the total is 697; a draw of 650
    // is past the first, and 650 - 625 = 25 falls under 64, so the second is picked.
    std::uint32_t r = draw(total);
    std::uint32_t pick = 0;
    for (std::uint32_t i = 0; i < found; ++i) {
        if (r < weights[i]) {
            pick = i;
            break;
        }
        r -= weights[i];
    }
    out = candidates[pick];
    return true;
}

}  // namespace kel::api
