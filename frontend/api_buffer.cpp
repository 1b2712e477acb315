/*
 * Moves a library buffer from owner to owner, copies its bytes out and gives it back through the
 * handle stored with it. A move empties the source, so one owner at a time frees the buffer.
 */
#include "frontend/api_buffer.hpp"

#include <utility>

namespace kel {

api_buffer::api_buffer(api_buffer&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

api_buffer& api_buffer::operator=(api_buffer&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::string api_buffer::to_string() const {
    if (empty()) return {};
    return std::string(static_cast<const char*>(data_), size_);
}

std::string api_buffer::text() const {
    std::string bytes = to_string();
    if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return bytes;
}

void api_buffer::release() noexcept {
    // Tests the pointer and not empty(), so that a non-null buffer of size 0 is given back too.
    if (data_ != nullptr) kel_free_buffer(handle_, data_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace kel
