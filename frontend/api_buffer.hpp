// Owner of one buffer that the client library handed out.
#pragma once

#include "api/kel_api.h"

#include <cstddef>
#include <string>

namespace kel {

// Gives the buffer back with kel_free_buffer when it is destroyed. Move-only;
// an empty owner holds nothing.
class api_buffer {
public:
    api_buffer() noexcept = default;
    // REQUIRES: `data` is null or a buffer that `handle` handed out.
    api_buffer(kel_handle_t handle, const void* data, std::size_t size) noexcept
        : handle_(handle), data_(data), size_(size) {}
    ~api_buffer() { release(); }

    api_buffer(api_buffer&& other) noexcept;
    api_buffer& operator=(api_buffer&& other) noexcept;
    api_buffer(const api_buffer&) = delete;
    api_buffer& operator=(const api_buffer&) = delete;

    const void* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return data_ == nullptr || size_ == 0; }

    // The bytes as a string (empty for an empty owner).
    std::string to_string() const;
    // The bytes as text with a final zero byte dropped: the library ends the
    // texts it hands out with a zero that their size counts. Bytes that do
    // not end with a zero are kept whole.
    std::string text() const;

private:
    void release() noexcept;

    kel_handle_t handle_ = nullptr;
    const void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kel
