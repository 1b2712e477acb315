/*
 * Prepares contents for sending and unpacks received ones. Each class pairs a view of the bytes
 * with the buffer behind it, when it holds one, and moves the view to a new buffer once that
 * buffer is completely filled.
 */
#include "network/handle/compressed_content.hpp"

#include "core/errors.hpp"

#include <snappy.h>

namespace kel {

// The view starts on the caller's bytes, so each early return in compress() leaves a content that
// can be sent as is.
compressed_content::compressed_content(const void* data, std::uint64_t size) : data_(data), size_(size) {
    compress(data, size);
}

void compressed_content::compress(const void* data, std::uint64_t size) {
    if (size < compression_threshold || size > max_expanded_content_size) return;
    boost::system::error_code ec;
    // Sized for the worst case, because RawCompress does not check the room it writes into.
    shared_buffer out = make_buffer(snappy::MaxCompressedLength(size), ec);
    // Without memory for the compressed copy the content simply goes as is.
    if (out == nullptr) return;
    std::size_t compressed_size = 0;
    snappy::RawCompress(static_cast<const char*>(data), size, reinterpret_cast<char*>(out->data()),
                        &compressed_size);
    // An equal size gains nothing either. compressed_buffer_ stays null, so compressed() answers
    // false.
    if (compressed_size >= size) return;
    out->try_resize_in_place(compressed_size);
    compressed_buffer_ = std::move(out);
    data_ = compressed_buffer_->data();
    size_ = compressed_size;
}

boost::system::error_code received_content::assign(slice bytes, bool marked_compressed,
                                                   shared_buffer reply_buffer) {
    if (!marked_compressed) {
        // Nothing is copied here: the view points into the reply, which owner_ therefore has to
        // hold.
        bytes_ = bytes;
        owner_ = std::move(reply_buffer);
        return {};
    }
    const char* input = reinterpret_cast<const char*>(bytes.data());
    std::size_t expanded_size = 0;
    // Validation decodes the whole stream without writing, so an announced
    // length that the bytes cannot produce is refused before allocating.
    if (!snappy::GetUncompressedLength(input, bytes.size(), &expanded_size) ||
        expanded_size > max_expanded_content_size || !snappy::IsValidCompressedBuffer(input, bytes.size())) {
        return make_error_code(network_error::corrupted_data);
    }
    boost::system::error_code ec;
    shared_buffer expanded = make_buffer(expanded_size, ec);
    // A stream that expands to nothing is valid, so a null buffer counts as a failure only when
    // bytes were expected.
    if (expanded == nullptr && expanded_size > 0) return ec;
    if (expanded_size > 0 &&
        !snappy::RawUncompress(input, bytes.size(), reinterpret_cast<char*>(expanded->data()))) {
        return make_error_code(network_error::corrupted_data);
    }
    // Set after the last check, so a failed assign() keeps the previous content. The view is taken
    // before `expanded` is moved away.
    bytes_ = expanded_size > 0 ? slice(expanded->data(), expanded_size) : slice();
    owner_ = std::move(expanded);
    return {};
}

}  // namespace kel
