/*
 * Checks a requested range against the payload, then returns a view into its memory without
 * copying.
 */
#include "core/payload_chunk.hpp"

#include "core/errors.hpp"

#include <algorithm>

namespace kel::network {

boost::asio::mutable_buffer next_payload_chunk(const shared_buffer& payload, std::uint64_t offset,
                                               std::uint64_t total, boost::system::error_code& error) {
    // Refusing an offset past the total first keeps the subtraction below from wrapping around.
    if (!payload || offset > total || total > payload->size()) {
        error = make_error_code(serialization_error::inconsistent_result);
        return {};
    }
    error.clear();
    const std::uint64_t length = std::min(total - offset, max_payload_chunk);
    return boost::asio::mutable_buffer(payload->data() + offset, static_cast<std::size_t>(length));
}

}  // namespace kel::network
