/*
 * Turns whole records into flat byte buffers and back, with one shared path in each direction. The
 * marshal functions go through marshal_record, which first encodes the value into a gather list
 * over a scratch buffer and then copies the pieces together into the destination. The unmarshal
 * functions hand their window straight to unmarshal_field, where the type of the record selects
 * the decoding.
 */
#include "network/protocol/records.hpp"

#include "core/errors.hpp"
#include "network/protocol/wire/fields.hpp"

#include <new>

namespace kel::serialization {

namespace {

// Encodes `value` into the pieces over `scratch`, sized from its estimate.
template <typename T>
error_code marshal_pieces(const T& value, gather_list& pieces, buffer<scalable_allocator>& scratch) {
    const marshal_size size = field_size(value);
    if (auto ec = scratch.reallocate(size.bytes)) return ec;
    try {
        // Reserving may throw, while callers expect a shortage of memory as an error code, so the
        // exception is turned into one here.
        pieces.reserve(size.pieces);
    } catch (const std::bad_alloc&) {
        return out_of_memory_error();
    }
    // The window covers just the bytes reserved above, so the estimate has to be an upper bound of
    // what marshal_field writes.
    scratch_window window(scratch.data(), scratch.size());
    marshal_field(pieces, window, value);
    return {};
}

template <typename T>
error_code marshal_record(const T& value, buffer<scalable_allocator>& destination) {
    gather_list pieces;
    buffer<scalable_allocator> scratch;
    if (auto ec = marshal_pieces(value, pieces, scratch)) return ec;
    // The destination gets the real length, not the estimate: metadata without an alias reserves
    // 61 scratch bytes but can encode to 8. `scratch` has to live until the copy below is done, as
    // the pieces may point into it.
    if (auto ec = destination.reallocate(pieces.byte_count())) return ec;
    gather_pieces(pieces, destination.data());
    return {};
}

}  // namespace

error_code marshal_entry_record(const network::entry_record& record,
                                buffer<scalable_allocator>& destination) {
    return marshal_record(record, destination);
}

error_code marshal_entry_metadata(const network::entry_metadata& metadata,
                                  buffer<scalable_allocator>& destination) {
    return marshal_record(metadata, destination);
}

error_code marshal_node_status(const node_status& status, buffer<scalable_allocator>& destination) {
    return marshal_record(status, destination);
}

error_code marshal_id_list(const std::vector<id>& ids, buffer<scalable_allocator>& destination) {
    return marshal_record(ids, destination);
}

error_code marshal_alias_list(const std::vector<std::string>& aliases,
                              buffer<scalable_allocator>& destination) {
    return marshal_record(aliases, destination);
}

error_code store_entry_metadata(const network::entry_metadata& metadata, const store_callback& store) {
    buffer<scalable_allocator> bytes;
    // When encoding fails, `store` is not called, so an error returned from here can stem from
    // either step.
    if (auto ec = marshal_record(metadata, bytes)) return ec;
    return store(bytes.data(), bytes.size());
}

error_code unmarshal_entry_record(input_window& in, network::entry_record& record) {
    return unmarshal_field(in, record);
}

error_code unmarshal_entry_metadata(input_window& in, network::entry_metadata& metadata) {
    return unmarshal_field(in, metadata);
}

error_code unmarshal_node_status(input_window& in, node_status& status) {
    return unmarshal_field(in, status);
}

error_code unmarshal_id_list(input_window& in, std::vector<id>& ids) { return unmarshal_field(in, ids); }

error_code unmarshal_alias_list(input_window& in, std::vector<std::string>& aliases) {
    return unmarshal_field(in, aliases);
}

}  // namespace kel::serialization
