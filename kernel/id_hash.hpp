// The hash of an entry identifier used by the node's hash tables: cheap, and
// spread enough because identifiers are Keccak digests already.
#pragma once

#include "core/id.hpp"

#include <cstddef>
#include <cstdint>

namespace kel::kernel {

// lo32(w0) ^ (lo32(w1) + 0x9E3779B9) ^ (lo32(w2) + 0x3C6EF372) ^ (lo32(w3) + 0xDAA66D2B),
// each addition modulo 2^32.
inline std::uint32_t hash_id(const id& key) noexcept {
    const auto lo = [](std::uint64_t word) { return static_cast<std::uint32_t>(word); };
    return lo(key.w0) ^ (lo(key.w1) + 0x9E3779B9u) ^ (lo(key.w2) + 0x3C6EF372u) ^ (lo(key.w3) + 0xDAA66D2Bu);
}

// Fits std::unordered_map (operator()) and tbb::concurrent_hash_map (hash, equal).
struct id_hash {
    std::size_t operator()(const id& key) const noexcept { return hash_id(key); }
    static std::size_t hash(const id& key) noexcept { return hash_id(key); }
    // Inline: the tables compare on every probe.
    static bool equal(const id& a, const id& b) noexcept {
        return a.w0 == b.w0 && a.w1 == b.w1 && a.w2 == b.w2 && a.w3 == b.w3;
    }
};

// The same equality for std::unordered_map.
struct id_equal {
    bool operator()(const id& a, const id& b) const noexcept { return id_hash::equal(a, b); }
};

}  // namespace kel::kernel
