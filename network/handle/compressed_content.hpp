// Contents on their way between a client and the cluster: large contents go
// Snappy-compressed when that makes them smaller, and come back expanded.
//
// Compression is marked, never guessed: a request whose content went
// compressed carries carrier_flags::compressed_content (its comparand
// carrier_flags::compressed_comparand), the node keeps the mark with the
// entry, and a reply whose content is such an entry sets
// carrier_reply_flags::compressed_content in its value. A content that is
// not marked is handed out exactly as stored, whatever its bytes look like.
#pragma once

#include "core/buffer.hpp"
#include "core/slice.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace kel {

// Contents of at least this many bytes are worth compressing.
constexpr std::uint64_t compression_threshold = 1500;

// Expanded contents are refused above this size (the largest content a
// client can send).
constexpr std::uint64_t max_expanded_content_size = UINT32_MAX;

// Whether a caller's content (or comparand) of `size` bytes may be sent: not
// empty, and no larger than any content can be. Checked before anything is
// made of it, so that no sum of a request's sizes can wrap past 2^64.
constexpr bool is_sendable_content_size(std::uint64_t size) {
    return size != 0 && size <= max_expanded_content_size;
}

// A view of one content being sent: the caller's bytes, or a compressed copy
// that this object owns. Lives for the duration of one request.
class compressed_content {
public:
    // REQUIRES: `data` stays valid while this object is used.
    compressed_content(const void* data, std::uint64_t size);

    // What to put into the request.
    slice to_send() const noexcept { return slice(data_, size_); }

    // True when to_send() holds the compressed form.
    bool compressed() const noexcept { return compressed_buffer_ != nullptr; }

private:
    void compress(const void* data, std::uint64_t size);

    const void* data_;
    std::uint64_t size_;
    shared_buffer compressed_buffer_;  // null when sent as is
};

// A received content, expanded when it is marked compressed.
class received_content {
public:
    received_content() = default;

    // Takes the bytes of a reply held alive by `reply_buffer`. A marked
    // content that is not a well-formed Snappy buffer, or that announces more
    // than max_expanded_content_size bytes, gives network error 8 (corrupted
    // data); no memory for the expanded form gives generic error 12.
    boost::system::error_code assign(slice bytes, bool marked_compressed, shared_buffer reply_buffer);

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint64_t size() const noexcept { return bytes_.size(); }

    // The buffer that holds data(): the expanded copy or the reply's buffer.
    const shared_buffer& owner() const noexcept { return owner_; }

private:
    slice bytes_;
    shared_buffer owner_;
};

}  // namespace kel
