// Frames: the unit that clients and nodes exchange over TCP, both ways.
//
//   offset 0      2 bytes   protocol version 14, little-endian (0E 00)
//   offset 2      1-10      payload length L, varint64
//   offset 2+n    L bytes   one chord_message: its type tag and fields
//
// Frames follow each other on a connection with nothing between them. A
// frame_reader finds them in the byte stream whatever the reads return: a
// short first read, a frame spread over many reads, or several frames in one.
#pragma once

#include "core/buffer.hpp"
#include "network/protocol/messages.hpp"
#include "network/protocol/wire/windows.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace kel::network {

using error_code = boost::system::error_code;

constexpr std::uint16_t protocol_version = 14;
// The version and the longest length varint.
constexpr std::size_t max_frame_header_size = 2 + 10;
// Frames above the maximum frame size are refused before anything is
// allocated for them.
constexpr std::uint64_t default_max_frame_size = std::uint64_t{64} << 20;

// Fills `out` with the pieces of the whole frame; they point into `scratch`
// and into the message's own byte views, which must both outlive the send.
// Fails only when the scratch cannot be allocated (generic error 12).
error_code marshal_chord_message(serialization::gather_list& out, buffer<scalable_allocator>& scratch,
                                 const chord::chord_message& message);

// Consumes the two version bytes: serialization error 2 when they are
// missing, network error 5 when they are not 14.
error_code check_protocol_version(serialization::input_window& in);

// The size of the frame that begins with the `size` bytes at `data`, from its
// header alone. Serialization error 2 when the header is not complete yet,
// network error 5 for another protocol version, serialization error 5 when the
// frame would exceed `max_frame_size`.
error_code frame_size(const std::uint8_t* data, std::size_t size, std::uint64_t max_frame_size,
                      std::uint64_t& result);

// Decodes the frame in `in`. The message never reads beyond its frame's
// length; afterwards `in` holds what the message left of its frame, so a
// caller can see spurious bytes. Byte views of the message point into the
// frame's bytes.
error_code unmarshal_frame(serialization::input_window& in, chord::chord_message& message);

// Collects one frame at a time from a connection's reads. Each read goes into
// read_area() and is reported to on_read(); once complete(), frame() is the
// frame. next_frame() starts the following frame with the bytes that already
// arrived beyond this one, which may hold it whole: check complete() before
// reading again. One connection, one reader, one read at a time.
//
// The buffer that holds a frame is shared with the messages decoded from it
// (their byte views point into it); the reader never writes to it again once
// a frame in it was handed out.
class frame_reader {
public:
    // REQUIRES: initial_size >= max_frame_header_size.
    explicit frame_reader(std::size_t initial_size, std::uint64_t max_frame_size = default_max_frame_size);

    // Allocates the receive buffer; generic error 12 when memory runs out.
    // Must succeed before anything else is called.
    error_code start();

    // Where the next read puts its bytes: at most 1 MiB, and no more than
    // the current frame (or, before its header is known, the buffer) needs.
    boost::asio::mutable_buffer read_area() const;

    // Accounts for one completed read of `count` bytes that ended with
    // `read_error`. Returns that error, or a header error, or success while
    // the frame is incomplete or complete.
    error_code on_read(const error_code& read_error, std::size_t count);

    bool complete() const { return frame_size_ != 0 && received_ - start_ >= frame_size_; }

    // REQUIRES: complete().
    serialization::input_window frame() const;

    // The buffer that holds the frame; decoded byte views point into it, so a
    // holder of this pointer keeps them valid.
    const shared_buffer& receive_buffer() const { return buffer_; }

    // Offset in receive_buffer() where the bytes received so far end.
    std::uint64_t received() const { return received_; }

    // REQUIRES: complete(). Examines the bytes after this frame as the start
    // of the next one. A frame that is already there whole is served from the
    // same buffer; otherwise the bytes move to a fresh buffer, so that the
    // buffer of the frames before is never written again while anybody else
    // holds it. A buffer nobody else holds is reused while it is no larger
    // than the initial size; a larger one is released.
    error_code next_frame();

private:
    error_code examine_header();
    error_code make_room();

    std::size_t initial_size_;
    std::uint64_t max_frame_size_;
    shared_buffer buffer_;
    // Offsets in buffer_: where the current frame starts, where the bytes
    // received end, and where they must end for the frame to be complete.
    std::uint64_t start_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t expected_ = 0;
    std::uint64_t frame_size_ = 0;  // 0 until the header is known
};

}  // namespace kel::network
