#include "core/buffer.hpp"

#include <tbb/scalable_allocator.h>

#include <cstddef>
#include <new>
#include <type_traits>

namespace kel {
namespace {

shared_buffer no_buffer(boost::system::error_code& ec) noexcept {
    ec = out_of_memory_error();
    return nullptr;
}

// Allocates like tbb::scalable_allocator, with `extra` bytes after each
// object, and notes where the last block ends: the shared-buffer control
// block of make_buffer_in_one_block followed by the bytes that do not fit
// inline.
template <typename T>
struct trailing_bytes_allocator {
    using value_type = T;

    trailing_bytes_allocator(std::size_t extra_bytes, const std::uint8_t** end) noexcept
        : extra(extra_bytes), block_end(end) {}
    template <typename U>
    trailing_bytes_allocator(const trailing_bytes_allocator<U>& other) noexcept
        : extra(other.extra), block_end(other.block_end) {}

    T* allocate(std::size_t n) {
        const std::size_t size = n * sizeof(T) + extra;
        void* block = scalable_malloc(size);
        if (block == nullptr) throw std::bad_alloc();
        *block_end = static_cast<const std::uint8_t*>(block) + size;
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept { scalable_free(block); }

    template <typename U>
    bool operator==(const trailing_bytes_allocator<U>& other) const noexcept {
        return extra == other.extra;
    }
    template <typename U>
    bool operator!=(const trailing_bytes_allocator<U>& other) const noexcept {
        return extra != other.extra;
    }

    std::size_t extra;
    const std::uint8_t** block_end;
};

}  // namespace

struct shared_buffer_in_one_block_access {
    using shared = buffer<scalable_allocator>;

    // Null when the standard library's control block does not end with the
    // buffer (the extra bytes would not follow the inline storage).
    // Its `n` bytes are left to fill. REQUIRES: n is more than fits inline.
    static shared_buffer make(std::size_t n) {
        const std::size_t extra = static_cast<std::size_t>(n - shared::inline_capacity);
        const std::uint8_t* block_end = nullptr;
        shared_buffer result = std::allocate_shared<shared>(trailing_bytes_allocator<shared>(extra, &block_end));
        static_assert(offsetof(shared, inline_) + shared::inline_capacity == sizeof(shared),
                      "the inline storage ends the buffer");
        if (result->inline_ + n != block_end) return nullptr;
        result->adopt_extended_inline(n);
        return result;
    }
};

void* scalable_allocator::allocate(std::uint64_t size, std::size_t alignment) noexcept {
    return scalable_aligned_malloc(static_cast<std::size_t>(size), alignment);
}

void scalable_allocator::deallocate(void* block) noexcept { scalable_aligned_free(block); }

shared_buffer make_buffer() noexcept {
    try {
        return std::allocate_shared<buffer<scalable_allocator>>(
            tbb::scalable_allocator<buffer<scalable_allocator>>());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

shared_buffer make_buffer(std::uint64_t size, boost::system::error_code& ec) noexcept {
    shared_buffer result = make_buffer();
    if (result == nullptr || (size > 0 && result->allocate(size) == nullptr)) {
        return no_buffer(ec);
    }
    ec.clear();
    return result;
}

shared_buffer make_buffer(const std::uint8_t* first, const std::uint8_t* last, boost::system::error_code& ec) noexcept {
    shared_buffer result = make_buffer();
    if (result == nullptr) {
        return no_buffer(ec);
    }
    ec = result->assign(first, last);
    return ec ? nullptr : result;
}

shared_buffer make_buffer_in_one_block(const std::uint8_t* first, const std::uint8_t* last,
                                       boost::system::error_code& ec) noexcept {
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n <= buffer<scalable_allocator>::inline_capacity) return make_buffer(first, last, ec);
    try {
        shared_buffer result = shared_buffer_in_one_block_access::make(n);
        if (result == nullptr) return make_buffer(first, last, ec);
        std::memcpy(result->data(), first, n);
        ec.clear();
        return result;
    } catch (const std::bad_alloc&) {
        return no_buffer(ec);
    }
}

}  // namespace kel
