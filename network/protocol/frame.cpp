#include "network/protocol/frame.hpp"

#include "core/errors.hpp"
#include "core/payload_chunk.hpp"
#include "network/protocol/marshal.hpp"
#include "network/protocol/wire/coding.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kel::network {

error_code marshal_chord_message(serialization::gather_list& out, buffer<scalable_allocator>& scratch,
                                 const chord::chord_message& message) {
    // The version, the length and the message.
    const auto size =
        serialization::marshal_size{2, max_frame_header_size} + chord::message_marshal_size(message);
    if (auto ec = scratch.reallocate(size.bytes)) return ec;
    try {
        out.clear();
        out.reserve(size.pieces);
    } catch (const std::bad_alloc&) {
        return out_of_memory_error();
    }
    serialization::scratch_window window(scratch.data(), scratch.size());
    serialization::marshal_uint16(out, window, protocol_version);
    // The length is known only once the payload is written: its bytes go
    // after the payload's in scratch, its piece before the payload's.
    const std::size_t length_slot = out.reserve_slot();
    chord::marshal_message(out, window, message);
    std::uint8_t length[serialization::max_varint64_size];
    const auto length_piece = serialization::copy_to_scratch(
        window, length, serialization::encode_varint64(length, out.byte_count(length_slot + 1)));
    out.fill_slot(length_slot, length_piece.data(), length_piece.size());
    return {};
}

error_code check_protocol_version(serialization::input_window& in) {
    std::uint16_t version = 0;
    if (auto ec = serialization::unmarshal_uint16(in, version)) return ec;
    if (version != protocol_version) return make_error_code(network_error::invalid_protocol_version);
    return {};
}

error_code frame_size(const std::uint8_t* data, std::size_t size, std::uint64_t max_frame_size,
                      std::uint64_t& result) {
    serialization::input_window in(data, size);
    if (auto ec = check_protocol_version(in)) return ec;
    std::uint64_t length = 0;
    if (auto ec = serialization::unmarshal_varint64(in, length)) return ec;
    const std::uint64_t header = size - in.remaining;
    // Compared before adding, so that a huge length cannot wrap the sum.
    if (max_frame_size < header || length > max_frame_size - header) {
        return make_error_code(serialization_error::too_large);
    }
    result = header + length;
    return {};
}

error_code unmarshal_frame(serialization::input_window& in, chord::chord_message& message) {
    if (auto ec = check_protocol_version(in)) return ec;
    std::uint64_t length = 0;
    if (auto ec = serialization::unmarshal_varint64(in, length)) return ec;
    if (length > in.remaining) return truncated_input_error();
    serialization::input_window payload(in.cursor, static_cast<std::size_t>(length));
    const auto ec = chord::unmarshal_message(payload, message);
    in = payload;
    return ec;
}

frame_reader::frame_reader(std::size_t initial_size, std::uint64_t max_frame_size)
    : initial_size_(std::max(initial_size, max_frame_header_size)), max_frame_size_(max_frame_size) {}

error_code frame_reader::start() {
    error_code ec;
    shared_buffer fresh = make_buffer(initial_size_, ec);
    if (ec) return ec;
    buffer_ = std::move(fresh);
    start_ = 0;
    received_ = 0;
    expected_ = initial_size_;
    frame_size_ = 0;
    return {};
}

boost::asio::mutable_buffer frame_reader::read_area() const {
    // Past the frame (bytes of the next one arrived) the area is empty.
    error_code past_the_frame;
    return next_payload_chunk(buffer_, received_, expected_, past_the_frame);
}

error_code frame_reader::on_read(const error_code& read_error, std::size_t count) {
    received_ += count;
    if (read_error) return read_error;
    if (frame_size_ != 0) return {};
    if (auto ec = examine_header()) return ec;
    return make_room();
}

error_code frame_reader::examine_header() {
    const std::uint64_t available = received_ - start_;
    std::uint64_t size = 0;
    const auto ec =
        frame_size(buffer_->data() + start_, static_cast<std::size_t>(available), max_frame_size_, size);
    // A header cut by the read is completed by the next one; the buffer is
    // never smaller than the longest header.
    if (ec == serialization_error::unexpected_end && available < max_frame_header_size) return {};
    if (ec) return ec;
    frame_size_ = size;
    expected_ = start_ + size;
    return {};
}

error_code frame_reader::make_room() {
    if (frame_size_ == 0 || complete()) return {};
    // Keeps what arrived; an incomplete frame always starts the buffer.
    return buffer_->resize(expected_);
}

serialization::input_window frame_reader::frame() const {
    return {buffer_->data() + start_, static_cast<std::size_t>(frame_size_)};
}

error_code frame_reader::next_frame() {
    start_ += frame_size_;
    frame_size_ = 0;
    if (received_ > start_) {
        if (auto ec = examine_header()) return ec;
        // Already here whole: served from this buffer without a copy.
        if (complete()) return {};
    }
    // The rest of the next frame has still to be read. Messages decoded from
    // the frames before may point into this buffer, so while they may exist
    // it is neither grown nor written again: the bytes that arrived move to a
    // buffer of their own.
    // A buffer that a large frame made grow is not kept for the small ones
    // after it: a connection would hold its largest frame for as long as it
    // lives.
    const std::uint64_t left_over = received_ - start_;
    if (left_over == 0 && buffer_.use_count() == 1 && buffer_->size() <= initial_size_ &&
        buffer_->try_resize_in_place(initial_size_)) {
        start_ = received_ = 0;
        expected_ = initial_size_;
        return {};
    }
    error_code ec;
    shared_buffer next = make_buffer(std::max<std::uint64_t>(initial_size_, left_over), ec);
    if (ec) return ec;
    if (left_over > 0) std::memcpy(next->data(), buffer_->data() + start_, left_over);
    buffer_ = std::move(next);
    start_ = 0;
    received_ = left_over;
    if (frame_size_ == 0) {
        expected_ = buffer_->size();
        return {};
    }
    expected_ = frame_size_;
    return make_room();
}

}  // namespace kel::network
