#include "network/protocol/batch.hpp"

#include "core/errors.hpp"
#include "network/protocol/wire/fields.hpp"

#include <new>

namespace kel::chord {

using boost::system::error_code;

// The fewest bytes a carrier can take on the wire, which bounds the count a
// body may announce: a node record (32-byte id and an IPv4 endpoint), and
// for a request the 32-byte target, a node message's tag and four
// one-byte varints; for a reply a one-byte varint and the tag.
constexpr std::size_t smallest_node_record = 32 + 1 + 4 + 2;
constexpr std::size_t smallest_encoding(const chord_carrier_request*) { return smallest_node_record + 32 + 5; }
constexpr std::size_t smallest_encoding(const chord_carrier_reply*) { return smallest_node_record + 2; }

namespace {

template <typename Carrier>
error_code unmarshal_carriers(slice body, std::vector<Carrier>& carriers) {
    carriers.clear();
    if (body.data() == nullptr || body.empty()) {
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
    serialization::input_window in(body.data(), body.size());
    if (auto error = serialization::unmarshal_field(in, carriers)) {
        carriers.clear();
        return error;
    }
    return {};
}

template <typename Carrier>
error_code marshal_carriers(const std::vector<Carrier>& carriers, buffer<scalable_allocator>& destination) {
    const auto out_of_memory = out_of_memory_error();
    try {
        const serialization::marshal_size size = serialization::field_size(carriers);
        buffer<scalable_allocator> scratch;
        if (size.bytes > 0 && scratch.allocate(size.bytes) == nullptr) return out_of_memory;
        serialization::gather_list pieces;
        pieces.reserve(size.pieces);
        serialization::scratch_window window(scratch.data(), scratch.size());
        serialization::marshal_field(pieces, window, carriers);
        if (auto error = destination.reallocate(pieces.byte_count())) return error;
        serialization::gather_pieces(pieces, destination.data());
        return {};
    } catch (const std::bad_alloc&) {
        return out_of_memory;
    }
}

}  // namespace

error_code unmarshal_batch(slice body, std::vector<chord_carrier_request>& carriers) {
    return unmarshal_carriers(body, carriers);
}

error_code unmarshal_batch(slice body, std::vector<chord_carrier_reply>& carriers) {
    return unmarshal_carriers(body, carriers);
}

error_code marshal_batch(const std::vector<chord_carrier_request>& carriers, buffer<scalable_allocator>& destination) {
    return marshal_carriers(carriers, destination);
}

error_code marshal_batch(const std::vector<chord_carrier_reply>& carriers, buffer<scalable_allocator>& destination) {
    return marshal_carriers(carriers, destination);
}

}  // namespace kel::chord
