// Type-directed encoding of message fields.
//
// Each C++ field type maps to one wire primitive (coding.hpp): std::uint64_t
// to a varint64, std::uint32_t to a varint32, bool to one byte, kel::id to 32
// bytes, a byte view or text to a length and bytes, and so on. A record lists
// its fields in wire order through a static fields(self); a variant is its
// alternative's index as one byte followed by the alternative's fields.
// Readers fold over the fields and stop at the first error, leaving the
// fields before it set.
//
// field_size gives the most pieces and scratch bytes a field can take; only
// paths, vectors and texts copied into scratch look at the value.
#pragma once

#include "config/configuration.hpp"
#include "core/errors.hpp"
#include "core/interval.hpp"
#include "core/node_info.hpp"
#include "network/protocol/wire/coding.hpp"

#include <algorithm>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace kel::serialization {

// Scalars.
inline void marshal_field(gather_list& out, scratch_window& scratch, bool value) {
    marshal_bool(out, scratch, value);
}
inline void marshal_field(gather_list& out, scratch_window& scratch, std::uint32_t value) {
    marshal_varint32(out, scratch, value);
}
inline void marshal_field(gather_list& out, scratch_window& scratch, std::uint64_t value) {
    marshal_varint64(out, scratch, value);
}
inline error_code unmarshal_field(input_window& in, bool& value) { return unmarshal_bool(in, value); }
inline error_code unmarshal_field(input_window& in, std::uint32_t& value) {
    return unmarshal_varint32(in, value);
}
inline error_code unmarshal_field(input_window& in, std::uint64_t& value) {
    return unmarshal_varint64(in, value);
}
inline void marshal_field(gather_list& out, scratch_window& scratch, std::uint16_t value) {
    marshal_uint16(out, scratch, value);
}
inline error_code unmarshal_field(input_window& in, std::uint16_t& value) {
    return unmarshal_uint16(in, value);
}
// Enumerations travel as the varint32 of their value.
template <typename Enum, typename = std::enable_if_t<std::is_enum_v<Enum>>>
void marshal_field(gather_list& out, scratch_window& scratch, Enum value) {
    marshal_varint32(out, scratch, static_cast<std::uint32_t>(value));
}
template <typename Enum, typename = std::enable_if_t<std::is_enum_v<Enum>>>
error_code unmarshal_field(input_window& in, Enum& value) {
    std::uint32_t raw = 0;
    if (auto ec = unmarshal_varint32(in, raw)) return ec;
    value = static_cast<Enum>(raw);
    return {};
}
template <typename Enum, typename = std::enable_if_t<std::is_enum_v<Enum>>>
constexpr marshal_size field_size(Enum) {
    return {1, max_varint32_size};
}

constexpr marshal_size field_size(bool) { return {1, 1}; }
constexpr marshal_size field_size(std::uint16_t) { return {1, 2}; }
constexpr marshal_size field_size(std::uint32_t) { return {1, max_varint32_size}; }
constexpr marshal_size field_size(std::uint64_t) { return {1, max_varint64_size}; }

// Identifiers.
inline void marshal_field(gather_list& out, scratch_window& scratch, const id& value) {
    marshal_id(out, scratch, value);
}
inline error_code unmarshal_field(input_window& in, id& value) { return unmarshal_id(in, value); }
inline marshal_size field_size(const id&) { return {1, id_size}; }

// Byte views and owned texts, both referenced in place on the way out.
inline void marshal_field(gather_list& out, scratch_window& scratch, const slice& value) {
    marshal_slice(out, scratch, value);
}
inline void marshal_field(gather_list& out, scratch_window& scratch, const std::string& value) {
    marshal_slice(out, scratch, slice(value.data(), value.size()));
}
inline error_code unmarshal_field(input_window& in, slice& value) { return unmarshal_slice(in, value); }
inline error_code unmarshal_field(input_window& in, std::string& value) {
    return unmarshal_string(in, value);
}
inline marshal_size field_size(const slice&) { return {2, max_varint64_size}; }
inline marshal_size field_size(const std::string&) { return {2, max_varint64_size}; }

// Optional contents: a flag byte, then a byte view of the buffer.
inline void marshal_field(gather_list& out, scratch_window& scratch, const shared_buffer& value) {
    marshal_optional_buffer(out, scratch, value);
}
inline error_code unmarshal_field(input_window& in, shared_buffer& value) {
    return unmarshal_optional_buffer(in, value);
}
inline marshal_size field_size(const shared_buffer&) { return {3, 1 + max_varint64_size}; }

// Paths are copied into scratch.
inline void marshal_field(gather_list& out, scratch_window& scratch, const boost::filesystem::path& value) {
    marshal_path(out, scratch, value);
}
inline error_code unmarshal_field(input_window& in, boost::filesystem::path& value) {
    return unmarshal_path(in, value);
}
inline marshal_size field_size(const boost::filesystem::path& value) {
    return {2, value.string().size() + max_varint64_size};
}

// Durations, endpoints and error codes.
inline void marshal_field(gather_list& out, scratch_window& scratch, std::chrono::microseconds value) {
    marshal_duration(out, scratch, value);
}
inline error_code unmarshal_field(input_window& in, std::chrono::microseconds& value) {
    return unmarshal_duration(in, value);
}
constexpr marshal_size field_size(std::chrono::microseconds) { return {1, max_varint64_size}; }

inline void marshal_field(gather_list& out, scratch_window& scratch,
                          const boost::asio::ip::tcp::endpoint& value) {
    marshal_endpoint(out, scratch, value);
}
inline error_code unmarshal_field(input_window& in, boost::asio::ip::tcp::endpoint& value) {
    return unmarshal_endpoint(in, value);
}
// Flag, the two halves of an IPv6 address and the port.
inline marshal_size field_size(const boost::asio::ip::tcp::endpoint&) { return {4, 1 + 16 + 2}; }

inline void marshal_field(gather_list& out, scratch_window& scratch, const error_code& value) {
    marshal_error_code(out, scratch, value);
}
inline error_code unmarshal_field(input_window& in, error_code& value) {
    return unmarshal_error_code(in, value);
}
inline marshal_size field_size(const error_code&) { return {2, max_varint32_size + 1}; }

// The fields of a record, in wire order: its own static fields(self), or,
// for the ring records of core, the members listed here.
template <typename Self, typename Plain = std::remove_const_t<Self>>
auto record_fields(Self& record) -> decltype(Plain::fields(record)) {
    return Plain::fields(record);
}

template <typename Self, typename Record, typename Fields>
using if_record_is = std::enable_if_t<std::is_same_v<std::remove_const_t<Self>, Record>, Fields>;

// ]begin; end]
template <typename Self>
auto record_fields(Self& range)
    -> if_record_is<Self, chord::interval, decltype(std::tie(range.begin, range.end))> {
    return std::tie(range.begin, range.end);
}

template <typename Self>
auto record_fields(Self& node) -> if_record_is<Self, node_info, decltype(std::tie(node.id, node.endpoint))> {
    return std::tie(node.id, node.endpoint);
}

template <typename Self>
auto record_fields(Self& place)
    -> if_record_is<Self, chord::arc, decltype(std::tie(place.predecessor, place.self, place.successor))> {
    return std::tie(place.predecessor, place.self, place.successor);
}

// A node's configuration: its leaf members in member order (fields.cpp).
void marshal_field(gather_list& out, scratch_window& scratch, const config::configuration& value);
error_code unmarshal_field(input_window& in, config::configuration& value);
marshal_size field_size(const config::configuration& value);

// The fewest bytes one element of a vector can take, which bounds the count
// a reader accepts.
constexpr std::size_t smallest_encoding(const std::uint64_t*) { return 1; }
constexpr std::size_t smallest_encoding(const std::string*) { return 1; }
constexpr std::size_t smallest_encoding(const boost::filesystem::path*) { return 1; }
constexpr std::size_t smallest_encoding(const id*) { return id_size; }
constexpr std::size_t smallest_encoding(const boost::asio::ip::tcp::endpoint*) { return 1 + 4 + 2; }

// Records, vectors and variants, declared before their definitions so that
// they can hold one another.
template <typename Record>
auto marshal_field(gather_list& out, scratch_window& scratch, const Record& record)
    -> decltype(record_fields(record), void());
template <typename Record>
auto unmarshal_field(input_window& in, Record& record) -> decltype(record_fields(record), error_code());
template <typename Record>
auto field_size(const Record& record) -> decltype(record_fields(record), marshal_size());

template <typename T>
void marshal_field(gather_list& out, scratch_window& scratch, const std::vector<T>& values);
template <typename T>
error_code unmarshal_field(input_window& in, std::vector<T>& values);
template <typename T>
marshal_size field_size(const std::vector<T>& values);

template <typename... Alternatives>
void marshal_field(gather_list& out, scratch_window& scratch, const std::variant<Alternatives...>& value);
template <typename... Alternatives>
error_code unmarshal_field(input_window& in, std::variant<Alternatives...>& value);
// The tag and the largest alternative.
template <typename... Alternatives>
marshal_size field_size(const std::variant<Alternatives...>& value);

// Folds over a tuple of references to fields; reading stops at the first
// error.
template <typename Fields>
void marshal_fields(gather_list& out, scratch_window& scratch, const Fields& fields) {
    std::apply([&](const auto&... field) { (marshal_field(out, scratch, field), ...); }, fields);
}

template <typename Fields>
error_code unmarshal_fields(input_window& in, const Fields& fields) {
    error_code ec;
    std::apply([&](auto&... field) { ((ec = ec ? ec : unmarshal_field(in, field)), ...); }, fields);
    return ec;
}

template <typename Fields>
marshal_size fields_size(const Fields& fields) {
    return std::apply([](const auto&... field) { return (marshal_size{} + ... + field_size(field)); },
                      fields);
}

template <typename Record>
auto marshal_field(gather_list& out, scratch_window& scratch, const Record& record)
    -> decltype(record_fields(record), void()) {
    marshal_fields(out, scratch, record_fields(record));
}

template <typename Record>
auto unmarshal_field(input_window& in, Record& record) -> decltype(record_fields(record), error_code()) {
    return unmarshal_fields(in, record_fields(record));
}

template <typename Record>
auto field_size(const Record& record) -> decltype(record_fields(record), marshal_size()) {
    return fields_size(record_fields(record));
}

// A varint64 count, then the elements.
template <typename T>
void marshal_field(gather_list& out, scratch_window& scratch, const std::vector<T>& values) {
    marshal_varint64(out, scratch, values.size());
    for (const auto& value : values) marshal_field(out, scratch, value);
}

// The elements are added as they are read, so memory follows the bytes that
// actually arrived; on an error the vector keeps the elements before it.
template <typename T>
error_code unmarshal_field(input_window& in, std::vector<T>& values) {
    std::size_t count = 0;
    if (auto ec = unmarshal_count(in, smallest_encoding(static_cast<const T*>(nullptr)), count)) return ec;
    try {
        values.clear();
        for (std::size_t i = 0; i < count; ++i) {
            if (auto ec = unmarshal_field(in, values.emplace_back())) return ec;
        }
    } catch (const std::bad_alloc&) {
        return out_of_memory_error();
    }
    return {};
}

template <typename T>
marshal_size field_size(const std::vector<T>& values) {
    marshal_size size{1, max_varint64_size};
    for (const auto& value : values) size += field_size(value);
    return size;
}

// The alternative's index as one byte, then its fields.
template <typename... Alternatives>
void marshal_field(gather_list& out, scratch_window& scratch, const std::variant<Alternatives...>& value) {
    static_assert(sizeof...(Alternatives) <= 256, "a type tag is one byte");
    marshal_uint8(out, scratch, static_cast<std::uint8_t>(value.index()));
    std::visit([&](const auto& alternative) { marshal_field(out, scratch, alternative); }, value);
}

template <typename Variant, std::size_t Index>
error_code unmarshal_alternative(input_window& in, Variant& value) {
    using alternative = std::variant_alternative_t<Index, Variant>;
    static_assert(std::is_nothrow_move_constructible_v<alternative>);
    try {
        // A configuration's defaults allocate: they are built aside, so that
        // running out of memory leaves the destination holding its old value
        // rather than no value at all.
        alternative defaults;
        value.template emplace<Index>(std::move(defaults));
    } catch (const std::bad_alloc&) {
        return out_of_memory_error();
    }
    return unmarshal_field(in, std::get<Index>(value));
}

template <typename... Alternatives, std::size_t... Index>
error_code unmarshal_tagged(input_window& in, std::variant<Alternatives...>& value, std::uint8_t tag,
                            std::index_sequence<Index...>) {
    using variant = std::variant<Alternatives...>;
    using reader = error_code (*)(input_window&, variant&);
    static constexpr reader readers[] = {&unmarshal_alternative<variant, Index>...};
    return readers[tag](in, value);
}

// An unknown tag leaves the destination as it was. A known one replaces the
// destination with that alternative's defaults before its fields are read.
template <typename... Alternatives>
error_code unmarshal_field(input_window& in, std::variant<Alternatives...>& value) {
    std::uint8_t tag = 0;
    if (auto ec = unmarshal_uint8(in, tag)) return ec;
    if (tag >= sizeof...(Alternatives)) return make_error_code(serialization_error::inconsistent_result);
    return unmarshal_tagged(in, value, tag, std::index_sequence_for<Alternatives...>());
}

template <typename... Alternatives>
marshal_size field_size(const std::variant<Alternatives...>&) {
    static const marshal_size largest = [] {
        marshal_size size;
        for (const marshal_size each : {field_size(Alternatives())...}) {
            if (each.bytes > size.bytes) size.bytes = each.bytes;
            if (each.pieces > size.pieces) size.pieces = each.pieces;
        }
        return size;
    }();
    return marshal_size{1, 1} + largest;
}

}  // namespace kel::serialization
