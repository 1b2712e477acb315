// kel::slice, a view of bytes that somebody else owns: a pointer and a
// length. Byte views of messages are read into slices that point into the
// received frame and written from slices over the sender's own bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kel {

class slice {
public:
    slice() noexcept = default;
    slice(const void* data, std::size_t size) noexcept
        : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
    // REQUIRES: `text` outlives the slice.
    explicit slice(const std::string& text) noexcept : slice(text.data(), text.size()) {}

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    std::string to_string() const { return std::string(reinterpret_cast<const char*>(data_), size_); }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Slices compare by their bytes.
inline bool operator==(const slice& a, const slice& b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool operator!=(const slice& a, const slice& b) noexcept { return !(a == b); }

}  // namespace kel
