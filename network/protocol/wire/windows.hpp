// The three windows that every wire primitive works on.
//
// Writing produces a gather list: pieces (pointer, length) whose concatenation
// is the encoded message. Small values are encoded into a scratch area that
// the caller sized in advance from a marshal_size estimate; large byte strings
// are referenced where they live, so the caller keeps them alive until the
// pieces have been sent. Reading walks an input window over received bytes;
// every reader checks what is left before it looks at a byte.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kel::serialization {

// Upper bound of the pieces and scratch bytes that a value needs.
struct marshal_size {
    std::uint64_t pieces = 0;
    std::uint64_t bytes = 0;

    constexpr marshal_size& operator+=(marshal_size other) {
        pieces += other.pieces;
        bytes += other.bytes;
        return *this;
    }
    friend constexpr marshal_size operator+(marshal_size a, marshal_size b) { return a += b; }
    friend constexpr marshal_size operator*(marshal_size a, std::uint64_t n) {
        return {a.pieces * n, a.bytes * n};
    }
    friend constexpr bool operator==(marshal_size a, marshal_size b) {
        return a.pieces == b.pieces && a.bytes == b.bytes;
    }
};

// The ordered pieces of one encoded message, ready for a gathering send.
class gather_list {
public:
    using piece = boost::asio::const_buffer;

    void reserve(std::uint64_t pieces) { pieces_.reserve(pieces); }
    void clear() { pieces_.clear(); }
    void append(const void* data, std::size_t size) { pieces_.emplace_back(data, size); }

    // Keeps a place for a piece whose bytes are known only later (a length
    // that precedes what it measures); returns the place for fill_slot.
    std::size_t reserve_slot() {
        pieces_.emplace_back();
        return pieces_.size() - 1;
    }
    void fill_slot(std::size_t slot, const void* data, std::size_t size) {
        pieces_[slot] = piece(data, size);
    }

    // Sum of the lengths of the pieces from `first` on.
    std::uint64_t byte_count(std::size_t first = 0) const;

    const std::vector<piece>& pieces() const { return pieces_; }
    std::size_t size() const { return pieces_.size(); }

private:
    std::vector<piece> pieces_;
};

// Copies the bytes of every piece, in order, to `destination`, which must
// hold list.byte_count() bytes.
void gather_pieces(const gather_list& list, std::uint8_t* destination);

// The free part of a scratch area.
struct scratch_window {
    std::uint8_t* cursor = nullptr;
    std::size_t remaining = 0;

    scratch_window() = default;
    scratch_window(std::uint8_t* data, std::size_t size) : cursor(data), remaining(size) {}
};

// Copies `size` encoded bytes to the scratch cursor and returns them as a
// piece, without appending it. A window too small for them takes what fits
// and becomes empty; a correctly sized scratch area never runs short.
gather_list::piece copy_to_scratch(scratch_window& scratch, const void* bytes, std::size_t size);

// copy_to_scratch, then append the piece.
void append_scratch(gather_list& out, scratch_window& scratch, const void* bytes, std::size_t size);

// The unread part of received bytes.
struct input_window {
    const std::uint8_t* cursor = nullptr;
    std::size_t remaining = 0;

    input_window() = default;
    input_window(const void* data, std::size_t size)
        : cursor(static_cast<const std::uint8_t*>(data)), remaining(size) {}

    // REQUIRES: n <= remaining.
    void skip(std::size_t n) {
        cursor += n;
        remaining -= n;
    }
};

}  // namespace kel::serialization
