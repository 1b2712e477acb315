// Wire encoding of single values.
//
// Writers append pieces to a gather list, encoding small values into the
// scratch window; they cannot fail. Readers take the input window, check the
// bytes left before they read, advance the window past what they consumed
// and return an error code: serialization error 2 (unexpected end) when the
// input is shorter than the field or a length or count is out of bounds.
//
// Integers and lengths are unsigned LEB128 varints; raw integers, addresses
// and ports are little-endian; identifiers are 32 bytes, least significant
// word first; byte strings are a varint64 length followed by the bytes.
#pragma once

#include "core/buffer.hpp"
#include "core/id.hpp"
#include "core/slice.hpp"
#include "network/protocol/wire/windows.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <array>
#include <cstdint>
#include <string>

namespace kel::serialization {

using boost::system::error_code;

// Largest encodings, for size estimates.
constexpr std::size_t max_varint32_size = 5;
constexpr std::size_t max_varint64_size = 10;
constexpr std::size_t id_size = 32;

// Single bytes, fixed-width and variable-width integers.
void marshal_uint8(gather_list& out, scratch_window& scratch, std::uint8_t value);
void marshal_bool(gather_list& out, scratch_window& scratch, bool value);
void marshal_uint16(gather_list& out, scratch_window& scratch, std::uint16_t value);
void marshal_varint32(gather_list& out, scratch_window& scratch, std::uint32_t value);
void marshal_varint64(gather_list& out, scratch_window& scratch, std::uint64_t value);

error_code unmarshal_uint8(input_window& in, std::uint8_t& value);
// Any non-zero byte reads as true.
error_code unmarshal_bool(input_window& in, bool& value);
error_code unmarshal_uint16(input_window& in, std::uint16_t& value);
error_code unmarshal_uint32(input_window& in, std::uint32_t& value);
error_code unmarshal_uint64(input_window& in, std::uint64_t& value);
// At most 5 (10) bytes are looked at; bits beyond the value's width are
// dropped. A varint without its last byte within that limit is refused and
// consumes nothing.
error_code unmarshal_varint32(input_window& in, std::uint32_t& value);
error_code unmarshal_varint64(input_window& in, std::uint64_t& value);

// Encodes `value` as a varint64 into `destination` (10 bytes at least);
// returns the number of bytes written.
std::size_t encode_varint64(std::uint8_t* destination, std::uint64_t value);

// A duration travels as whole milliseconds (sub-millisecond parts are lost).
void marshal_duration(gather_list& out, scratch_window& scratch, std::chrono::microseconds value);
error_code unmarshal_duration(input_window& in, std::chrono::microseconds& value);

// Identifiers: the 256-bit number in little-endian order.
void marshal_id(gather_list& out, scratch_window& scratch, const id& value);
error_code unmarshal_id(input_window& in, id& value);

// Byte views: the length into scratch, the bytes referenced where they are.
// The view read points into the input.
void marshal_slice(gather_list& out, scratch_window& scratch, slice value);
error_code unmarshal_slice(input_window& in, slice& value);
// A text read is copied, embedded zero bytes included. Texts are written as
// byte views.
error_code unmarshal_string(input_window& in, std::string& value);
// A content read is copied into a new buffer.
error_code unmarshal_buffer(input_window& in, shared_buffer& value);

// Paths travel as their narrow text, copied into scratch (so the estimate
// counts their length).
void marshal_text(gather_list& out, scratch_window& scratch, const std::string& value);
void marshal_path(gather_list& out, scratch_window& scratch, const boost::filesystem::path& value);
error_code unmarshal_path(input_window& in, boost::filesystem::path& value);

// Addresses: a flag byte (1 IPv4, 0 IPv6), then the IPv4 address as a
// little-endian 32-bit number or the 16 IPv6 bytes in network order.
// Endpoints add the port as a little-endian 16-bit number.
void marshal_address(gather_list& out, scratch_window& scratch, const boost::asio::ip::address& value);
void marshal_endpoint(gather_list& out, scratch_window& scratch, const boost::asio::ip::tcp::endpoint& value);
error_code unmarshal_address(input_window& in, boost::asio::ip::address& value);
error_code unmarshal_endpoint(input_window& in, boost::asio::ip::tcp::endpoint& value);

// The categories an error code can name on the wire, by index. The
// operating system's category fills three places, of which the first is the
// one written.
using error_category_table = std::array<const boost::system::error_category*, 10>;
const error_category_table& wire_error_categories();

// Error codes: the value as a varint32, then the index of its category in
// the fixed category table (0, the generic category, for an unknown one).
// An index outside the table reads as the generic category.
void marshal_error_code(gather_list& out, scratch_window& scratch, const error_code& value);
error_code unmarshal_error_code(input_window& in, error_code& value);

// A vector's element count or a byte string's length, refused before
// anything is allocated when the bytes left cannot hold that many elements
// of `smallest_element` bytes (1 for a byte string), or when it needs more
// than 32 bits.
error_code unmarshal_count(input_window& in, std::size_t smallest_element, std::size_t& count);

// Optional content: one byte, 1 when there is no buffer and 0 when a byte
// string follows. The buffer's bytes are referenced, not copied.
void marshal_optional_buffer(gather_list& out, scratch_window& scratch, const shared_buffer& value);
error_code unmarshal_optional_buffer(input_window& in, shared_buffer& value);

}  // namespace kel::serialization
