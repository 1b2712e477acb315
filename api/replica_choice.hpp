// Choosing which copy of an entry a read goes to: the owner or one of the
// nodes after it that hold replicas, at random, weighted towards nodes whose
// IPv4 address is close to the node the handle connected to.
#pragma once

#include "core/id.hpp"
#include "core/node_info.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>

namespace kel::api {

// The most copies an entry has.
constexpr std::uint32_t max_replicas = 5;

// 0 when either address is IPv6; else (k + 1)^3 for k = 0 to 3 leading
// octets in common, and 625 for the same address.
std::uint32_t replica_weight(const boost::asio::ip::address& connected, const boost::asio::ip::address& candidate);

// Finds the node that owns an identifier; false when it cannot.
using owner_lookup = std::function<bool(const id& target, node_info& owner)>;
// Uniform in [0, bound), from the handle's engine. REQUIRES: bound > 0.
using random_draw = std::function<std::uint32_t(std::uint32_t bound)>;

// Looks up the owner of `target` and the nodes after it, up to
// `replication_factor` (at most max_replicas), and picks one by weight.
// False, `out` untouched, when the owner cannot be found. A single candidate
// is taken without drawing.
bool choose_replica(const id& target, std::uint32_t replication_factor, const boost::asio::ip::address& connected,
                    const owner_lookup& lookup, const random_draw& draw, node_info& out);

}  // namespace kel::api
