#include "core/buffer.hpp"

#include <tbb/scalable_allocator.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace kel {
namespace {

shared_buffer no_buffer(boost::system::error_code& ec) noexcept {
    ec = out_of_memory_error();
    return nullptr;
}

// Where the block of a shared buffer in one block comes from. The scalable
// allocator rounds a block up to its size class (a 132-byte block takes 160
// bytes); the C library's malloc rounds up to 16 bytes after an 8-byte
// header (144). Each block comes from whichever of the two takes fewer bytes
// for its size.
struct scalable_source {
    static void* allocate(std::size_t size) noexcept { return scalable_malloc(size); }
    static void deallocate(void* block) noexcept { scalable_free(block); }
};
struct c_library_source {
    static void* allocate(std::size_t size) noexcept { return std::malloc(size); }
    static void deallocate(void* block) noexcept { std::free(block); }
};

// The bytes the C library's malloc takes for a block of `size` bytes.
constexpr std::size_t c_library_footprint(std::size_t size) noexcept {
    return std::max<std::size_t>(32, (size + 8 + 15) & ~std::size_t{15});
}

// What the shared pointer adds before the buffer in its block: a table
// pointer and two counts, as libstdc++ lays it out. A wrong figure would
// only cost bytes: the block is sized by what the shared pointer asks for.
constexpr std::size_t control_block_size = sizeof(void*) + 2 * sizeof(int);

// Above this the scalable allocator takes large blocks of about their size;
// those always come from it.
constexpr std::size_t largest_size_class = 8128;

// Whether a block of `size` bytes takes fewer bytes from the C library;
// learnt once per size from the scalable allocator's own figure.
bool c_library_fits_closer(std::size_t size) noexcept {
    enum : std::uint8_t { unknown, scalable, c_library };
    static std::atomic<std::uint8_t> better[largest_size_class + 1];
    if (size > largest_size_class) return false;
    std::uint8_t known = better[size].load(std::memory_order_relaxed);
    if (known == unknown) {
        void* probe = scalable_malloc(size);
        if (probe == nullptr) return false;
        known = c_library_footprint(size) < scalable_msize(probe) ? c_library : scalable;
        scalable_free(probe);
        better[size].store(known, std::memory_order_relaxed);
    }
    return known == c_library;
}

// The bytes that the next block allocated on this thread gets after its
// object, and where that block ends. The allocator below stays empty, so
// that the shared pointer's control block does not keep a copy of it.
struct trailing_request {
    std::size_t extra = 0;
    const std::uint8_t* block_end = nullptr;
};
thread_local trailing_request next_block;

// Allocates from Source with next_block.extra bytes after each object, and
// notes where the block ends: the shared-buffer control block of
// make_buffer_in_one_block followed by the bytes that do not fit inline.
template <typename T, typename Source>
struct trailing_bytes_allocator {
    using value_type = T;

    trailing_bytes_allocator() noexcept = default;
    template <typename U>
    trailing_bytes_allocator(const trailing_bytes_allocator<U, Source>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t size = n * sizeof(T) + next_block.extra;
        void* block = Source::allocate(size);
        if (block == nullptr) throw std::bad_alloc();
        next_block.block_end = static_cast<const std::uint8_t*>(block) + size;
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept { Source::deallocate(block); }

    template <typename U>
    bool operator==(const trailing_bytes_allocator<U, Source>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const trailing_bytes_allocator<U, Source>&) const noexcept {
        return false;
    }
};

}  // namespace

struct shared_buffer_in_one_block_access {
    using shared = buffer<scalable_allocator>;

    // Null when the standard library's control block does not end with the
    // buffer (the extra bytes would not follow the inline storage).
    // Its `n` bytes are left to fill. REQUIRES: n is more than fits inline.
    static shared_buffer make(std::size_t n) {
        static_assert(offsetof(shared, inline_) + shared::inline_capacity == sizeof(shared),
                      "the inline storage ends the buffer");
        next_block.extra = n - shared::inline_capacity;
        const std::size_t block_size = control_block_size + sizeof(shared) + next_block.extra;
        shared_buffer result = c_library_fits_closer(block_size) ? make_from<c_library_source>()
                                                                 : make_from<scalable_source>();
        if (result->inline_ + n != next_block.block_end) return nullptr;
        result->adopt_extended_inline(n);
        return result;
    }

private:
    template <typename Source>
    static shared_buffer make_from() {
        return std::allocate_shared<shared>(trailing_bytes_allocator<shared, Source>());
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
