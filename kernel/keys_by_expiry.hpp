// kel::kernel::keys_by_expiry, the container of the indexes that hold
// identifiers by expiry (expiry_index.hpp, record_index.hpp): each element
// is found by its key and taken out in expiry order, earliest first.
// Not thread-safe: its owner guards it.
#pragma once

#include "core/id.hpp"

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>

namespace kel::kernel {

// The two orders of a keys_by_expiry container.
struct by_expiry {};
struct by_key {};

// `Element` has the members `std::uint64_t expiry` and `id key`; several
// elements may share an expiry, one element a key.
template <typename Element>
using keys_by_expiry = boost::multi_index_container<
    Element,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_expiry>,
                                               boost::multi_index::member<Element, std::uint64_t, &Element::expiry>>,
        boost::multi_index::ordered_unique<boost::multi_index::tag<by_key>,
                                           boost::multi_index::member<Element, id, &Element::key>>>>;

}  // namespace kel::kernel
