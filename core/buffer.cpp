#include "core/buffer.hpp"

#include <tbb/scalable_allocator.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kel {
namespace {

shared_buffer no_buffer(boost::system::error_code& ec) noexcept {
    ec = out_of_memory_error();
    return nullptr;
}

using block = detail::shared_buffer_block;

// Where the block of a shared buffer comes from. The scalable allocator
// rounds a block up to its size class, the C library's malloc to 16 bytes
// after an 8-byte header: a 124-byte block takes 128 bytes from the first and
// 144 from the second, a 5024-byte block 5376 and 5040.
// A buffer in one block comes from whichever of the two takes fewer bytes
// for its size; every other shared buffer from the scalable allocator.
void* allocate_from(block::source from, std::size_t size) noexcept {
    return from == block::source::c_library ? std::malloc(size) : scalable_malloc(size);
}
void free_to(block::source from, void* memory) noexcept {
    if (from == block::source::c_library) {
        std::free(memory);
    } else {
        scalable_free(memory);
    }
}

// The bytes the C library's malloc takes for a block of `size` bytes.
constexpr std::size_t c_library_footprint(std::size_t size) noexcept {
    return std::max<std::size_t>(32, (size + 8 + 15) & ~std::size_t{15});
}

// Above this the scalable allocator takes large blocks of about their size;
// those always come from it.
constexpr std::size_t largest_size_class = 8128;

// The allocator that takes fewer bytes for a block of `size` bytes; learnt
// once per size from the scalable allocator's own figure.
block::source closer_fitting_source(std::size_t size) noexcept {
    enum : std::uint8_t { unknown, scalable, c_library };
    static std::atomic<std::uint8_t> better[largest_size_class + 1];
    if (size > largest_size_class) return block::source::scalable;
    std::uint8_t known = better[size].load(std::memory_order_relaxed);
    if (known == unknown) {
        void* probe = scalable_malloc(size);
        if (probe == nullptr) return block::source::scalable;
        known = c_library_footprint(size) < scalable_msize(probe) ? c_library : scalable;
        scalable_free(probe);
        better[size].store(known, std::memory_order_relaxed);
    }
    return known == c_library ? block::source::c_library : block::source::scalable;
}

}  // namespace

struct shared_buffer_factory {
    using shared = buffer<scalable_allocator>;

    // A block whose buffer's inline storage runs on for `extra` bytes past
    // the object; null when memory runs out.
    static shared_buffer make(std::size_t extra, block::source from) noexcept {
        static_assert(offsetof(shared, inline_) + shared::inline_capacity == sizeof(shared),
                      "the inline storage ends the buffer");
        static_assert(offsetof(block, bytes) + sizeof(shared) == sizeof(block), "the buffer ends its block");
        void* memory = allocate_from(from, sizeof(block) + extra);
        if (memory == nullptr) return nullptr;
        return shared_buffer(new (memory) block(from));
    }

    // A buffer whose `n` bytes begin in its inline storage and run on past
    // the object, left to fill. REQUIRES: n is more than fits inline.
    static shared_buffer make_extended(std::size_t n) noexcept {
        const std::size_t extra = n - shared::inline_capacity;
        shared_buffer result = make(extra, closer_fitting_source(sizeof(block) + extra));
        if (result != nullptr) result->adopt_extended_inline(n);
        return result;
    }
};

namespace detail {

void free_shared_buffer_block(shared_buffer_block* doomed) noexcept {
    const block::source from = doomed->from;
    doomed->~shared_buffer_block();
    free_to(from, doomed);
}

}  // namespace detail

void* scalable_allocator::allocate(std::uint64_t size, std::size_t alignment) noexcept {
    return scalable_aligned_malloc(static_cast<std::size_t>(size), alignment);
}

void scalable_allocator::deallocate(void* block) noexcept { scalable_aligned_free(block); }

shared_buffer make_buffer() noexcept { return shared_buffer_factory::make(0, block::source::scalable); }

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
    shared_buffer result = shared_buffer_factory::make_extended(n);
    if (result == nullptr) return no_buffer(ec);
    std::memcpy(result->data(), first, n);
    ec.clear();
    return result;
}

}  // namespace kel
