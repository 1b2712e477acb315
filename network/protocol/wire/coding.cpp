/*
 * Turns single values into wire bytes and back. Writers put freshly encoded bytes into the scratch
 * window and add them to the gather list, while byte views are added by reference. Readers check
 * the bytes left, assign the result and advance the input window. Composite values are built from
 * the simpler functions here, so the writer and reader of a type have to take matching steps in
 * the same order. When a later step of a composite read fails, the window stays past the earlier
 * ones.
 */
#include "network/protocol/wire/coding.hpp"

#include "core/errors.hpp"

#include <boost/asio/error.hpp>

#include <array>
#include <new>

namespace kel::serialization {

namespace {

// Little-endian fixed-width integers.
template <typename T>
void store_le(std::uint8_t* destination, T value) {
    // Shifting gives the same byte order on any host: 2836 (0x0B14) is stored as 14 0B.
    for (std::size_t i = 0; i < sizeof(T); ++i) destination[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <typename T>
T load_le(const std::uint8_t* source) {
    T value = 0;
    // Each byte is widened to T before the shift, since shifting a promoted int by 32 or more
    // would be undefined.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(source[i]) << (8 * i));
    return value;
}

template <typename T>
void marshal_fixed(gather_list& out, scratch_window& scratch, T value) {
    std::uint8_t bytes[sizeof(T)];
    // The local array is gone once this returns, so its bytes go through scratch instead of being
    // referenced by the list.
    store_le(bytes, value);
    append_scratch(out, scratch, bytes, sizeof(T));
}

template <typename T>
error_code unmarshal_fixed(input_window& in, T& value) {
    if (in.remaining < sizeof(T)) return truncated_input_error();
    value = load_le<T>(in.cursor);
    in.skip(sizeof(T));
    return {};
}

// Reads an LEB128 number of at most `max_bytes` bytes in T's arithmetic.
template <typename T>
error_code unmarshal_varint(input_window& in, T& value, std::size_t max_bytes) {
    const std::size_t limit = std::min(in.remaining, max_bytes);
    T result = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        const std::uint8_t byte = in.cursor[i];
        // Seven payload bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. In
        // the last permitted byte, bits shifted past T's width fall away, so a fifth byte of 7F
        // adds only its low four bits to a 32-bit value.
        result |= static_cast<T>(static_cast<T>(byte & 0x7F) << (7 * i));
        if ((byte & 0x80) == 0) {
            // The value and the window change only once the last byte is found, so an unfinished
            // varint has no effect.
            value = result;
            in.skip(i + 1);
            return {};
        }
    }
    return truncated_input_error();
}

}  // namespace

const error_category_table& wire_error_categories() {
    // The position in this table is the number sent on the wire, so reordering entries would
    // change the meaning of codes exchanged with peers.
    static const error_category_table table = {
        &boost::system::generic_category(),
        &boost::system::system_category(),
        &boost::system::system_category(),
        &boost::system::system_category(),
        &boost::asio::error::get_misc_category(),
        &network_category(),
        &chord_category(),
        &kernel_category(),
        &persistence_category(),
        &serialization_category(),
    };
    return table;
}

std::size_t encode_varint64(std::uint8_t* destination, std::uint64_t value) {
    std::size_t n = 0;
    while (value >= 0x80) {
        // The cast keeps the low eight bits, and the set top bit tells the reader that more
        // follows. 300 yields AC here, then 300 >> 7 = 2 ends the loop and is written as 02.
        destination[n++] = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    destination[n++] = static_cast<std::uint8_t>(value);
    return n;
}

void marshal_uint8(gather_list& out, scratch_window& scratch, std::uint8_t value) {
    append_scratch(out, scratch, &value, 1);
}

void marshal_bool(gather_list& out, scratch_window& scratch, bool value) {
    marshal_uint8(out, scratch, value ? 1 : 0);
}

void marshal_uint16(gather_list& out, scratch_window& scratch, std::uint16_t value) {
    marshal_fixed(out, scratch, value);
}

void marshal_varint32(gather_list& out, scratch_window& scratch, std::uint32_t value) {
    marshal_varint64(out, scratch, value);
}

void marshal_varint64(gather_list& out, scratch_window& scratch, std::uint64_t value) {
    std::uint8_t bytes[max_varint64_size];
    append_scratch(out, scratch, bytes, encode_varint64(bytes, value));
}

error_code unmarshal_uint8(input_window& in, std::uint8_t& value) { return unmarshal_fixed(in, value); }

error_code unmarshal_bool(input_window& in, bool& value) {
    std::uint8_t byte = 0;
    if (auto ec = unmarshal_uint8(in, byte)) return ec;
    value = byte != 0;
    return {};
}

error_code unmarshal_uint16(input_window& in, std::uint16_t& value) { return unmarshal_fixed(in, value); }
error_code unmarshal_uint32(input_window& in, std::uint32_t& value) { return unmarshal_fixed(in, value); }
error_code unmarshal_uint64(input_window& in, std::uint64_t& value) { return unmarshal_fixed(in, value); }

error_code unmarshal_varint32(input_window& in, std::uint32_t& value) {
    return unmarshal_varint(in, value, max_varint32_size);
}

error_code unmarshal_varint64(input_window& in, std::uint64_t& value) {
    return unmarshal_varint(in, value, max_varint64_size);
}

void marshal_duration(gather_list& out, scratch_window& scratch, std::chrono::microseconds value) {
    // Two's complement keeps a negative duration intact through the varint.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(value).count();
    // The conversion to milliseconds truncates towards zero, so 1500 us is sent as 1. A value of
    // -1 ms becomes 2^64 - 1 and takes all ten bytes.
    marshal_varint64(out, scratch, static_cast<std::uint64_t>(milliseconds));
}

error_code unmarshal_duration(input_window& in, std::chrono::microseconds& value) {
    // For -1 ms the varint holds 2^64 - 1; times 1000 this wraps to 2^64 - 1000, which the signed
    // cast turns into -1000 us.
    std::uint64_t milliseconds = 0;
    if (auto ec = unmarshal_varint64(in, milliseconds)) return ec;
    // Unsigned arithmetic: a peer's huge value wraps instead of overflowing.
    value = std::chrono::microseconds(static_cast<std::int64_t>(milliseconds * 1000));
    return {};
}

void marshal_id(gather_list& out, scratch_window& scratch, const id& value) {
    std::uint8_t bytes[id_size];
    const std::uint64_t words[] = {value.w0, value.w1, value.w2, value.w3};
    for (std::size_t i = 0; i < 4; ++i) store_le(bytes + 8 * i, words[i]);
    append_scratch(out, scratch, bytes, id_size);
}

error_code unmarshal_id(input_window& in, id& value) {
    // One check covers all four loads, so a short identifier leaves value untouched rather than
    // half filled.
    if (in.remaining < id_size) return truncated_input_error();
    value.w0 = load_le<std::uint64_t>(in.cursor);
    value.w1 = load_le<std::uint64_t>(in.cursor + 8);
    value.w2 = load_le<std::uint64_t>(in.cursor + 16);
    value.w3 = load_le<std::uint64_t>(in.cursor + 24);
    in.skip(id_size);
    return {};
}

void marshal_slice(gather_list& out, scratch_window& scratch, slice value) {
    marshal_varint64(out, scratch, value.size());
    // Only the length uses scratch. The bytes stay in the caller's memory, which must remain valid
    // and unchanged until the list has been consumed.
    out.append(value.data(), value.size());
}

error_code unmarshal_slice(input_window& in, slice& value) {
    std::size_t length = 0;
    // With an element size of 1 the count check guarantees that length fits the bytes left after
    // the prefix, so the view and the skip need no check of their own.
    if (auto ec = unmarshal_count(in, 1, length)) return ec;
    value = slice(in.cursor, length);
    in.skip(length);
    return {};
}

error_code unmarshal_string(input_window& in, std::string& value) {
    slice view;
    if (auto ec = unmarshal_slice(in, view)) return ec;
    try {
        value.assign(reinterpret_cast<const char*>(view.data()), view.size());
    } catch (const std::bad_alloc&) {
        return out_of_memory_error();
    }
    return {};
}

error_code unmarshal_buffer(input_window& in, shared_buffer& value) {
    slice view;
    if (auto ec = unmarshal_slice(in, view)) return ec;
    error_code ec;
    // The copy is built aside and moved in only on success, so a failure keeps the buffer the
    // caller had.
    shared_buffer copy = make_buffer(view.data(), view.data() + view.size(), ec);
    if (ec) return ec;
    value = std::move(copy);
    return {};
}

// The bytes are copied because the string may be a temporary, as the one from marshal_path can be,
// and a reference in the list would outlast it.
void marshal_text(gather_list& out, scratch_window& scratch, const std::string& value) {
    // The text goes into scratch first and its length after it, but the
    // length's piece comes first on the wire.
    const auto text = copy_to_scratch(scratch, value.data(), value.size());
    marshal_varint64(out, scratch, value.size());
    out.append(text.data(), text.size());
}

void marshal_path(gather_list& out, scratch_window& scratch, const boost::filesystem::path& value) {
    marshal_text(out, scratch, value.string());
}

error_code unmarshal_path(input_window& in, boost::filesystem::path& value) {
    std::string text;
    if (auto ec = unmarshal_string(in, text)) return ec;
    try {
        value = text;
    } catch (const std::bad_alloc&) {
        return out_of_memory_error();
    }
    return {};
}

void marshal_address(gather_list& out, scratch_window& scratch, const boost::asio::ip::address& value) {
    marshal_bool(out, scratch, value.is_v4());
    if (value.is_v4()) {
        marshal_fixed(out, scratch, value.to_v4().to_uint());
        return;
    }
    // These bytes are already in network order and go out as they are, in two adjoining halves. A
    // scope id is not part of them and does not travel.
    const auto bytes = value.to_v6().to_bytes();
    append_scratch(out, scratch, bytes.data(), 8);
    append_scratch(out, scratch, bytes.data() + 8, 8);
}

void marshal_endpoint(gather_list& out, scratch_window& scratch,
                      const boost::asio::ip::tcp::endpoint& value) {
    marshal_address(out, scratch, value.address());
    marshal_uint16(out, scratch, value.port());
}

error_code unmarshal_address(input_window& in, boost::asio::ip::address& value) {
    bool v4 = false;
    if (auto ec = unmarshal_bool(in, v4)) return ec;
    if (v4) {
        std::uint32_t host_order = 0;
        if (auto ec = unmarshal_uint32(in, host_order)) return ec;
        value = boost::asio::ip::address_v4(host_order);
        return {};
    }
    boost::asio::ip::address_v6::bytes_type bytes;
    if (in.remaining < bytes.size()) return truncated_input_error();
    std::copy(in.cursor, in.cursor + bytes.size(), bytes.begin());
    in.skip(bytes.size());
    value = boost::asio::ip::address_v6(bytes);
    return {};
}

error_code unmarshal_endpoint(input_window& in, boost::asio::ip::tcp::endpoint& value) {
    // The parts go into locals first, so a missing port leaves value unchanged although the
    // address has been consumed.
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    if (auto ec = unmarshal_address(in, address)) return ec;
    if (auto ec = unmarshal_uint16(in, port)) return ec;
    value = boost::asio::ip::tcp::endpoint(address, port);
    return {};
}

void marshal_error_code(gather_list& out, scratch_window& scratch, const error_code& value) {
    const auto& table = wire_error_categories();
    // Index 0 stands when nothing matches. The search stops at the first match, which is why the
    // system category is written as 1 and never as 2 or 3.
    std::uint8_t index = 0;
    for (std::uint8_t i = 0; i < table.size(); ++i) {
        if (*table[i] == value.category()) {
            index = i;
            break;
        }
    }
    // A negative value becomes a large unsigned one: -1 is sent as FF FF FF FF 0F, and the
    // reader's cast to int restores it.
    marshal_varint32(out, scratch, static_cast<std::uint32_t>(value.value()));
    marshal_uint8(out, scratch, index);
}

error_code unmarshal_error_code(input_window& in, error_code& value) {
    std::uint32_t code = 0;
    std::uint8_t index = 0;
    if (auto ec = unmarshal_varint32(in, code)) return ec;
    if (auto ec = unmarshal_uint8(in, index)) return ec;
    if (index >= wire_error_categories().size()) index = 0;
    value.assign(static_cast<int>(code), *wire_error_categories()[index]);
    return {};
}

// Bounding the count by what the bytes left can hold keeps a peer from
// making us allocate for elements it never sent.
error_code unmarshal_count(input_window& in, std::size_t smallest_element, std::size_t& count) {
    // Reading from a copy leaves the caller's window at its start when the count is refused.
    input_window probe = in;
    std::uint64_t declared = 0;
    if (auto ec = unmarshal_varint64(probe, declared)) return ec;
    // Dividing the bytes left avoids the overflow that multiplying the declared count could cause;
    // smallest_element must not be 0. With 7-byte elements and a count of 2, 13 bytes left give 13
    // / 7 = 1 and a refusal, while 14 give 2 and pass.
    if ((declared >> 32) != 0 || declared > probe.remaining / smallest_element) return truncated_input_error();
    count = static_cast<std::size_t>(declared);
    in = probe;
    return {};
}

void marshal_optional_buffer(gather_list& out, scratch_window& scratch, const shared_buffer& value) {
    // The flag says "absent", the opposite sense of a bool "present".
    marshal_uint8(out, scratch, value ? 0 : 1);
    // An empty but present buffer is sent as 00 00, so it stays distinct from an absent one, 01.
    if (value) marshal_slice(out, scratch, slice(value->data(), value->size()));
}

error_code unmarshal_optional_buffer(input_window& in, shared_buffer& value) {
    std::uint8_t absent = 0;
    if (auto ec = unmarshal_uint8(in, absent)) return ec;
    // Resetting drops a buffer that the caller's variable may still hold from before.
    if (absent != 0) {
        value.reset();
        return {};
    }
    return unmarshal_buffer(in, value);
}

}  // namespace kel::serialization
