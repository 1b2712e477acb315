/*
 * Measures and flattens gather lists and copies encoded values into scratch; the pieces made by
 * copying point into the scratch area, which must therefore outlive them.
 */
#include "network/protocol/wire/windows.hpp"

#include <algorithm>
#include <cstring>

namespace kel::serialization {

std::uint64_t gather_list::byte_count(std::size_t first) const {
    std::uint64_t total = 0;
    for (std::size_t i = first; i < pieces_.size(); ++i) total += pieces_[i].size();
    return total;
}

void gather_pieces(const gather_list& list, std::uint8_t* destination) {
    for (const auto& piece : list.pieces()) {
        // A slot reserved but not filled holds a null pointer, which memcpy must not be given even
        // for zero bytes.
        if (piece.size() == 0) continue;
        std::memcpy(destination, piece.data(), piece.size());
        destination += piece.size();
    }
}

gather_list::piece copy_to_scratch(scratch_window& scratch, const void* bytes, std::size_t size) {
    const std::size_t taken = std::min(size, scratch.remaining);
    gather_list::piece copied(scratch.cursor, taken);
    if (taken > 0) std::memcpy(scratch.cursor, bytes, taken);
    if (taken < size) {
        // With 3 bytes left and 5 wanted, 3 are copied and the window is dropped, so a later
        // 2-byte value yields an empty piece.
        scratch = scratch_window();
    } else {
        scratch.cursor += taken;
        scratch.remaining -= taken;
    }
    return copied;
}

void append_scratch(gather_list& out, scratch_window& scratch, const void* bytes, std::size_t size) {
    const auto copied = copy_to_scratch(scratch, bytes, size);
    out.append(copied.data(), copied.size());
}

}  // namespace kel::serialization
