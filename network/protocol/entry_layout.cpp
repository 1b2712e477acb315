/*
 * Turns identifiers into store keys and back, and decodes stored metadata values. Both key
 * builders go through write_key, which puts the most significant word first; key_to_id reverses it
 * word by word and reads 32 bytes, so it takes either kind of key. Shifts make the byte order, so
 * it does not depend on the machine's endianness.
 */
#include "network/protocol/entry_layout.hpp"

#include "network/protocol/records.hpp"

#include <cstring>

namespace kel::persistence {

namespace {

void put_word(std::uint8_t* out, std::uint64_t word) noexcept {
    // Fills from the back, since the low byte comes off first: for 0x0102, out[7] gets 02, out[6]
    // gets 01, the rest 0.
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(word);
        word >>= 8;
    }
}

std::uint64_t get_word(const std::uint8_t* in) noexcept {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = (word << 8) | in[i];
    return word;
}

void write_key(std::uint8_t* out, const id& key) noexcept {
    put_word(out, key.w3);
    put_word(out + 8, key.w2);
    put_word(out + 16, key.w1);
    put_word(out + 24, key.w0);
}

}  // namespace

std::uint64_t swap_bytes64(std::uint64_t value) noexcept { return __builtin_bswap64(value); }

content_key make_content_key(const id& key) noexcept {
    content_key out;
    write_key(out.data(), key);
    return out;
}

metadata_key make_metadata_key(const id& key) noexcept {
    metadata_key out;
    write_key(out.data(), key);
    // write_key filled bytes 0 to 31; index 32 is the last one.
    out[content_key_size] = metadata_key_suffix;
    return out;
}

id key_to_id(const std::uint8_t* key) noexcept {
    id out;
    out.w3 = get_word(key);
    out.w2 = get_word(key + 8);
    out.w1 = get_word(key + 16);
    out.w0 = get_word(key + 24);
    return out;
}

boost::system::error_code decode_metadata(const void* data, std::size_t size,
                                          network::entry_metadata& metadata) {
    if (size == 0) return make_error_code(boost::system::errc::invalid_argument);
    serialization::input_window in(data, size);
    return serialization::unmarshal_entry_metadata(in, metadata);
}

}  // namespace kel::persistence
